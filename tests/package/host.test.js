'use strict';
// The npm packages as a host application gets them: every module is
// required from the host folder HOST, where the four tarballs were installed
// offline, never from this repository.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { createRequire } = require('node:module');
const testbed = require('../testbed/testbed.js');

const HOST = process.env.HOST;
const GOFORWARD = '/usr/share/pocketsphinx/test/data/goforward.raw';
const hostRequire = createRequire(path.join(HOST, 'package.json'));
const installed = (name) => path.join(HOST, 'node_modules', name);

test('each addon loads from the host folder, from its prebuilt module', () => {
  const exportsOf = {
    pindrel: ['getAuthorizationStatus', 'requestAuthorization', 'setResponseHandler', 'showNotification'],
    lunvery: ['getLunvery'],
    corvatch: ['interceptQuitEvents'],
  };
  for (const [name, names] of Object.entries(exportsOf)) {
    const resolved = hostRequire.resolve(name);
    assert.equal(resolved, path.join(installed(name), 'index.js'));
    assert.deepEqual(Object.getOwnPropertyNames(hostRequire(name)).sort(), names);
    const loaded = Object.keys(require.cache).filter((f) => f.endsWith(`${name}.node`));
    assert.deepEqual(loaded, [path.join(installed(name), 'prebuilds', `linux-${process.arch}`, `${name}.node`)]);
  }
});

test('without a module for the machine, the error names it, the files looked for and what the package is for', () => {
  // The installed package without the prebuilt module for this machine, as
  // on a machine it was not made for.
  const bare = fs.mkdtempSync(path.join(os.tmpdir(), 'bare-'));
  const dir = path.join(bare, 'lunvery');
  const other = process.arch === 'arm64' ? 'linux-x64' : 'linux-arm64';
  try {
    fs.cpSync(installed('lunvery'), dir, { recursive: true });
    fs.rmSync(path.join(dir, 'prebuilds', `${process.platform}-${process.arch}`), { recursive: true });
    assert.throws(() => require(dir), (error) => {
      assert.equal(error.constructor, Error);
      assert.match(error.message, new RegExp(`platform ${process.platform}, architecture ${process.arch}`));
      const looked = `looked for ${path.join(dir, 'build', 'Release', 'lunvery.node')} and ` +
        `${path.join(dir, 'prebuilds', `${process.platform}-${process.arch}`, 'lunvery.node')}`;
      assert.ok(error.message.includes(looked), error.message);
      // Advice for who has only the package: nothing to build.
      assert.ok(error.message.endsWith(`. The package carries prebuilt modules for ${other} only (with glibc 2.34 ` +
        `or later), so it cannot be used on this machine; it needs a package made for ${process.platform}-` +
        `${process.arch}.`), error.message);
      return true;
    });
  } finally {
    fs.rmSync(bare, { recursive: true, force: true });
  }
});

test('a missing libsystemd: each addon names the Debian package to install', () => {
  // An empty file of that name, found first: the dynamic loader cannot map it.
  const shadow = fs.mkdtempSync(path.join(os.tmpdir(), 'shadow-'));
  fs.writeFileSync(path.join(shadow, 'libsystemd.so.0'), '');
  try {
    for (const name of ['pindrel', 'lunvery', 'corvatch']) {
      const run = spawnSync(process.execPath, ['-e', `
        try { require(${JSON.stringify(name)}); console.log('loaded'); }
        catch (e) { console.log(JSON.stringify({ message: e.message, code: e.code, cause: e.cause && e.cause.message })); }`],
      { cwd: HOST, encoding: 'utf8', env: { ...process.env, LD_LIBRARY_PATH: shadow } });
      assert.equal(run.status, 0, run.stderr);
      const error = JSON.parse(run.stdout);
      const module = path.join(installed(name), 'prebuilds', `linux-${process.arch}`, `${name}.node`);
      assert.equal(error.message, `${name}: cannot load ${module}: the library libsystemd.so.0 is missing ` +
        '(Debian package libsystemd0); install it with: sudo apt-get install libsystemd0');
      assert.equal(error.code, 'ERR_DLOPEN_FAILED');
      assert.match(error.cause, /libsystemd\.so\.0/);
    }
  } finally {
    fs.rmSync(shadow, { recursive: true, force: true });
  }
});

test('a notification posted through the private bus, clicked, and its response', async (t) => {
  const bus = await testbed.startBus();
  t.after(() => testbed.stopAll());
  const server = await testbed.startServer(bus.address, { capabilities: ['actions', 'body'] });
  process.env.DBUS_SESSION_BUS_ADDRESS = bus.address;  // the addon connects on first use
  const pindrel = hostRequire('pindrel');
  assert.equal(hostRequire('lunvery').getLunvery().status, 'authorized');
  const responses = [];
  let responded;
  pindrel.setResponseHandler((id, action) => { responses.push([id, action]); responded(); });
  let seen = 0;
  for (const [key, action] of [['default', 'default'], ['button', 'action']]) {
    const answer = new Promise((resolve) => { responded = resolve; });
    const id = `note-${key}`;
    assert.equal(await pindrel.showNotification({ id, title: 'Installed', body: 'from the tarball', actionTitle: 'Copy' }), true);
    const call = await server.waitForCall((c) => c.method === 'Notify' && c.args.summary === 'Installed' && c.id > seen);
    seen = call.id;
    const keys = call.args.actions.filter((_, i) => i % 2 === 0);
    await server.send({ cmd: 'action', id: call.id, key: key === 'default' ? 'default' : keys.find((k) => k !== 'default') });
    await answer;
    assert.deepEqual(responses.at(-1), [id, action]);
  }
});

test('corvatch holds back a quit from a listed sender', async () => {
  const id = 'org.example.Mover';
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sender-'));
  const sender = path.join(dir, id);
  fs.copyFileSync('/bin/dash', sender);  // the sender is known by its program's file name
  fs.chmodSync(sender, 0o755);
  const host = spawn(process.execPath, ['-e', `
    const { interceptQuitEvents } = require('corvatch');
    interceptQuitEvents([${JSON.stringify(id)}], (r) => console.log(JSON.stringify(r)));
    console.log('"ready"');
    process.stdin.resume();
    process.stdin.on('end', () => { console.log('"ended"'); process.exit(0); });`],
  { cwd: HOST, stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = [];
  let wake = () => {};
  require('node:readline').createInterface({ input: host.stdout }).on('line', (l) => { lines.push(JSON.parse(l)); wake(); });
  const next = () => new Promise((resolve) => { wake = () => resolve(lines.shift()); if (lines.length) wake(); });
  try {
    assert.equal(await next(), 'ready');
    // The shell's own kill, then it waits for its input to end, so it is
    // still there to be looked up.
    const quit = spawn(sender, ['-c', `kill -TERM ${host.pid}; read line`], { stdio: ['pipe', 'ignore', 'inherit'] });
    assert.deepEqual(await next(), { reason: 'user', sender: id, intercepted: true });
    quit.stdin.end();
    host.stdin.end();
    assert.equal(await next(), 'ended');
    assert.deepEqual(await new Promise((resolve) => host.on('exit', (code, signal) => resolve([code, signal]))), [0, null]);
  } finally {
    host.kill('SIGKILL');
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

const finals = (events) => events.filter((e) => e.kind === 'final').map((e) => e.text);

test('npx vocrin transcribes the recording', () => {
  const run = spawnSync('npx', ['--offline', 'vocrin', '--speaker', 'npx'], {
    cwd: HOST, input: fs.readFileSync(GOFORWARD), encoding: 'utf8', timeout: 60000,
  });
  assert.equal(run.status, 0, run.stderr);
  const events = run.stdout.trim().split('\n').map((line) => JSON.parse(line));
  assert.deepEqual(events[0], { kind: 'ready', speaker: 'npx', locale: 'en_US', format: '16000Hz/1ch' });
  assert.deepEqual(finals(events), ['go forward ten meters']);
});

test('the client runs the program its package carries', async () => {
  const { Vocrin } = hostRequire('vocrin');
  const vocrin = new Vocrin({ speaker: 'client' });
  assert.equal(vocrin.path, path.join(installed('vocrin'), 'prebuilds', `linux-${process.arch}`, 'vocrin'));
  const events = [];
  const reading = (async () => { for await (const event of vocrin) events.push(event); })();
  await vocrin.write(fs.readFileSync(GOFORWARD));
  vocrin.end();
  await reading;
  assert.deepEqual(finals(events), ['go forward ten meters']);
});

// As a stranger's first run: the default engine and model, from the hub
// into a cache of the test's own (HF_HUB_CACHE, empty at first), with the
// download's progress. The model writes digits and punctuation; the words
// are what is compared.
const DEFAULTS = { VOCRIN_ENGINE: '', VOCRIN_MODEL: '' };
const words = (text) => text.toLowerCase().replace(/[^\p{L}\p{N}\s]/gu, '').split(/\s+/).filter(Boolean).join(' ');

test('the first run fetches the default model with its progress, then transcribes', async () => {
  assert.ok(process.env.HF_HUB_CACHE, 'HF_HUB_CACHE names a cache of the test\'s own');
  const { Vocrin } = hostRequire('vocrin');
  const diagnostics = [];
  const progress = [];
  const vocrin = new Vocrin({ speaker: 'whisper', env: { ...process.env, ...DEFAULTS },
    onDiagnostic: (line) => diagnostics.push(line), onProgress: (p) => progress.push(p) });
  const events = [];
  const reading = (async () => { for await (const event of vocrin) events.push(event); })();
  await vocrin.write(fs.readFileSync(GOFORWARD));
  vocrin.end();
  await reading.catch((e) => assert.fail(`${e.message}\n${diagnostics.join('\n')}`));
  assert.deepEqual(events[0], { kind: 'ready', speaker: 'whisper', locale: 'en_US', format: '16000Hz/1ch' });
  assert.deepEqual(finals(events).map(words), ['go forward 10 meters'], diagnostics.join('\n'));
  assert.ok(diagnostics.some((l) => l.startsWith('[vocrin] downloading speech assets for en_US')), diagnostics.join('\n'));
  assert.ok(progress.length >= 2 && progress.at(-1).percent === 100 && progress.at(-1).total > 200e6,
    JSON.stringify(progress));
});

test('a program that cannot be started ends the iteration with a VocrinError naming it', async (t) => {
  const { Vocrin, VocrinError } = hostRequire('vocrin');
  const cases = [
    { name: 'no such file', path: '/nonexistent/vocrin', code: 'ENOENT' },
    { name: 'a path through a file', path: path.join(installed('vocrin'), 'index.js', 'vocrin'), code: 'ENOTDIR' },
    { name: 'a folder', path: installed('vocrin'), code: 'EACCES' },
    { name: 'an empty path', path: '', code: 'ERR_INVALID_ARG_VALUE' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const vocrin = new Vocrin({ path: c.path });
      assert.equal(vocrin.path, c.path);
      assert.equal(vocrin.pid, undefined);
      assert.equal(await vocrin.write(Buffer.alloc(3200)), false);
      vocrin.end();
      assert.equal(vocrin.kill(), false);
      const error = await (async () => { for await (const event of vocrin) void event; })().then(
        () => assert.fail('the iteration ended normally'), (e) => e);
      assert.ok(error instanceof VocrinError, String(error));
      assert.equal(error.code, c.code);
      assert.equal(error.path, c.path);
      assert.ok(error.message.startsWith(`cannot start vocrin at ${c.path}: `), error.message);
      assert.deepEqual(await vocrin.exited(), { status: null, signal: null });
    });
  }
  assert.throws(() => new Vocrin({ path: 42 }), TypeError);
});

test('a package without its program names the program it looked for', async () => {
  // The installed package without its program, as on a machine none fits,
  // and no vocrin on PATH.
  const bare = fs.mkdtempSync(path.join(os.tmpdir(), 'bare-'));
  const dir = path.join(bare, 'vocrin');
  try {
    fs.cpSync(installed('vocrin'), dir, { recursive: true });
    fs.rmSync(path.join(dir, 'prebuilds'), { recursive: true });
    const run = spawnSync(process.execPath, ['-e', `
      const { Vocrin } = require(${JSON.stringify(dir)});
      (async () => { try { for await (const e of new Vocrin()) void e; } catch (e) { console.log(e.message); } })();`],
    { encoding: 'utf8', env: { ...process.env, PATH: '/nonexistent' } });
    assert.equal(run.status, 0, run.stderr);
    assert.equal(run.stdout.trim(), `cannot start vocrin: the program this package carries for linux-${process.arch} ` +
      `is not at ${path.join(dir, 'prebuilds', `linux-${process.arch}`, 'vocrin')}, and starting vocrin from PATH ` +
      'failed: spawn vocrin ENOENT. In a bundled application, mark the vocrin package as external, or pass the ' +
      'program as `path`.');
  } finally {
    fs.rmSync(bare, { recursive: true, force: true });
  }
});

test('a missing library: the client names the Debian packages and the apt-get line', async (t) => {
  const { Vocrin, VocrinError } = hostRequire('vocrin');
  const cases = [
    { library: 'libsoxr.so.0', packages: ['libsoxr0'] },
    { library: 'libpocketsphinx.so.3', packages: ['libpocketsphinx3', 'pocketsphinx-en-us'] },
    // the neural engine's, needed whichever engine runs
    { library: 'libopenblas.so.0', packages: ['libopenblas0'] },
    { library: 'libcurl.so.4', packages: ['libcurl4'] },
    { library: 'libcrypto.so.3', packages: ['libssl3'] },
    { library: 'libz.so.1', packages: ['zlib1g'] },
  ];
  for (const c of cases) {
    await t.test(c.library, async () => {
      // An empty file of that name, found first: the loader cannot map it.
      const shadow = fs.mkdtempSync(path.join(os.tmpdir(), 'shadow-'));
      fs.writeFileSync(path.join(shadow, c.library), '');
      const diagnostics = [];
      const vocrin = new Vocrin({
        env: { ...process.env, LD_LIBRARY_PATH: shadow }, onDiagnostic: (line) => diagnostics.push(line),
      });
      const error = await (async () => { for await (const event of vocrin) void event; })().then(
        () => assert.fail('the iteration ended normally'), (e) => e);
      fs.rmSync(shadow, { recursive: true });
      assert.ok(error instanceof VocrinError, String(error));
      assert.equal(error.status, 127);
      assert.deepEqual(error.missing, { library: c.library, packages: c.packages });
      assert.match(error.message, new RegExp(`the library ${c.library.replace(/\./g, '\\.')} is missing`));
      assert.match(error.message,
        / sudo apt-get install libcurl4 libopenblas0 libpocketsphinx3 libsoxr0 libssl3 pocketsphinx-en-us zlib1g$/);
      assert.ok(diagnostics.some((l) => l.includes('error while loading shared libraries: ') && l.includes(c.library)),
        diagnostics.join('\n'));
    });
  }
});

test('every package is MIT licensed, in its metadata and its files', () => {
  const licence = fs.readFileSync(path.join(__dirname, '..', '..', 'LICENSE'), 'utf8');
  assert.match(licence, /^MIT License/);
  for (const name of ['pindrel', 'lunvery', 'corvatch', 'vocrin']) {
    assert.equal(JSON.parse(fs.readFileSync(path.join(installed(name), 'package.json'), 'utf8')).license, 'MIT', name);
    assert.equal(fs.readFileSync(path.join(installed(name), 'LICENSE'), 'utf8'), licence, name);
  }
});
