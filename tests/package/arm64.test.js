'use strict';
// The packages' linux-arm64 half, run under user-mode emulation
// (qemu-aarch64-static -L MACHINE) by Debian's arm64 node. MACHINE is an
// arm64 Debian root (the build's sysroot) with the arm64 Debian packages
// unpacked into it; HOST is a folder where this machine's npm installed the
// tarballs offline (one package carries both architectures, so the files are
// the same on an arm64 machine). The bus and the notification server are
// this machine's own, as are the test's clicks: only the host is emulated.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const testbed = require('../testbed/testbed.js');

const HOST = process.env.HOST;
const MACHINE = process.env.MACHINE;
const GOFORWARD = '/usr/share/pocketsphinx/test/data/goforward.raw';
const QEMU = 'qemu-aarch64-static';
const ARM64_NODE = path.join(MACHINE, 'usr', 'bin', 'node');
const installed = (name) => path.join(HOST, 'node_modules', name);
const DEB_NODEJS = '/usr/lib/aarch64-linux-gnu/nodejs';
const ADDONS = {
  pindrel: ['getAuthorizationStatus', 'requestAuthorization', 'setResponseHandler', 'showNotification'],
  lunvery: ['getLunvery'],
  corvatch: ['interceptQuitEvents'],
};

// Runs an arm64 program of MACHINE (or an absolute path outside it).
const emulated = (args, options) =>
  spawnSync(QEMU, ['-L', MACHINE, ...args], { encoding: 'utf8', timeout: 180000, ...options });

// ELF machine numbers (e_machine, at offset 18 of a 64-bit little-endian header).
const EM_X86_64 = 62;
const EM_AARCH64 = 183;
function elfMachine(file) {
  const header = Buffer.alloc(20);
  const fd = fs.openSync(file, 'r');
  try { fs.readSync(fd, header, 0, 20, 0); } finally { fs.closeSync(fd); }
  assert.equal(header.toString('latin1', 0, 4), '\x7fELF', file);
  return header.readUInt16LE(18);
}

test('each package carries its linux-x64 and linux-arm64 builds, each for its own processor', () => {
  const files = { pindrel: 'pindrel.node', lunvery: 'lunvery.node', corvatch: 'corvatch.node', vocrin: 'vocrin' };
  for (const [name, file] of Object.entries(files)) {
    const manifest = JSON.parse(fs.readFileSync(path.join(installed(name), 'package.json'), 'utf8'));
    assert.deepEqual(manifest.cpu, ['x64', 'arm64'], name);
    assert.equal(elfMachine(path.join(installed(name), 'prebuilds', 'linux-x64', file)), EM_X86_64, name);
    assert.equal(elfMachine(path.join(installed(name), 'prebuilds', 'linux-arm64', file)), EM_AARCH64, name);
  }
});

const finals = (events) => events.filter((e) => e.kind === 'final').map((e) => e.text);

test('the arm64 vocrin transcribes the recording', async (t) => {
  const programs = {
    'npm package': path.join(installed('vocrin'), 'prebuilds', 'linux-arm64', 'vocrin'),
    'Debian package': path.join(MACHINE, 'usr', 'bin', 'vocrin'),
  };
  for (const [route, program] of Object.entries(programs)) {
    await t.test(route, () => {
      const run = emulated([program, '--speaker', 'arm64'], { input: fs.readFileSync(GOFORWARD) });
      assert.equal(run.status, 0, run.stderr || String(run.error));
      const events = run.stdout.trim().split('\n').map((line) => JSON.parse(line));
      assert.deepEqual(events[0], { kind: 'ready', speaker: 'arm64', locale: 'en_US', format: '16000Hz/1ch' });
      assert.deepEqual(finals(events), ['go forward ten meters']);
    });
  }
});

// The neural engine with the smallest model, from the hub cache the script
// gives (HF_HUB_CACHE, of the test's own; the emulated program fetches the
// model if no earlier test did). The model writes digits and punctuation;
// the words are what is compared.
const WHISPER = { VOCRIN_ENGINE: 'whisper', VOCRIN_MODEL: 'openai/whisper-tiny' };
const words = (text) => text.toLowerCase().replace(/[^\p{L}\p{N}\s]/gu, '').split(/\s+/).filter(Boolean).join(' ');

test("the arm64 vocrin's neural engine transcribes the recording with the smallest model", async (t) => {
  assert.ok(process.env.HF_HUB_CACHE, 'HF_HUB_CACHE names a cache of the test\'s own');
  const programs = {
    'npm package': path.join(installed('vocrin'), 'prebuilds', 'linux-arm64', 'vocrin'),
    'Debian package': path.join(MACHINE, 'usr', 'bin', 'vocrin'),
  };
  for (const [route, program] of Object.entries(programs)) {
    await t.test(route, () => {
      // Under emulation the model's download and its work take minutes on
      // few cores: the bound only stops a program that hangs.
      const run = emulated([program, '--speaker', 'arm64'], {
        input: fs.readFileSync(GOFORWARD), env: { ...process.env, ...WHISPER }, timeout: 30 * 60000,
      });
      assert.equal(run.status, 0, run.stderr || String(run.error));
      const events = run.stdout.trim().split('\n').map((line) => JSON.parse(line));
      assert.deepEqual(events[0], { kind: 'ready', speaker: 'arm64', locale: 'en_US', format: '16000Hz/1ch' });
      assert.deepEqual(finals(events).map(words), ['go forward 10 meters'], run.stderr);
    });
  }
});

test('an arm64 node loads the three addons from their linux-arm64 modules', async (t) => {
  const routes = {
    // by name from the host folder, as the application's own code does
    'npm package': { cwd: HOST, dir: (name) => installed(name) },
    // by name from /, where Debian's node finds the Debian packages (the
    // emulator finds its folder in MACHINE, and so does the real path)
    'Debian package': { cwd: '/', dir: (name) => path.join(MACHINE, DEB_NODEJS, name) },
  };
  for (const [route, { cwd, dir }] of Object.entries(routes)) {
    await t.test(route, () => {
      const run = emulated([ARM64_NODE, '-e', `
        const names = {};
        for (const n of ${JSON.stringify(Object.keys(ADDONS))}) {
          names[n] = Object.getOwnPropertyNames(require(n)).sort();
        }
        const loaded = Object.keys(require.cache).filter((f) => f.endsWith('.node'));
        console.log(JSON.stringify({ arch: process.arch, names, loaded }));`], { cwd });
      assert.equal(run.status, 0, run.stderr || String(run.error));
      const result = JSON.parse(run.stdout);
      assert.equal(result.arch, 'arm64');
      assert.deepEqual(result.names, ADDONS);
      assert.deepEqual(result.loaded,
        Object.keys(ADDONS).map((name) => path.join(dir(name), 'prebuilds', 'linux-arm64', `${name}.node`)));
    });
  }
});

test('an arm64 node posts through the private bus, and the click comes back', async (t) => {
  const bus = await testbed.startBus();
  t.after(() => testbed.stopAll());
  const server = await testbed.startServer(bus.address, { capabilities: ['actions', 'body'] });
  const host = spawn(QEMU, ['-L', MACHINE, ARM64_NODE, '-e', `
    const pindrel = require('pindrel');
    const say = (o) => console.log(JSON.stringify(o));
    pindrel.setResponseHandler((id, action) => { say({ response: [id, action] }); process.exit(0); });
    say({ lunvery: require('lunvery').getLunvery().status });
    pindrel.showNotification({ id: 'arm64', title: 'From arm64', body: 'under emulation', actionTitle: 'Copy' })
      .then((posted) => say({ posted }), (e) => { say({ failed: String(e) }); process.exit(1); });
    process.stdin.resume();  // the handler alone does not keep the host alive`],
  { cwd: HOST, env: testbed.env(bus.address), stdio: ['pipe', 'pipe', 'inherit'] });
  t.after(() => host.kill('SIGKILL'));
  const lines = [];
  let wake = () => {};
  readline.createInterface({ input: host.stdout }).on('line', (l) => { lines.push(JSON.parse(l)); wake(); });
  const exited = new Promise((resolve) => host.on('exit', (code) => { wake(); resolve(code); }));
  const next = () => new Promise((resolve, reject) => {
    wake = () => (lines.length ? resolve(lines.shift()) : reject(new Error('the arm64 host exited')));
    if (lines.length || host.exitCode !== null) wake();
  });

  assert.deepEqual(await next(), { lunvery: 'authorized' });
  // Generous: the emulated node is several times slower than a native one.
  const call = await server.waitForCall((c) => c.method === 'Notify' && c.args.summary === 'From arm64', 60000);
  assert.deepEqual(await next(), { posted: true });
  const button = call.args.actions.filter((_, i) => i % 2 === 0).find((k) => k !== 'default');
  await server.send({ cmd: 'action', id: call.id, key: button });
  assert.deepEqual(await next(), { response: ['arm64', 'action'] });
  assert.equal(await exited, 0);
});

test("vocrin's bin entry runs the program for the machine's architecture", async (t) => {
  // `uname -m` as each machine answers it, from a stand-in earlier on PATH.
  const bin = path.join(HOST, 'node_modules', '.bin', 'vocrin');
  const fake = fs.mkdtempSync(path.join(os.tmpdir(), 'uname-'));
  t.after(() => fs.rmSync(fake, { recursive: true, force: true }));
  const runAs = (machine) => {
    fs.writeFileSync(path.join(fake, 'uname'), `#!/bin/sh\necho ${machine}\n`, { mode: 0o755 });
    // QEMU_LD_PREFIX: where the arm64 program's libraries are, should this
    // machine run arm64 programs through the kernel's binfmt_misc.
    return spawnSync(bin, ['--speaker', machine], {
      input: '', encoding: 'utf8', timeout: 60000,
      env: { ...process.env, PATH: `${fake}:${process.env.PATH}`, QEMU_LD_PREFIX: MACHINE },
    });
  };
  const readyOf = (run) => JSON.parse(run.stdout.split('\n')[0]);

  await t.test('x86_64 runs linux-x64', () => {
    const run = runAs('x86_64');
    assert.equal(run.status, 0, run.stderr);
    assert.equal(readyOf(run).speaker, 'x86_64');
  });
  await t.test('aarch64 runs linux-arm64', () => {
    const run = runAs('aarch64');
    const program = path.join(fs.realpathSync(installed('vocrin')), 'prebuilds', 'linux-arm64', 'vocrin');
    if (fs.existsSync('/proc/sys/fs/binfmt_misc/qemu-aarch64')) {
      assert.equal(run.status, 0, run.stderr);  // this machine runs arm64 programs through the emulator
      assert.equal(readyOf(run).speaker, 'aarch64');
    } else {
      // Without binfmt_misc the kernel refuses the arm64 program: the shell's
      // error names the file it was asked to run.
      assert.match(run.stderr, new RegExp(`${program.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}: Exec format error`));
    }
  });
  await t.test('started by node, as yarn 2 and later start every bin that is not a native program', () => {
    const run = spawnSync(process.execPath, [fs.realpathSync(bin), '--speaker', 'node'],
      { input: fs.readFileSync(GOFORWARD), encoding: 'utf8', timeout: 60000 });
    assert.equal(run.status, 0, run.stderr);
    assert.equal(readyOf(run).speaker, 'node');
    assert.deepEqual(finals(run.stdout.trim().split('\n').map((line) => JSON.parse(line))), ['go forward ten meters']);
  });
  await t.test('another processor: the error names it and what the package carries', () => {
    const run = runAs('riscv64');
    assert.equal(run.status, 127);
    assert.equal(run.stdout, '');
    assert.match(run.stderr,
      /no prebuilt program for this machine \(linux-riscv64; the package carries linux-x64 and linux-arm64\)/);
  });
});
