'use strict';
// The vocrin package's bin entry (packages/vocrin/bin/vocrin), both halves,
// held to one table: run as a file (its shell half, as npm's links and PATH
// run it) and by node (its JavaScript half, as yarn 2 and later run it).
// Each case lays out a package folder with the launcher and the real
// program as its prebuilt one, runs both halves the same way and expects
// the same outcome of each.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const VOCRIN = process.env.VOCRIN;
const PTYRUN = process.env.PTYRUN;
const LAUNCHER = path.join(__dirname, '..', '..', 'packages', 'vocrin', 'bin', 'vocrin');
const GOFORWARD = '/usr/share/pocketsphinx/test/data/goforward.raw';
const ARCH = { x64: 'x64', arm64: 'arm64' }[process.arch];
const TERMINAL_HINT = '[vocrin] standard input is a terminal: vocrin reads raw audio there (16-bit mono PCM at ' +
  '16000 Hz), not typed text; end the input with Ctrl-D, or stop with Ctrl-C';

const HALVES = {
  shell: (bin, args) => [bin, args],
  node: (bin, args) => [process.execPath, [bin, ...args]],
};

// A package folder: bin/vocrin and, unless told otherwise, the program.
function layOut(t, { program = 'executable' } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vocrin-launcher-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  fs.mkdirSync(path.join(dir, 'bin'));
  fs.copyFileSync(LAUNCHER, path.join(dir, 'bin', 'vocrin'));
  fs.chmodSync(path.join(dir, 'bin', 'vocrin'), 0o755);
  const prebuilt = path.join(dir, 'prebuilds', `linux-${ARCH}`, 'vocrin');
  if (program !== 'none') {
    fs.mkdirSync(path.dirname(prebuilt), { recursive: true });
    fs.copyFileSync(VOCRIN, prebuilt);
    fs.chmodSync(prebuilt, program === 'executable' ? 0o755 : 0o644);
  }
  return { bin: path.join(dir, 'bin', 'vocrin'), prebuilt };
}

// The pid of the vocrin process: the launcher itself when it exec'd it,
// else the launcher's one child.
function vocrinPid(launcherPid) {
  const exe = fs.readlinkSync(`/proc/${launcherPid}/exe`);
  if (path.basename(exe) === 'vocrin') return launcherPid;
  const children = fs.readFileSync(`/proc/${launcherPid}/task/${launcherPid}/children`, 'utf8').trim();
  return Number(children.split(' ')[0]);
}

// Runs the half; `act(child, events)` may act while it runs, getting each
// parsed stdout event as it arrives. Standard input gets `input` and stays
// open while `act` runs when `keepOpen`.
function run(half, bin, args, { input = '', keepOpen = false, act = null, timeoutMs = 60000 } = {}) {
  const [file, argv] = HALVES[half](bin, args);
  const child = spawn(file, argv, { stdio: ['pipe', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  const listeners = [];
  child.stdout.on('data', (d) => {
    out += d;
    for (const l of listeners) l();
  });
  child.stderr.on('data', (d) => { err += d; });
  child.stdin.on('error', () => {});
  child.stdin.write(input);
  if (!keepOpen) child.stdin.end();
  const events = () => out.split('\n').filter((l) => l.startsWith('{')).map((l) => JSON.parse(l));
  const until = (pred) => new Promise((resolve) => {
    const check = () => { if (pred(events())) resolve(); };
    listeners.push(check);
    check();
  });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`${half}: no end within ${timeoutMs} ms\n${out}\n${err}`));
    }, timeoutMs);
    child.on('close', (status, signal) => {
      clearTimeout(timer);
      resolve({ status, signal, out, err, events: events(), stdinOpen: !child.stdin.writableEnded });
    });
    if (act) Promise.resolve(act(child, until)).catch(reject);
  });
}

const finals = (r) => r.events.filter((e) => e.kind === 'final').map((e) => e.text);
const speech = fs.readFileSync(GOFORWARD);
// Once the sentence has been reported, while the input stays open.
const heardAll = (events) => events.some((e) => e.kind === 'final');

// Each signal sent to the launcher once, while the input is still open.
function signalling(...signals) {
  return async (child, until) => {
    await until(heardAll);
    for (const signal of signals) process.kill(child.pid, signal);
    // Had the signal not reached vocrin, only the end of input would end it.
    setTimeout(() => child.stdin.end(), 10000).unref();
  };
}

const CASES = [
  {
    name: 'the program for this machine runs with the arguments given',
    args: ['--speaker', 'launched'], input: speech,
    expect: (r) => {
      assert.equal(r.status, 0, r.err);
      assert.deepEqual(r.events[0], { kind: 'ready', speaker: 'launched', locale: 'en_US', format: '16000Hz/1ch' });
      assert.deepEqual(finals(r), ['go forward ten meters']);
      assert.equal(r.err, '');
    },
  },
  {
    name: "vocrin's own exit status and error event come through",
    args: ['--locale', 'fr_FR'],
    expect: (r) => {
      assert.equal(r.status, 2);
      assert.deepEqual(r.events, [{ kind: 'error', code: 'locale', message: 'locale fr_FR not supported' }]);
    },
  },
  {
    name: 'no program for this machine',
    layout: { program: 'none' },
    expect: (r) => {
      assert.equal(r.status, 127);
      assert.equal(r.out, '');
      assert.equal(r.err, `vocrin: no prebuilt program for this machine (linux-${ARCH}; ` +
        'the package carries linux-x64 and linux-arm64)\n');
    },
  },
  {
    name: 'a program without execute permission is not run',
    layout: { program: 'not executable' },
    expect: (r, { prebuilt }) => {
      assert.equal(r.status, 126);
      assert.equal(r.out, '');
      assert.equal(r.err, `vocrin: cannot run ${prebuilt}: it is not executable; install the package again\n`);
    },
  },
  ...['SIGINT', 'SIGTERM', 'SIGHUP'].map((signal) => ({
    name: `a ${signal} sent to the launcher ends vocrin's input: what was heard is reported`,
    input: speech, keepOpen: true, act: signalling(signal),
    expect: (r) => {
      assert.deepEqual([r.status, r.signal], [0, null], r.err);
      assert.ok(r.stdinOpen, 'vocrin ended only when its input was closed');
      assert.deepEqual(finals(r), ['go forward ten meters']);
      assert.equal(r.err, '');
    },
  })),
  {
    name: 'vocrin ended by a signal: the launcher ends by the same signal',
    input: speech, keepOpen: true,
    act: async (child, until) => {
      await until((events) => events.length > 0);
      process.kill(vocrinPid(child.pid), 'SIGKILL');
    },
    expect: (r) => assert.deepEqual([r.status, r.signal], [null, 'SIGKILL']),
  },
];

for (const c of CASES) {
  test(c.name, async (t) => {
    const layout = layOut(t, c.layout);
    for (const half of Object.keys(HALVES)) {
      await t.test(half, async () => {
        const r = await run(half, layout.bin, c.args || [], c);
        c.expect(r, layout);
      });
    }
  });
}

test('on a terminal, vocrin says what it reads there, and the Ctrl-D typed ends it', async (t) => {
  // The terminal types Ctrl-D once its own input (none) has ended.
  const { bin } = layOut(t);
  for (const half of Object.keys(HALVES)) {
    await t.test(half, async () => {
      const [file, argv] = HALVES[half](bin, ['--help']);
      const r = await run('shell', PTYRUN, [file, ...argv]);
      assert.equal(r.status, 0, r.out);
      assert.equal(r.out.indexOf(`[vocrin] ignoring unknown arg --help\r\n${TERMINAL_HINT}\r\n`), 0, r.out);
    });
  }
});
