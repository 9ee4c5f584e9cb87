'use strict';
// corvatch against real processes: a node host with the addon installed,
// and senders whose executable file names are the application ids they
// stand for, sending real signals.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

const ADDON = process.env.CORVATCH_ADDON ||
  path.resolve(__dirname, '../../packages/corvatch/build/Release/corvatch.node');
const SENDSIG = process.env.CORVATCH_SENDSIG;
const PTYRUN = process.env.CORVATCH_PTYRUN;
const HOST = path.join(__dirname, 'host.js');
const TIMEOUT_MS = 10000;

let tmp;
before(() => {
  assert.ok(SENDSIG, 'CORVATCH_SENDSIG must name the built sender program');
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'corvatch-'));
});
after(() => fs.rmSync(tmp, { recursive: true, force: true }));

// A copy (not a link: /proc/<pid>/exe resolves links) of the sender under
// the given application id.
function senderNamed(name) {
  const file = path.join(tmp, name);
  if (!fs.existsSync(file)) fs.copyFileSync(SENDSIG, file);
  fs.chmodSync(file, 0o755);
  return file;
}

// Sends `signal` to `pid` from a process named `name`, which stays alive
// until released so that the host can still look it up.
function sendFrom(name, signal, pid, { queue = false } = {}) {
  const args = ['-w', ...(queue ? ['-q'] : []), signal, String(pid)];
  const child = spawn(senderNamed(name), args, { stdio: ['pipe', 'ignore', 'inherit'] });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  return {
    async release() {
      child.stdin.end();
      assert.equal(await exited, 0, `sender ${name} failed`);
    },
  };
}

// The state letter of /proc/<pid>/stat: "T" stopped, "Z" a zombie.
function processState(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  return stat[stat.lastIndexOf(')') + 2];
}

// Stops a process and waits until it has stopped: a signal sent before then
// could still be handled first (it may have a lower number than SIGSTOP).
async function stop(pid) {
  process.kill(pid, 'SIGSTOP');
  while (processState(pid) !== 'T') await new Promise((resolve) => setTimeout(resolve, 2));
}

// A desktop application scope of the test's own, named as a desktop
// launcher names one, beside this process's cgroup in the unified hierarchy;
// or, when none can be made here (no unified hierarchy, no right to create
// a cgroup or to move a process into it), why not.
async function appScope(appId) {
  const own = /^0::(\/.*)$/m.exec(fs.readFileSync('/proc/self/cgroup', 'utf8'));
  if (!own) return 'no unified cgroup hierarchy';
  const mount = fs.readFileSync('/proc/self/mountinfo', 'utf8').split('\n')
    .map((line) => line.split(' ')).find((fields) => fields[fields.indexOf('-') + 1] === 'cgroup2');
  if (!mount) return 'the unified cgroup hierarchy is not mounted';
  const [, , , root, mountPoint] = mount;
  const relative = path.posix.relative(root, own[1]);
  if (relative.startsWith('..')) return 'this process is outside the mounted cgroup tree';
  const dir = path.join(mountPoint, relative, `app-corvatchtest-${appId}-${process.pid}.scope`);
  const enter = (pid) => fs.writeFileSync(path.join(dir, 'cgroup.procs'), String(pid));
  const remove = async () => {
    // The sender's processes may take a moment to leave once reaped.
    for (let tries = 0; fs.existsSync(dir); tries += 1) {
      try {
        fs.rmdirSync(dir);
      } catch (error) {
        if (error.code !== 'EBUSY' || tries >= 100) throw error;
        await new Promise((resolve) => setTimeout(resolve, 10));
      }
    }
  };
  try {
    fs.mkdirSync(dir);
  } catch (error) {
    return `cannot create a cgroup here (${error.code})`;
  }
  const probe = spawn('sleep', ['30'], { stdio: 'ignore' });
  const probeExited = new Promise((resolve) => probe.on('exit', resolve));
  let refused;
  try {
    enter(probe.pid);
  } catch (error) {
    refused = `cannot move a process into a new cgroup here (${error.code})`;
  }
  probe.kill('SIGKILL');
  await probeExited;
  if (refused) {
    await remove();
    return refused;
  }
  return { enter, remove };
}

// A host process; its JSON lines are collected in `records`.
class Host {
  constructor(config, { pty = false, stdin = 'pipe', spawnArgs, env: givenEnv } = {}) {
    const hostArgs = [HOST, JSON.stringify(config)];
    const env = givenEnv || { ...process.env, CORVATCH_ADDON: ADDON };
    if (spawnArgs) this.child = spawn(...spawnArgs, { env, stdio: ['pipe', 'pipe', 'inherit'] });
    else if (pty) this.child = spawn(PTYRUN, [process.execPath, ...hostArgs], { env, stdio: ['pipe', 'pipe', 'inherit'] });
    else this.child = spawn(process.execPath, hostArgs, { env, stdio: [stdin, 'pipe', 'inherit'] });
    this.records = [];
    this.waiters = new Set();
    this.exited = new Promise((resolve) =>
      this.child.on('exit', (code, signal) => {
        this.exit = { code, signal };
        for (const waiter of this.waiters) waiter();
        resolve(this.exit);
      }));
    readline.createInterface({ input: this.child.stdout }).on('line', (line) => {
      // A terminal adds "\r" and echoes "^C"; only JSON lines are records.
      const text = line.replace(/\r$/, '').replace(/^(\^[A-Z])+/, '');
      if (!text.startsWith('{')) return;
      this.records.push(JSON.parse(text));
      for (const waiter of this.waiters) waiter();
    });
  }

  // The first record (seen or to come) for which `match` holds.
  next(match, what = 'record') {
    return new Promise((resolve, reject) => {
      const check = () => {
        const found = this.records.find(match);
        if (found !== undefined) return done(() => resolve(found));
        if (this.exit) {
          return done(() => reject(new Error(`host ended (${JSON.stringify(this.exit)}) ` +
            `before ${what}; records: ${JSON.stringify(this.records)}`)));
        }
      };
      const timer = setTimeout(() => done(() => reject(new Error(`no ${what} in time; ` +
        `records: ${JSON.stringify(this.records)}`))), TIMEOUT_MS);
      const done = (settle) => {
        clearTimeout(timer);
        this.waiters.delete(check);
        settle();
      };
      this.waiters.add(check);
      check();
    });
  }

  async ready() {
    return (await this.next((r) => 'ready' in r, 'ready')).ready;
  }

  reports() {
    return this.records.filter((r) => r.report).map((r) => r.report);
  }

  // Ends a host that is still running, the friendly way.
  async end() {
    this.child.stdin.end();
    return this.exited;
  }

  kill() {
    if (!this.exit) this.child.kill('SIGKILL');
  }
}

const report = (reason, sender, intercepted) => ({ reason, sender, intercepted });

describe('module', () => {
  test('exports only the two Node-API entry points', () => {
    const symbols = execFileSync('nm', ['-D', '--defined-only', ADDON], { encoding: 'utf8' })
      .trim().split('\n').map((line) => line.split(' ').pop()).sort();
    assert.deepEqual(symbols, ['napi_register_module_v1', 'node_api_module_get_api_version_v1']);
    const needed = execFileSync('readelf', ['-d', ADDON], { encoding: 'utf8' });
    assert.doesNotMatch(needed, /libnode|libuv/);
  });

  test('interceptQuitEvents is a read-only, hidden method', () => {
    const addon = require(ADDON);
    const descriptor = Object.getOwnPropertyDescriptor(addon, 'interceptQuitEvents');
    assert.equal(typeof descriptor.value, 'function');
    assert.equal(descriptor.writable, false);
    assert.equal(descriptor.enumerable, false);
    assert.equal(descriptor.configurable, false);
  });

  test('wrong arguments before installation throw a TypeError', () => {
    // Every call here throws, so this test process never installs anything.
    const { interceptQuitEvents } = require(ADDON);
    const fn = () => {};
    const cases = [
      [],
      [[]],
      [['app']],
      [[], undefined],
      [fn, fn],
      ['app', fn],
      [{ length: 1, 0: 'app' }, fn],
      [null, fn],
      [[], 'fn'],
      [[], {}],
      [[], null],
      [fn, []],
    ];
    for (const args of cases) {
      assert.throws(() => interceptQuitEvents(...args), {
        name: 'TypeError',
        message: 'interceptQuitEvents expects (string[], function)',
      }, `arguments ${args.length}: ${String(args)}`);
    }
  });
});

describe('quit requests from other processes', () => {
  // outcome "held": reported as intercepted, host lives on and ends normally.
  // outcome "passed": reported, a listener installed before sees the signal,
  // host lives on. outcome = signal name: reported, then the host ends by
  // that signal (it has no listener; its reports are written before its
  // callback returns).
  const cases = [
    { name: 'listed sender, SIGTERM', list: ['org.example.Mover'], sender: 'org.example.Mover',
      signal: 'TERM', outcome: 'held', report: report('user', 'org.example.Mover', true) },
    { name: 'listed sender, SIGTERM by sigqueue', list: ['org.example.Mover'],
      sender: 'org.example.Mover', signal: 'TERM', queue: true, outcome: 'held',
      report: report('user', 'org.example.Mover', true) },
    { name: 'listed sender, SIGINT', list: ['x', 'org.example.Mover'], sender: 'org.example.Mover',
      signal: 'INT', outcome: 'held', report: report('user', 'org.example.Mover', true) },
    { name: 'unlisted sender ends the host', list: ['org.example.Mover'], sender: 'stranger',
      signal: 'TERM', outcome: 'SIGTERM', report: report('user', 'stranger', false) },
    { name: 'unlisted sender, SIGINT ends the host', list: ['org.example.Mover'], sender: 'stranger',
      signal: 'INT', outcome: 'SIGINT', report: report('user', 'stranger', false) },
    { name: 'empty list passes every quit on', list: [], sender: 'org.example.Mover',
      signal: 'TERM', outcome: 'SIGTERM', report: report('user', 'org.example.Mover', false) },
    { name: 'listed sender, SIGHUP (logout) is passed on', list: ['org.example.Mover'],
      sender: 'org.example.Mover', signal: 'HUP', outcome: 'SIGHUP',
      report: report('logout', 'org.example.Mover', false) },
    { name: 'listed sender, SIGHUP with a listener', list: ['org.example.Mover'],
      sender: 'org.example.Mover', signal: 'HUP', listenBefore: ['SIGHUP'], outcome: 'passed',
      report: report('logout', 'org.example.Mover', false) },
    { name: 'unlisted sender, SIGINT reaches the earlier listener', list: ['org.example.Mover'],
      sender: 'stranger', signal: 'INT', listenBefore: ['SIGINT'], outcome: 'passed',
      report: report('user', 'stranger', false) },
    { name: 'listed sender, SIGINT held from the earlier listener', list: ['org.example.Mover'],
      sender: 'org.example.Mover', signal: 'INT', listenBefore: ['SIGINT'], outcome: 'held',
      report: report('user', 'org.example.Mover', true) },
    { name: 'letter case matters', list: ['Org.Example.Mover'], sender: 'org.example.Mover',
      signal: 'TERM', outcome: 'SIGTERM', report: report('user', 'org.example.Mover', false) },
    { name: 'non-string and empty entries are skipped', list: [5, {}, '', null, ['x'], 'kept'],
      sender: 'kept', signal: 'TERM', outcome: 'held', report: report('user', 'kept', true) },
    { name: 'a long identifier matches by its first 255 bytes', list: ['a'.repeat(300)],
      sender: 'a'.repeat(255), signal: 'TERM', outcome: 'held',
      report: report('user', 'a'.repeat(255), true) },
    { name: 'a long identifier matches nothing shorter', list: ['a'.repeat(300)],
      sender: 'a'.repeat(254), signal: 'TERM', outcome: 'SIGTERM',
      report: report('user', 'a'.repeat(254), false) },
    { name: 'an element whose getter throws is skipped, the rest are read',
      list: ['x', 'y', 'org.example.Mover'], throwAt: 1, sender: 'org.example.Mover',
      signal: 'TERM', outcome: 'held', report: report('user', 'org.example.Mover', true) },
    { name: 'a throwing first element does not hide a later one', list: ['x', 'kept'], throwAt: 0,
      sender: 'kept', signal: 'INT', outcome: 'held', report: report('user', 'kept', true) },
  ];

  for (const c of cases) {
    test(c.name, async () => {
      const host = new Host({ senders: c.list, listenBefore: c.listenBefore, throwAt: c.throwAt });
      let sender;
      try {
        const pid = await host.ready();
        assert.ok(host.records.some((r) => r.installed === true), JSON.stringify(host.records));
        sender = sendFrom(c.sender, c.signal, pid, { queue: c.queue });
        if (c.outcome === 'held' || c.outcome === 'passed') {
          const { report: got, thisUndefined, args } = await host.next((r) => r.report, 'report');
          assert.deepEqual(got, c.report);
          assert.deepEqual(Object.keys(got), ['reason', 'sender', 'intercepted']);
          assert.ok(thisUndefined);
          assert.equal(args, 1);
          if (c.outcome === 'passed') await host.next((r) => r.listener, 'listener call');
          assert.deepEqual(await host.end(), { code: 0, signal: null });
          if (c.outcome === 'held') assert.ok(!host.records.some((r) => r.listener));
        } else {
          assert.deepEqual(await host.exited, { code: null, signal: c.outcome });
          assert.deepEqual(host.reports(), [c.report]);
        }
        assert.equal(host.reports().length, 1);
      } finally {
        host.kill();
        await sender?.release();
      }
    });
  }

  test('a callback that throws does not stop later reports', async () => {
    const host = new Host({ senders: ['org.example.Mover'], throwInCallback: true });
    try {
      const pid = await host.ready();
      for (const count of [1, 2, 3]) {
        const sender = sendFrom('org.example.Mover', 'TERM', pid);
        await host.next((r) => r.count === count, `report ${count}`);
        await sender.release();
      }
      assert.deepEqual(host.reports(), Array(3).fill(report('user', 'org.example.Mover', true)));
      assert.deepEqual(await host.end(), { code: 0, signal: null });
      assert.ok(!host.records.some((r) => r.uncaught), 'the exception was dropped');
    } finally {
      host.kill();
    }
  });

  test('later calls return true and change nothing', async () => {
    const host = new Host({
      senders: ['org.example.Early'],
      secondCalls: [[], [5], ['x', '<function>'], [['org.example.Late'], '<function>']],
    });
    try {
      const pid = await host.ready();
      assert.deepEqual(host.records.filter((r) => 'secondCall' in r).map((r) => r.secondCall),
        [true, true, true, true]);
      let sender = sendFrom('org.example.Early', 'TERM', pid);
      await host.next((r) => r.report, 'report');
      await sender.release();
      sender = sendFrom('org.example.Late', 'TERM', pid);
      assert.deepEqual(await host.exited, { code: null, signal: 'SIGTERM' });
      await sender.release();
      assert.deepEqual(host.reports(),
        [report('user', 'org.example.Early', true), report('user', 'org.example.Late', false)]);
      assert.ok(!host.records.some((r) => r.wrongCallback));
    } finally {
      host.kill();
    }
  });

  test('a sender that is gone when the signal arrives has no identifier', async () => {
    const host = new Host({ senders: ['org.example.Mover'] });
    try {
      const pid = await host.ready();
      // A stopped host runs no signal handler: the quit waits, pending, until
      // the sender has exited and been reaped.
      await stop(pid);
      const sender = spawn(senderNamed('org.example.Mover'), ['TERM', String(pid)], { stdio: 'ignore' });
      assert.equal(await new Promise((resolve) => sender.on('exit', resolve)), 0);
      process.kill(pid, 'SIGCONT');
      assert.deepEqual(await host.exited, { code: null, signal: 'SIGTERM' });
      assert.deepEqual(host.reports(), [report('user', null, false)]);
    } finally {
      host.kill();
    }
  });

  test('the addon does not keep the host alive', async () => {
    const host = new Host({ senders: ['x'], exitByItself: true }, { stdin: 'ignore' });
    try {
      assert.deepEqual(await host.exited, { code: 0, signal: null });
      assert.ok(host.records.some((r) => r.installed === true));
    } finally {
      host.kill();
    }
  });
});

describe('senders that exit right after sending', () => {
  // Whether a sender that exits at once is still alive when the host's
  // signal handler reads it is up to the scheduler: on a machine with many
  // cores it has nearly always exited by then (bench/speed/corvatch_senders.js
  // measures how often). So the claims here are made of senders whose state
  // the test fixes: an exited sender that its parent (corvatch_sendsig -z)
  // keeps unreaped until the test is done. Its executable can no longer be
  // read, so it is known by a desktop application id or not at all. The
  // host is stopped while the sender sends and exits, so its handler can
  // only run once the sender is a zombie. The host listens too, so a quit
  // passed on does not end it.
  const id = 'org.example.Helper';

  // Runs one zombie sender against a listening host; `place(pid)` may move
  // the sender's parent (and so the child it starts) before it starts it.
  async function zombieQuit(place = () => {}) {
    const host = new Host({ senders: [id, 'org.example.Zombie'], listenBefore: ['SIGTERM'] });
    let sender;
    try {
      const pid = await host.ready();
      await stop(pid);
      sender = spawn(senderNamed(id), ['-z', 'TERM', String(pid)], { stdio: ['pipe', 'pipe', 'inherit'] });
      const senderExited = new Promise((resolve) => sender.on('exit', resolve));
      place(sender.pid);
      sender.stdin.write('go\n');
      const line = await new Promise((resolve, reject) => {
        readline.createInterface({ input: sender.stdout }).once('line', resolve);
        senderExited.then((code) => reject(new Error(`sender ended (${code}) before its child exited`)));
      });
      const child = Number(/^exited (\d+)$/.exec(line)[1]);
      assert.equal(processState(child), 'Z');
      process.kill(pid, 'SIGCONT');
      const { report: got } = await host.next((r) => r.report, 'report');
      // Still a zombie: the handler saw it as one.
      assert.equal(processState(child), 'Z');
      if (!got.intercepted) await host.next((r) => r.listener, 'listener call');
      sender.stdin.end();
      assert.equal(await senderExited, 0);
      sender = undefined;
      assert.deepEqual(await host.end(), { code: 0, signal: null });
      return { got, host };
    } finally {
      if (sender) sender.kill('SIGKILL');
      host.kill();
    }
  }

  test('a zombie is not known by its executable', async () => {
    // The same program alive is known by its file name (the table above).
    const { got, host } = await zombieQuit();
    assert.deepEqual(got, report('user', null, false));
    assert.equal(host.records.filter((r) => r.listener).length, 1);
  });

  test('a zombie in a desktop application scope is known by that id and held back', async (t) => {
    const scope = await appScope('org.example.Zombie');
    if (typeof scope === 'string') return t.skip(scope);
    try {
      const { got, host } = await zombieQuit((pid) => scope.enter(pid));
      assert.deepEqual(got, report('user', 'org.example.Zombie', true));
      assert.ok(!host.records.some((r) => r.listener));
    } finally {
      await scope.remove();
    }
  });

  // /bin/kill and a program that exits as soon as kill(2) returns, copied
  // under the listed id, each quit arriving while the host's main thread
  // sleeps (so the main loop turns long after the sender is gone): whichever
  // way the race goes, a report names the sender and holds the quit, or
  // names nobody and passes it on; none is lost or misnamed.
  test('are known by their id or not at all, and every quit is reported', async () => {
    const killCopy = path.join(tmp, 'kill-as', id);
    fs.mkdirSync(path.dirname(killCopy), { recursive: true });
    fs.copyFileSync('/bin/kill', killCopy);
    fs.chmodSync(killCopy, 0o755);
    const host = new Host({ senders: [id], listenBefore: ['SIGTERM'] });
    try {
      const pid = await host.ready();
      const rounds = 20;
      for (let i = 1; i <= rounds; i += 1) {
        host.child.stdin.write('sleep 150\n');
        await host.next((r) => r.sleeping && host.records.filter((x) => x.sleeping).length >= i, `sleep ${i}`);
        const [file, args] = i % 2 ? [killCopy, ['-TERM', String(pid)]] : [senderNamed(id), ['TERM', String(pid)]];
        const sender = spawn(file, args, { stdio: 'ignore' });
        assert.equal(await new Promise((resolve) => sender.on('exit', resolve)), 0);
        await host.next((r) => r.count === i, `report ${i}`);
      }
      const got = host.reports();
      for (const r of got) {
        assert.deepEqual(r, r.intercepted ? report('user', id, true) : report('user', null, false));
      }
      // A quit passed on reaches the listener on a later turn of the host's
      // loop: ending the host sooner would cut the last one off.
      const passed = got.filter((r) => !r.intercepted).length;
      const listened = () => host.records.filter((r) => r.listener).length >= passed;
      if (passed > 0) await host.next(listened, `${passed} listener calls`);
      assert.deepEqual(await host.end(), { code: 0, signal: null });
      assert.equal(host.records.filter((r) => r.listener).length, passed);
    } finally {
      host.kill();
    }
  });
});

describe('host listeners added or removed around installation', () => {
  // Steps: a line for the host ("unlisten SIGTERM"), or a quit
  // [sender, outcome, signal]: "held", "passed" (reported and given to the
  // host's listener), or the signal the host ends by once it is reported (its
  // listeners are all gone, so the default applies).
  const L = 'org.example.Listed';
  const scenarios = [
    { name: 'a listener removed after installation', config: { listenBefore: ['SIGTERM'] },
      steps: ['unlisten SIGTERM', [L, 'held'], ['stranger', 'SIGTERM']] },
    { name: 'a listener added after installation', config: { listenAfter: ['SIGTERM'] },
      steps: [[L, 'held'], ['stranger', 'passed'], [L, 'held'], ['stranger', 'passed']] },
    { name: 'a listener added after installation, then removed', config: { listenAfter: ['SIGTERM'] },
      steps: [['stranger', 'passed'], 'unlisten SIGTERM', [L, 'held'], ['stranger', 'SIGTERM']] },
    { name: 'a listener removed, then another added', config: { listenBefore: ['SIGINT'] },
      steps: ['unlisten SIGINT', [L, 'held', 'INT'], 'listen SIGINT', ['stranger', 'passed', 'INT'],
        [L, 'held', 'INT']] },
    { name: 'no listener at any time', config: {},
      steps: [[L, 'held'], [L, 'held', 'INT'], ['stranger', 'SIGINT', 'INT']] },
    { name: 'SIGHUP with a listener added after installation', config: { listenAfter: ['SIGHUP'] },
      steps: [[L, 'passed', 'HUP'], 'unlisten SIGHUP', [L, 'SIGHUP', 'HUP']] },
  ];
  for (const scenario of scenarios) {
    test(scenario.name, async () => {
      const host = new Host({ senders: [L], ...scenario.config });
      try {
        const pid = await host.ready();
        let reports = 0;
        let listenerCalls = 0;
        for (const step of scenario.steps) {
          if (typeof step === 'string') {
            host.child.stdin.write(step + '\n');
            const [verb, signal] = step.split(' ');
            await host.next((r) => r[`${verb}ed`] === signal, step);
            continue;
          }
          const [name, outcome, signal = 'TERM'] = step;
          const sender = sendFrom(name, signal, pid);
          try {
            reports += 1;
            const reason = signal === 'HUP' ? 'logout' : 'user';
            if (outcome.startsWith('SIG')) {
              assert.deepEqual(await host.exited, { code: null, signal: outcome });
              assert.equal(host.reports().length, reports);
              assert.deepEqual(host.reports().at(-1), report(reason, name, false));
              break;
            }
            const { report: got } = await host.next((r) => r.count === reports, `report ${reports}`);
            assert.deepEqual(got, report(reason, name, outcome === 'held'));
            if (outcome === 'passed') {
              listenerCalls += 1;
              await host.next((r) => r.listener && host.records.filter((x) => x.listener).length >= listenerCalls,
                'listener call');
            }
          } finally {
            await sender.release();
          }
        }
        if (!host.exit) assert.deepEqual(await host.end(), { code: 0, signal: null });
        assert.equal(host.records.filter((r) => r.listener).length, listenerCalls);
      } finally {
        host.kill();
      }
    });
  }
});

describe('hosts whose main thread does not come back', () => {
  // A quit that will not be held back ends a host with no listener even when
  // its main thread never returns to the loop; one that may be held, or a
  // host with a listener, waits for the main thread as before.
  const L = 'org.example.Listed';
  const hung = [
    { name: 'an unlisted SIGTERM ends an endless loop', sender: 'stranger', signal: 'TERM' },
    { name: 'an unlisted SIGINT ends an endless loop', sender: 'stranger', signal: 'INT' },
    { name: 'a listed SIGHUP (logout) ends an endless loop', sender: L, signal: 'HUP' },
  ];
  for (const c of hung) {
    test(c.name, async () => {
      const host = new Host({ senders: [L] });
      let sender;
      try {
        const pid = await host.ready();
        host.child.stdin.write('hang\n');
        await host.next((r) => r.hanging, 'hanging');
        const started = Date.now();
        sender = sendFrom(c.sender, c.signal, pid);
        // Bounded, so that a host that stays stuck is still killed below.
        const ended = await Promise.race([host.exited,
          new Promise((resolve) => setTimeout(() => resolve('still running after 10 s'), 10000))]);
        assert.deepEqual(ended, { code: null, signal: `SIG${c.signal}` });
        // Proof that it did not wait for ever; the figure itself is the
        // latency benchmark's.
        assert.ok(Date.now() - started < 5000, `ended after ${Date.now() - started} ms`);
      } finally {
        host.kill();
        await sender?.release();
      }
    });
  }

  // The main thread is busy for a while and then comes back: the quit is
  // reported then, and the host lives on.
  const busy = [
    { name: 'a held quit waits for a busy host', config: {}, sender: L,
      report: report('user', L, true) },
    { name: 'a host with a listener waits for the quit', config: { listenBefore: ['SIGTERM'] },
      sender: 'stranger', report: report('user', 'stranger', false), listener: true },
  ];
  for (const c of busy) {
    test(c.name, async () => {
      const host = new Host({ senders: [L], ...c.config });
      let sender;
      try {
        const pid = await host.ready();
        host.child.stdin.write('busy 2500\n');
        await host.next((r) => r.busy, 'busy');
        sender = sendFrom(c.sender, 'TERM', pid);
        const { report: got } = await host.next((r) => r.report, 'report');
        assert.deepEqual(got, c.report);
        if (c.listener) await host.next((r) => r.listener, 'listener call');
        assert.deepEqual(await host.end(), { code: 0, signal: null });
      } finally {
        host.kill();
        await sender?.release();
      }
    });
  }
});

describe('quits in quick succession', () => {
  // A stream of listed quits beside a few unlisted ones: the host's listener
  // runs once for each quit reported as passed on, and never for a listed
  // one, however close together they come.
  test('listed quits never reach the listener', { timeout: 60000 }, async () => {
    const L = 'org.example.Listed';
    const host = new Host({ senders: [L], listenBefore: ['SIGTERM'] });
    try {
      const pid = await host.ready();
      const run = (name, args) => new Promise((resolve) => {
        const child = spawn(senderNamed(name), args, { stdio: 'ignore' });
        child.on('exit', resolve);
      });
      const codes = await Promise.all([
        run(L, ['-n', '40000', '-i', '20', 'TERM', String(pid)]),
        run('stranger', ['-n', '200', '-i', '5000', 'TERM', String(pid)]),
      ]);
      assert.deepEqual(codes, [0, 0]);
      // Settled once nothing new has come for a while.
      let seen = -1;
      while (seen !== host.records.length) {
        seen = host.records.length;
        await new Promise((resolve) => setTimeout(resolve, 700));
      }
      const got = host.reports();
      const passed = got.filter((r) => !r.intercepted);
      const listenerCalls = host.records.filter((r) => r.listener).length;
      assert.ok(passed.length >= 1 && got.length > passed.length, `${got.length} reports, ${passed.length} passed`);
      // A sender already gone when its last quit is handled is not known.
      for (const r of got) {
        assert.ok(r.intercepted ? r.sender === L : r.sender !== L, JSON.stringify(r));
        assert.equal(r.reason, 'user');
      }
      assert.equal(listenerCalls, passed.length, `${listenerCalls} listener calls, ${passed.length} quits passed on`);
      assert.deepEqual(await host.end(), { code: 0, signal: null });
    } finally {
      host.kill();
    }
  });
});

// The service manager (a pid namespace's process 1 here, as `unshare` makes
// one) ends processes with SIGTERM at logout, reboot and power-off; why, the
// login manager says: a scripted one on a private bus stands in for it.
const canUnshare = (() => {
  try {
    execFileSync('unshare', ['--fork', '--pid', '--mount-proc', 'true'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
})();

describe('quit requests from a service manager', { skip: !canUnshare && 'unshare --pid is not allowed here' }, () => {
  const testbed = require('../testbed/testbed.js');
  const LOGIND = path.join(__dirname, '..', 'testbed', 'logind.js');
  // Process 1 is the shell below; its id is its executable's name. Listing
  // it (and "systemd") must not hold its quits back.
  const shellId = path.basename(fs.realpathSync('/bin/sh'));
  let bus;
  before(async () => { bus = await testbed.startBus(); });
  after(() => testbed.stopAll());

  // Runs a host as a child of the namespace's process 1, which sends the
  // signals that lines on its standard input ask for: "1 TERM" from itself,
  // "child TERM" from a shell of its own that stays alive a while; "wait"
  // waits for the host to end and reports its status.
  function namespaceHost(config) {
    const script = `
      "$NODE" "$HOST_JS" "$CONFIG" </dev/null & host=$!
      while read who sig; do
        case "$who" in
          1) kill -s "$sig" "$host" ;;
          child) sh -c "kill -s $sig $host; sleep 5" & ;;
          wait) wait "$host"; echo "{\\"hostExit\\":$?}" ;;
        esac
      done
      kill -s KILL "$host"`;
    const env = {
      ...process.env, NODE: process.execPath, HOST_JS: HOST, CONFIG: JSON.stringify({ stayAlive: true, ...config }),
      CORVATCH_ADDON: ADDON, DBUS_SYSTEM_BUS_ADDRESS: bus.address,
    };
    const host = new Host({}, { spawnArgs: ['unshare', ['--fork', '--pid', '--mount-proc', '/bin/sh', '-c', script]], env });
    return host;
  }

  async function startLogind(state) {
    const child = spawn(process.execPath, [LOGIND, bus.address, JSON.stringify(state)], { stdio: ['pipe', 'pipe', 'inherit'] });
    const calls = [];
    const ready = new Promise((resolve, reject) => {
      readline.createInterface({ input: child.stdout }).on('line', (line) => {
        const event = JSON.parse(line);
        if (event.event === 'ready') resolve();
        else if (event.event === 'call') calls.push(event);
        else reject(new Error(line));
      });
      child.on('exit', () => reject(new Error('login manager ended')));
    });
    await ready;
    return { calls, stop: () => { child.stdin.end(); return new Promise((r) => child.on('exit', r)); } };
  }

  const cases = [
    { name: 'power-off', logind: { preparing: true, type: 'poweroff' }, reason: 'shutdown' },
    { name: 'reboot', logind: { preparing: true, type: 'reboot' }, reason: 'restart' },
    { name: 'soft reboot', logind: { preparing: true, type: 'soft-reboot' }, reason: 'restart' },
    { name: 'logout: the session is closing', logind: { preparing: false, state: 'closing' }, reason: 'logout' },
    { name: 'an active session', logind: { preparing: false, state: 'active' }, reason: 'system' },
    { name: 'power-off, by SIGINT', logind: { preparing: true, type: 'poweroff' }, reason: 'shutdown', signal: 'INT' },
    { name: 'no login manager on the bus', logind: null, reason: 'system' },
    { name: 'a login manager that never answers', logind: { silent: true }, reason: 'system' },
  ];
  for (const c of cases) {
    test(c.name, { timeout: 30000 }, async () => {
      const logind = c.logind && await startLogind(c.logind);
      const signal = c.signal || 'TERM';
      const host = namespaceHost({ senders: [shellId, 'systemd'], listenBefore: [`SIG${signal}`] });
      try {
        await host.ready();
        host.child.stdin.write(`1 ${signal}\n`);
        const { report: got } = await host.next((r) => r.report, 'report');
        assert.deepEqual(got, report(c.reason, shellId, false));
        await host.next((r) => r.listener === `SIG${signal}`, 'listener call');
        // The same shell not as process 1 sends a user quit: held back.
        host.child.stdin.write(`child ${signal}\n`);
        const { report: second } = await host.next((r) => r.count === 2, 'second report');
        assert.deepEqual(second, report('user', shellId, true));
        if (logind && !c.logind.silent) assert.ok(logind.calls.length >= 1);
      } finally {
        host.child.stdin.end();
        await host.exited;
        host.kill();
        await logind?.stop();
      }
    });
  }

  test('a host that never returns to its loop still ends', { timeout: 30000 }, async () => {
    const logind = await startLogind({ preparing: true, type: 'poweroff' });
    const host = namespaceHost({ senders: [shellId, 'systemd'], hang: true });
    try {
      await host.ready();
      const started = Date.now();
      host.child.stdin.write('1 TERM\nwait\n');
      const { hostExit } = await host.next((r) => 'hostExit' in r, 'host end');
      assert.equal(hostExit, 128 + os.constants.signals.SIGTERM);
      assert.ok(Date.now() - started < 5000, `ended after ${Date.now() - started} ms`);
    } finally {
      host.child.stdin.end();
      await host.exited;
      host.kill();
      await logind.stop();
    }
  });

  test('with no listener, the host is told, then ends by the signal', { timeout: 30000 }, async () => {
    const logind = await startLogind({ preparing: true, type: 'poweroff' });
    const host = namespaceHost({ senders: [shellId, 'systemd'] });
    try {
      await host.ready();
      host.child.stdin.write('1 TERM\nwait\n');
      const { hostExit } = await host.next((r) => 'hostExit' in r, 'host end');
      assert.equal(hostExit, 128 + os.constants.signals.SIGTERM);
      assert.deepEqual(host.reports(), [report('shutdown', shellId, false)]);
    } finally {
      host.child.stdin.end();
      await host.exited;
      host.kill();
      await logind.stop();
    }
  });
});

describe('quit requests from the terminal', { skip: !PTYRUN && 'CORVATCH_PTYRUN not set' }, () => {
  // Ctrl-C on the host's terminal: the kernel sends SIGINT, so there is no
  // sender, even though the host's own executable name is listed.
  test('Ctrl-C with an earlier listener is reported without a sender', async () => {
    const host = new Host({ senders: [path.basename(process.execPath)], listenBefore: ['SIGINT'] },
      { pty: true });
    try {
      await host.ready();
      host.child.stdin.write('\x03');
      const { report: got } = await host.next((r) => r.report, 'report');
      assert.deepEqual(got, report('user', null, false));
      await host.next((r) => r.listener === 'SIGINT', 'listener call');
      assert.deepEqual(await host.end(), { code: 0, signal: null });
    } finally {
      host.kill();
    }
  });

  test('Ctrl-C without a listener is reported, then ends the host by SIGINT', async () => {
    const host = new Host({ senders: [path.basename(process.execPath)] }, { pty: true });
    try {
      await host.ready();
      host.child.stdin.write('\x03');
      // ptyrun reports a command ended by signal N as 128 + N.
      assert.deepEqual(await host.exited, { code: 128 + os.constants.signals.SIGINT, signal: null });
      assert.deepEqual(host.reports(), [report('user', null, false)]);
    } finally {
      host.kill();
    }
  });
});
