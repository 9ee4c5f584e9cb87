'use strict';
// The desk-notes example end to end: the real host program with the real
// addons and the real vocrin on real recordings, on a private session bus
// with the scripted notification server; quits sent as real signals by
// senders named as the application ids they stand for.
const { describe, test, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const testbed = require('../testbed/testbed.js');

const HOST = path.resolve(__dirname, '../../examples/desk-notes');
const VOCRIN = process.env.VOCRIN;
const VOCRIN_SCRIPTED = process.env.VOCRIN_SCRIPTED;
const SENDSIG = process.env.CORVATCH_SENDSIG;
const PTYRUN = process.env.CORVATCH_PTYRUN;
const GOFORWARD = '/usr/share/pocketsphinx/test/data/goforward.raw';
const WAIT_MS = 30000;
const MOVER = 'org.example.Mover';

let tmp;
let twice;  // two utterances: goforward, a second of silence, goforward
let long;   // six of them, far longer than any test waits

before(() => {
  for (const [name, value] of Object.entries({ VOCRIN, VOCRIN_SCRIPTED, CORVATCH_SENDSIG: SENDSIG })) {
    assert.ok(value, `${name} must name a built program`);
  }
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'desknotes-'));
  const speech = fs.readFileSync(GOFORWARD);
  const silence = Buffer.alloc(2 * 16000);
  const repeat = (n) => Buffer.concat(Array.from({ length: n }, (_, i) => (i ? [silence, speech] : [speech])).flat());
  twice = path.join(tmp, 'twice.raw');
  long = path.join(tmp, 'long.raw');
  fs.writeFileSync(twice, repeat(2));
  fs.writeFileSync(long, repeat(6));
});
after(async () => {
  await testbed.stopAll();
  fs.rmSync(tmp, { recursive: true, force: true });
});

const running = new Set();
afterEach(() => {
  for (const child of running) if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  running.clear();
});

// The host, with its output lines collected. With `pty`, it runs on a
// terminal of its own and both streams arrive as one (`out`).
class Host {
  constructor(args, { env, pty = false } = {}) {
    const argv = [HOST, '--vocrin', VOCRIN, ...args];
    this.child = pty
      ? spawn(PTYRUN, [process.execPath, ...argv], { env, stdio: ['pipe', 'pipe', 'pipe'] })
      : spawn(process.execPath, argv, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    running.add(this.child);
    this.out = [];
    this.err = [];
    this.waiters = new Set();
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => {
      this.exit = { code, signal };
      this.#changed();
      resolve(this.exit);
    }));
    const collect = (stream, into) => readline.createInterface({ input: stream }).on('line', (line) => {
      // readline also ends lines at "\r", with which a terminal's partial is
      // overwritten in place (then cleared by ESC [K).
      into.push(line.replace(/^\x1b\[K/, ''));
      this.#changed();
    });
    collect(this.child.stdout, this.out);
    collect(this.child.stderr, this.err);
  }

  #changed() { for (const waiter of [...this.waiters]) waiter(); }

  // Resolves with the first output line matching `pattern`.
  line(pattern) {
    return new Promise((resolve, reject) => {
      const check = () => {
        const found = this.out.find((l) => pattern.test(l));
        if (found !== undefined) return done(() => resolve(found));
        if (this.exit) return done(() => reject(new Error(`host ended (${JSON.stringify(this.exit)}) without ${pattern}\n${this.dump()}`)));
      };
      const timer = setTimeout(() => done(() => reject(new Error(`no ${pattern} in time\n${this.dump()}`))), WAIT_MS);
      const done = (settle) => { clearTimeout(timer); this.waiters.delete(check); settle(); };
      this.waiters.add(check);
      check();
    });
  }

  finals() {
    return this.out.map((l) => /^note-(\d+) \[\d+:\d\d\] (.+)$/.exec(l)).filter(Boolean)
      .map((m) => ({ id: `note-${m[1]}`, text: m[2] }));
  }

  dump() { return `stdout:\n${this.out.join('\n')}\nstderr:\n${this.err.join('\n')}`; }
}

// A copy (not a link: the receiver reads /proc/<pid>/exe) of the sender
// under the application id it stands for.
function senderNamed(name) {
  const file = path.join(tmp, name);
  if (!fs.existsSync(file)) fs.copyFileSync(SENDSIG, file);
  fs.chmodSync(file, 0o755);
  return file;
}

// Sends a signal from a process named `name` that stays alive until
// released, so that the host can still look it up when it handles it.
function sendFrom(name, signal, pid) {
  const child = spawn(senderNamed(name), ['-w', signal, String(pid)], { stdio: ['pipe', 'ignore', 'inherit'] });
  running.add(child);
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  return { release: async () => { child.stdin.end(); return exited; } };
}

function childrenOf(pid) {
  return fs.readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').trim().split(/\s+/).filter(Boolean).map(Number);
}

// Resolves once process `pid` has ended (and been reaped); fails after WAIT_MS.
async function gone(pid) {
  const until = Date.now() + WAIT_MS;
  for (;;) {
    let state;
    try {
      state = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').replace(/^.*\) /, '')[0];
    } catch {
      return;
    }
    if (state === 'Z') return;  // ended; its parent is gone, init reaps it
    assert.ok(Date.now() < until, `process ${pid} still runs`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

async function notificationBed() {
  const bus = await testbed.startBus();
  const server = await testbed.startServer(bus.address);
  return { bus, server, env: testbed.env(bus.address), notifies: () => server.calls.filter((c) => c.method === 'Notify') };
}

function assertPostedAsFinals(host, notifies) {
  const finals = host.finals();
  assert.ok(finals.length > 0, `no finals\n${host.dump()}`);
  assert.deepEqual(notifies.map((c) => c.args.body), finals.map((f) => f.text), host.dump());
  for (const call of notifies) {
    assert.equal(call.args.replacesId, 0, 'each final is a notification of its own');
    assert.ok(call.args.actions.includes('Copy'), JSON.stringify(call.args.actions));
  }
}

describe('notes from a recording', () => {
  test('each final becomes a notification carrying its text', async () => {
    const bed = await notificationBed();
    const host = new Host(['--recording', twice, '--speaker', 'Ada'], { env: bed.env });
    assert.deepEqual(await host.exited, { code: 0, signal: null }, host.dump());
    assert.match(host.out[0], /^Notifications: authorized, shown as banners\.$/);
    assert.ok(host.out.includes('End of the recording.'), host.dump());
    const finals = host.finals();
    assert.equal(finals.length, 2, host.dump());
    for (const final of finals) assert.match(final.text, /go forward/);
    assertPostedAsFinals(host, bed.notifies());
    assert.deepEqual(bed.notifies().map((c) => c.args.summary), ['Ada, note 1', 'Ada, note 2']);
  });

  const degraded = [
    { name: 'without a notification server the finals are printed only', bus: false,
      permission: /^Notifications: (denied|unknown).*; notes are printed here only\.$/, posted: 0 },
    { name: 'notifications the server refuses are warned about and transcription goes on', bus: true,
      refuse: true, permission: /^Notifications: authorized/, posted: 1,
      warning: /^desk-notes: note-1 was not posted: org\.example\.Full .*no room/ },
  ];
  for (const c of degraded) {
    test(c.name, async () => {
      const bed = c.bus ? await notificationBed() : null;
      if (c.refuse) await bed.server.send({ cmd: 'fail', method: 'Notify', name: 'org.example.Full', message: 'no room' });
      const env = bed ? bed.env : testbed.env(testbed.noBusAddress());
      const host = new Host(['--recording', GOFORWARD], { env });
      assert.deepEqual(await host.exited, { code: 0, signal: null }, host.dump());
      assert.match(host.out[0], c.permission);
      assert.deepEqual(host.finals(), [{ id: 'note-1', text: 'go forward ten meters' }], host.dump());
      if (bed) assert.equal(bed.notifies().length, c.posted);
      if (c.warning) assert.ok(host.err.some((l) => c.warning.test(l)), host.dump());
    });
  }
});

describe('a click after desk-notes ended', () => {
  // The bus starts desk-notes from its own service file (Exec pointed at
  // this checkout) for a click the scripted server makes as GNOME Shell does;
  // its own desktop entry is installed as a user's would be.
  test('starts it again with --clicks, and it says which note was clicked', async () => {
    const services = path.join(tmp, 'services');
    fs.mkdirSync(services, { recursive: true });
    const shipped = fs.readFileSync(path.join(HOST, 'org.example.DeskNotes.service'), 'utf8');
    assert.match(shipped, /^Name=org\.example\.DeskNotes$/m);
    fs.writeFileSync(path.join(services, 'org.example.DeskNotes.service'),
      shipped.replace(/^Exec=\S+ (.*)$/m, `Exec=${process.execPath} ${HOST} $1`));
    const data = path.join(tmp, 'data');
    fs.mkdirSync(path.join(data, 'applications'), { recursive: true });
    const entry = fs.readFileSync(path.join(HOST, 'org.example.DeskNotes.desktop'), 'utf8');
    fs.writeFileSync(path.join(data, 'applications', 'org.example.DeskNotes.desktop'),
      entry.replace(/^Exec=.*$/m, `Exec=${process.execPath} ${HOST}`));
    const session = { ...process.env, XDG_DATA_HOME: data };
    const bus = await testbed.startBus({ serviceDirs: [services], env: session });
    const server = await testbed.startServer(bus.address, { capabilities: ['actions', 'body'], shell: true });
    await server.send({ cmd: 'information', value: ['gnome-shell', 'GNOME', '43.9', '1.2'] });
    const host = new Host(['--recording', GOFORWARD], { env: testbed.env(bus.address, { XDG_DATA_HOME: data }) });
    assert.deepEqual(await host.exited, { code: 0, signal: null }, host.dump());
    const posted = server.calls.find((c) => c.method === 'AddNotification' && c.args.id === 'note-1');
    assert.equal(posted?.args.app, 'org.example.DeskNotes', JSON.stringify(server.calls));

    await server.send({ cmd: 'click', app: 'org.example.DeskNotes', id: 'note-1', button: 0 });
    const answer = await server.waitForCall((c) => c.method === 'AddNotification' && c.args.id === 'clicked', WAIT_MS);
    assert.equal(answer.args.notification.body, 'Copy note-1: its text ended with its run.');
  });
});

describe('quits', () => {
  // A quit once the first note is out, with most of the recording to come.
  const cases = [
    { name: 'a listed SIGTERM finishes the notes and exits 0', signal: 'TERM', from: MOVER,
      finished: `Quit requested by ${MOVER} (user): finishing the notes…` },
    { name: 'a listed SIGINT finishes the notes and exits 0', signal: 'INT', from: MOVER,
      finished: `Quit requested by ${MOVER} (user): finishing the notes…` },
    { name: 'two held quits in a row finish once', signal: 'TERM', from: MOVER, then: 'INT',
      finished: `Quit requested by ${MOVER} (user): finishing the notes…` },
    { name: 'an unlisted SIGINT reaches the host\'s own listener and finishes', signal: 'INT', from: 'stranger',
      finished: 'Interrupted: finishing the notes…' },
    { name: 'an unlisted SIGTERM ends the host at once', signal: 'TERM', from: 'stranger', endedBy: 'SIGTERM' },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const bed = await notificationBed();
      const host = new Host(['--recording', long, '--hold-quits-from', `x,${MOVER}`], { env: bed.env });
      let sender;
      let second;
      try {
        await host.line(/^note-1 /);
        await bed.server.waitForCall((call) => call.method === 'Notify', WAIT_MS);
        const vocrinPid = childrenOf(host.child.pid)[0];
        sender = sendFrom(c.from, c.signal, host.child.pid);
        // Sent at once; it may come too late to find the host (the sender then fails).
        if (c.then) second = sendFrom(c.from, c.then, host.child.pid);
        const exit = await host.exited;
        if (c.endedBy) {
          assert.deepEqual(exit, { code: null, signal: c.endedBy }, host.dump());
          assert.ok(!host.out.some((l) => /finishing/.test(l)), host.dump());
          // Its input gone, vocrin ends by itself: nothing is left running.
          await gone(vocrinPid);
          return;
        }
        assert.deepEqual(exit, { code: 0, signal: null }, host.dump());
        assert.deepEqual(host.out.filter((l) => /finishing/.test(l)), [c.finished], host.dump());
        // Cut short: the rest of the recording was never played.
        assert.ok(!host.out.includes('End of the recording.'), host.dump());
        assertPostedAsFinals(host, bed.notifies());
        assert.match(host.out.at(-1), /^\d+ notes?\.$/);
      } finally {
        if (sender) assert.equal(await sender.release(), 0);
        if (second) await second.release();
      }
    });
  }

  test('the Copy button prints the note\'s text while the notes go on', async () => {
    const bed = await notificationBed();
    const host = new Host(['--recording', long, '--hold-quits-from', MOVER], { env: bed.env });
    let sender;
    try {
      const call = await bed.server.waitForCall((c) => c.method === 'Notify', WAIT_MS);
      const key = call.args.actions[call.args.actions.indexOf('Copy') - 1];
      await bed.server.send({ cmd: 'action', id: call.id, key });
      await bed.server.send({ cmd: 'action', id: call.id, key: 'default' });
      await host.line(/^Opened note-1\.$/);
      const note = host.finals()[0].text;
      assert.ok(host.out.includes(`Copy note-1: ${JSON.stringify(note)}`), host.dump());
      sender = sendFrom(MOVER, 'TERM', host.child.pid);
      assert.deepEqual(await host.exited, { code: 0, signal: null }, host.dump());
    } finally {
      if (sender) assert.equal(await sender.release(), 0);
    }
  });

  test('Ctrl-C on the terminal finishes the notes; vocrin does not see it', { skip: !PTYRUN && 'CORVATCH_PTYRUN not set' }, async () => {
    const bed = await notificationBed();
    const host = new Host(['--recording', long, '--hold-quits-from', MOVER], { env: bed.env, pty: true });
    await host.line(/^note-1 /);
    host.child.stdin.write('\x03');
    // ptyrun exits with the host's status.
    assert.deepEqual(await host.exited, { code: 0, signal: null }, host.dump());
    assert.ok(host.out.some((l) => l.endsWith('Interrupted: finishing the notes…')), host.dump());
    assert.ok(!host.out.some((l) => /vocrin was ended/.test(l)), host.dump());
    assertPostedAsFinals(host, bed.notifies());
  });
});

describe('when vocrin fails', () => {
  const cases = [
    { name: 'an unsupported locale', args: ['--locale', 'xx_YY'], status: 2,
      message: /the locale or the audio format cannot be set up \(vocrin exit status 2\): locale xx_YY not supported/ },
    { name: 'an audio rate it cannot convert', args: ['--rate', '500'], status: 2,
      message: /exit status 2\): cannot convert 500(\.0)? Hz/ },
    { name: 'the transcription fails', vocrin: 'scripted', status: 1,
      script: { assets: 'installFails', assetsMessage: 'no space left for the speech assets' },
      message: /the transcription failed \(vocrin exit status 1\): no space left for the speech assets/ },
    { name: 'no recognizer on this system', vocrin: 'scripted', status: 3, script: { os: false },
      message: /the speech recognizer is not available on this system \(vocrin exit status 3\)/ },
    { name: 'a vocrin that is not there', vocrin: '/nonexistent/vocrin', status: 1,
      message: /cannot start vocrin at \/nonexistent\/vocrin: .*ENOENT/,
      more: /cmake --build build --target vocrin/ },
    { name: 'vocrin killed while it is fed', kill: true, status: 1, message: /vocrin was ended by SIGKILL/ },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      // The scripted build has one engine; the suite's choice of the real one is not for it.
      const extra = c.script ? { VOCRIN_SPEECH_SCRIPT: JSON.stringify(c.script), VOCRIN_ENGINE: '' } : {};
      const env = testbed.env(testbed.noBusAddress(), extra);
      const vocrin = c.vocrin === 'scripted' ? VOCRIN_SCRIPTED : c.vocrin;
      const host = new Host(['--recording', c.kill ? long : GOFORWARD, ...(c.args || []),
        ...(vocrin ? ['--vocrin', vocrin] : [])], { env });
      if (c.kill) {
        await host.line(/^ {2}… /);
        const children = childrenOf(host.child.pid);
        assert.equal(children.length, 1);
        process.kill(children[0], 'SIGKILL');
      }
      assert.deepEqual(await host.exited, { code: c.status, signal: null }, host.dump());
      assert.ok(host.err.some((l) => c.message.test(l)), host.dump());
      if (c.more) assert.ok(host.err.some((l) => c.more.test(l)), host.dump());
      assert.ok(!host.err.some((l) => /EPIPE|at .*\.js:\d+/.test(l)), `no crash\n${host.dump()}`);
    });
  }
});

describe('the vocrin client module', () => {
  const { Vocrin, VocrinError } = require('../../packages/vocrin');

  test('write waits for the pipe to drain and says false once the input is closed', async () => {
    const vocrin = new Vocrin({ path: VOCRIN, speaker: 'client' });
    // Far more than a pipe holds: the promise settles only after vocrin read most of it.
    const written = vocrin.write(Buffer.alloc(2 * 16000 * 30));
    const events = [];
    const reading = (async () => { for await (const event of vocrin) events.push(event); })();
    assert.equal(await written, true);
    assert.equal(await vocrin.write(fs.readFileSync(GOFORWARD)), true);
    vocrin.end();
    assert.equal(await vocrin.write(Buffer.alloc(3200)), false);
    await reading;
    assert.deepEqual(await vocrin.exited(), { status: 0, signal: null });
    assert.deepEqual(events[0], { kind: 'ready', speaker: 'client', locale: 'en_US', format: '16000Hz/1ch' });
    assert.deepEqual(events.filter((e) => e.kind === 'final').map((e) => e.text), ['go forward ten meters']);
  });

  test('a vocrin gone while written to: writes say false, the iteration throws', async () => {
    const vocrin = new Vocrin({ path: VOCRIN });
    const reading = (async () => { for await (const event of vocrin) void event; })();
    vocrin.kill('SIGKILL');
    await vocrin.exited();
    const chunk = Buffer.alloc(3200);
    for (let i = 0; i < 30; i++) assert.equal(await vocrin.write(chunk), false);
    await assert.rejects(reading, (e) => e instanceof VocrinError && e.signal === 'SIGKILL' && e.status === null);
  });

  test('the error event is yielded, then thrown with the status', async () => {
    const vocrin = new Vocrin({ path: VOCRIN, locale: 'xx_YY' });
    const events = [];
    await assert.rejects((async () => { for await (const event of vocrin) events.push(event); })(), (e) => {
      assert.ok(e instanceof VocrinError);
      assert.equal(e.status, 2);
      assert.deepEqual(e.event, { kind: 'error', code: 'locale', message: 'locale xx_YY not supported' });
      return true;
    });
    assert.deepEqual(events, [{ kind: 'error', code: 'locale', message: 'locale xx_YY not supported' }]);
  });
});
