'use strict';
// The npm packages in the rest of a Node application's toolchain: imported
// from ES modules, compiled with TypeScript for each module system and run,
// bundled with esbuild and webpack, and packed into a desktop application's
// archive layout. Everything runs in folders under HOST, where the tarballs
// were installed offline; the tools are the test bed's pinned ones.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const Module = require('node:module');
const testbed = require('../testbed/testbed.js');

const HOST = process.env.HOST;
const TOOLS = path.join(__dirname, '..', 'testbed', 'node_modules');
const TSC = path.join(TOOLS, 'typescript', 'bin', 'tsc');
const esbuild = require(path.join(TOOLS, 'esbuild'));
const webpack = require(path.join(TOOLS, 'webpack'));
const GOFORWARD = '/usr/share/pocketsphinx/test/data/goforward.raw';
const ADDONS = {
  pindrel: ['getAuthorizationStatus', 'requestAuthorization', 'setResponseHandler', 'showNotification'],
  lunvery: ['getLunvery'],
  corvatch: ['interceptQuitEvents'],
  vocrin: ['STATUS_MEANINGS', 'Vocrin', 'VocrinError', 'vocrinArguments'],
};
const PACKAGES = Object.keys(ADDONS);
// A headless host: no session bus where the address points.
const NO_BUS = testbed.noBusAddress();
const headless = { ...process.env, DBUS_SESSION_BUS_ADDRESS: NO_BUS };

// A fresh folder in the host project, so that node_modules resolves from it.
function folder(name) {
  const dir = path.join(HOST, name);
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

function run(command, args, options = {}) {
  const result = spawnSync(command, args, { encoding: 'utf8', timeout: 120000, env: headless, ...options });
  return { ...result, dump: `status ${result.status}\nstdout:\n${result.stdout}\nstderr:\n${result.stderr}` };
}

function node(args, options) {
  return run(process.execPath, args, options);
}

function tsc(dir, compilerOptions, files) {
  fs.writeFileSync(path.join(dir, 'tsconfig.json'), JSON.stringify({
    compilerOptions: { strict: true, target: 'es2022', skipLibCheck: false, typeRoots: [path.join(TOOLS, '@types')],
      types: ['node'], ...compilerOptions },
    files,
  }, null, 2));
  const result = node([TSC, '-p', path.join(dir, 'tsconfig.json')]);
  assert.equal(result.status, 0, result.dump);
}

function webpackBuild(config) {
  return new Promise((resolve, reject) => {
    // The host's package.json says "type": "commonjs"; the compiled application is an ES module all the same.
    const rules = [{ test: /\.js$/, type: 'javascript/auto' }];
    webpack({ mode: 'production', target: 'node', optimization: { minimize: false }, module: { rules }, ...config }, (error, stats) => {
      if (error) reject(error);
      else if (stats.hasErrors()) reject(new Error(stats.toString('errors-only')));
      else resolve(stats);
    });
  });
}

test('ES modules import every export by name, by namespace and by default', () => {
  for (const [name, names] of Object.entries(ADDONS)) {
    const code = `
      import * as ns from '${name}';
      import whole from '${name}';
      import { ${names.join(', ')} } from '${name}';
      console.log(JSON.stringify({
        namespace: Object.keys(ns),
        named: [${names.join(', ')}].map((f) => typeof f),
        same: [${names.map((n) => `ns.${n} === ${n} && whole.${n} === ${n}`).join(', ')}],
      }));`;
    const result = node(['--input-type=module', '-e', code], { cwd: HOST });
    assert.equal(result.status, 0, `${name}\n${result.dump}`);
    const seen = JSON.parse(result.stdout);
    assert.deepEqual(seen.namespace, [...names, 'default'].sort(), name);
    assert.ok(seen.named.every((type) => type === 'function' || type === 'object'), `${name}: ${seen.named}`);
    assert.ok(seen.same.every(Boolean), name);
  }
});

test('the CommonJS entry lists its exports to Object.keys', () => {
  const code = `console.log(JSON.stringify(Object.fromEntries(
    ${JSON.stringify(PACKAGES)}.map((n) => [n, Object.keys(require(n)).sort()]))))`;
  const result = node(['-e', code], { cwd: HOST });
  assert.equal(result.status, 0, result.dump);
  assert.deepEqual(JSON.parse(result.stdout), ADDONS);
});

test("vocrin's declarations stand alone, without @types/node", () => {
  const dir = folder('types-alone');
  fs.writeFileSync(path.join(dir, 'alone.ts'), [
    "import { Vocrin, VocrinError, VocrinSignal } from 'vocrin';",
    'export async function first(v: Vocrin): Promise<VocrinSignal | null> {',
    '  try { for await (const e of v) void e; } catch (e) { if (e instanceof VocrinError) return e.signal; }',
    '  return (await v.exited()).signal;',
    '}',
  ].join('\n'));
  tsc(dir, { module: 'nodenext', moduleResolution: 'nodenext', noEmit: true, types: [] }, ['alone.ts']);
});

// What app.ts prints when it runs, whatever the module system it was compiled for.
const APP_SEES = {
  types: {
    getAuthorizationStatus: 'function', requestAuthorization: 'function', showNotification: 'function',
    setResponseHandler: 'function', getLunvery: 'function', interceptQuitEvents: 'function',
    vocrinArguments: 'function', Vocrin: 'function',
  },
  namespace: ADDONS.pindrel,
  entry: true,
  status: `rejected: cannot connect to the D-Bus session bus at ${NO_BUS} (from DBUS_SESSION_BUS_ADDRESS): No such file or directory`,
  lunvery: 'unknown',
  quits: true,
  finals: ['go forward ten meters'],
  cannotStart: 'ENOENT',
  meaning: 'the speech recognizer is not available on this system',
};

function runApp(file) {
  const result = node([file, GOFORWARD]);
  assert.equal(result.status, 0, result.dump);
  assert.deepEqual(JSON.parse(result.stdout), APP_SEES, result.dump);
}

// The module systems app.ts is compiled for: one tsc run for the two
// nodenext files (the extension picks the module system), one for a bundler.
const TS_CASES = {
  esm: { name: 'module nodenext, an ES module', build: 'nodenext', output: 'app.mjs' },
  cjs: { name: 'module nodenext, CommonJS', build: 'nodenext', output: 'app.cjs' },
  bundler: { name: 'moduleResolution bundler, bundled by esbuild', build: 'bundler', output: 'app.js' },
};
const BUILDS = {
  nodenext: { sources: ['app.mts', 'app.cts'], options: { module: 'nodenext', moduleResolution: 'nodenext' } },
  bundler: { sources: ['app.ts'], options: { module: 'esnext', moduleResolution: 'bundler' } },
};
const built = {};

// app.ts compiled in a folder of its own; the path of the file tsc wrote for the case.
function compileApp(key) {
  const name = TS_CASES[key].build;
  if (!built[name]) {
    const { sources, options } = BUILDS[name];
    const dir = folder(`ts-${name}`);
    for (const source of sources) fs.copyFileSync(path.join(__dirname, 'app.ts'), path.join(dir, source));
    tsc(dir, { ...options, outDir: dir, noUnusedLocals: true }, sources);
    built[name] = dir;
  }
  return path.join(built[name], TS_CASES[key].output);
}

test('a TypeScript application, compiled and run', async (t) => {
  for (const key of Object.keys(TS_CASES)) {
    await t.test(TS_CASES[key].name, () => {
      let program = compileApp(key);
      if (key === 'bundler') {
        const bundled = path.join(path.dirname(program), 'bundle.mjs');
        esbuild.buildSync({ entryPoints: [program], bundle: true, platform: 'node', format: 'esm',
          packages: 'external', outfile: bundled, logLevel: 'silent' });
        program = bundled;
      }
      runApp(program);
    });
  }
});

test('a bundled application with the packages external', async (t) => {
  const bundlerOutput = compileApp('bundler');
  const dir = folder('bundled');
  const cases = [
    { name: 'esbuild, CommonJS output', build: async (out) => esbuild.build({
      entryPoints: [bundlerOutput], bundle: true, platform: 'node', format: 'cjs',
      external: PACKAGES, outfile: out, logLevel: 'silent' }), file: 'esbuild.cjs' },
    { name: 'webpack, CommonJS output', build: (out) => webpackBuild({
      entry: bundlerOutput, externals: PACKAGES, externalsType: 'commonjs',
      output: { path: path.dirname(out), filename: path.basename(out) } }), file: 'webpack.cjs' },
    { name: 'webpack, ES module output', build: (out) => webpackBuild({
      entry: bundlerOutput, externals: PACKAGES, externalsType: 'module', experiments: { outputModule: true },
      output: { path: path.dirname(out), filename: path.basename(out), module: true,
        library: { type: 'module' } } }), file: 'webpack.mjs' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const out = path.join(dir, c.file);
      await c.build(out);
      runApp(out);
    });
  }
});

test('bundled in by mistake: the errors name what was looked for and say to mark the packages external', async (t) => {
  const dir = folder('misbundled');
  const addonEntry = path.join(dir, 'addon.js');
  fs.writeFileSync(addonEntry, "require('lunvery');\n");
  const clientEntry = path.join(dir, 'client.js');
  fs.writeFileSync(clientEntry, [
    "const { Vocrin } = require('vocrin');",
    '(async () => {',
    '  try { for await (const e of new Vocrin()) void e; } catch (e) { console.log(e.message); }',
    '})();',
  ].join('\n'));
  const cases = [
    { name: 'esbuild, an addon bundled', entry: addonEntry,
      build: (entry, out) => esbuild.build({ entryPoints: [entry], bundle: true, platform: 'node', outfile: out,
        logLevel: 'silent' }),
      stderr: (out) => [`lunvery: no native module: looked for ${path.join(path.dirname(out), 'build', 'Release', 'lunvery.node')} and ` +
        `${path.join(path.dirname(out), 'prebuilds', `linux-${process.arch}`, 'lunvery.node')}`,
      'mark lunvery as external when bundling'] },
    { name: 'webpack, an addon bundled', entry: addonEntry,
      build: (entry, out) => webpackBuild({ entry, output: { path: path.dirname(out), filename: path.basename(out) } }),
      stderr: () => ['lunvery: no native module: looked for ', 'mark lunvery as external when bundling'] },
    { name: 'esbuild, the vocrin client bundled', entry: clientEntry,
      build: (entry, out) => esbuild.build({ entryPoints: [entry], bundle: true, platform: 'node', outfile: out,
        logLevel: 'silent' }),
      stdout: (out) => [`the program this package carries for linux-${process.arch} is not at ` +
        `${path.join(path.dirname(out), 'prebuilds', `linux-${process.arch}`, 'vocrin')}`,
      'spawn vocrin ENOENT', 'mark the vocrin package as external'] },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const out = path.join(dir, `${c.name.replace(/\W+/g, '-')}.js`);
      await c.build(c.entry, out);
      // No vocrin on PATH either.
      const result = node([out], { env: { ...headless, PATH: '/nonexistent' } });
      for (const [stream, expected] of [['stdout', c.stdout], ['stderr', c.stderr]]) {
        for (const text of expected ? expected(out) : []) assert.ok(result[stream].includes(text), `${text}\n${result.dump}`);
      }
    });
  }
});

test("a desktop application's archive: the client runs its program from app.asar.unpacked", async () => {
  // The layout application packagers make: the app in app.asar (one file),
  // native files unpacked beside it. No runtime reads the archive here, so
  // the client's file is compiled as if it were loaded from inside it.
  const resources = folder('asar/resources');
  fs.writeFileSync(path.join(resources, 'app.asar'), 'an archive, not a folder');
  const packed = path.join(resources, 'app.asar', 'node_modules', 'vocrin');
  const unpacked = path.join(resources, 'app.asar.unpacked', 'node_modules', 'vocrin');
  const program = path.join('prebuilds', `linux-${process.arch}`, 'vocrin');
  fs.mkdirSync(path.dirname(path.join(unpacked, program)), { recursive: true });
  fs.copyFileSync(path.join(HOST, 'node_modules', 'vocrin', program), path.join(unpacked, program));
  fs.chmodSync(path.join(unpacked, program), 0o755);

  const filename = path.join(packed, 'index.js');
  const client = new Module(filename, module);
  client.filename = filename;
  client.paths = Module._nodeModulePaths(packed);
  client._compile(fs.readFileSync(path.join(HOST, 'node_modules', 'vocrin', 'index.js'), 'utf8'), filename);
  const { Vocrin } = client.exports;

  const vocrin = new Vocrin({ speaker: 'desktop', onDiagnostic: () => {} });
  assert.equal(vocrin.path, path.join(unpacked, program));
  const finals = [];
  const reading = (async () => {
    for await (const event of vocrin) if (event.kind === 'final') finals.push(event.text);
  })();
  await vocrin.write(fs.readFileSync(GOFORWARD));
  vocrin.end();
  await reading;
  assert.deepEqual(finals, ['go forward ten meters']);
});

test("each package's README example runs as pasted into an .mjs file", async (t) => {
  const dir = folder('readme');
  fs.copyFileSync(GOFORWARD, path.join(dir, 'speech.raw'));
  const expected = {
    pindrel: (r) => assert.match(r.stderr, /cannot connect to the D-Bus session bus at /),
    lunvery: (r) => assert.match(r.stdout, /unknown/),
    corvatch: () => {},
    vocrin: (r) => assert.match(r.stdout, /^go forward ten meters$/m),
  };
  for (const name of PACKAGES) {
    await t.test(name, () => {
      const readme = fs.readFileSync(path.join(HOST, 'node_modules', name, 'README.md'), 'utf8');
      const example = /```js\n([\s\S]*?)```/.exec(readme);
      assert.ok(example, `${name}'s README has a js example`);
      fs.writeFileSync(path.join(dir, `${name}.mjs`), example[1]);
      const result = node([`${name}.mjs`, 'speech.raw'], { cwd: dir });
      assert.equal(result.status, 0, result.dump);
      expected[name](result);
    });
  }
});

// The front page's examples, as a stranger pastes them into the folder where
// the tarballs were installed: the notification one waits for a real click
// through the private bus, the speech one transcribes the recording.
test("the front page's examples run as pasted", async (t) => {
  const dir = folder('front-page');
  const readme = fs.readFileSync(path.join(__dirname, '..', '..', 'README.md'), 'utf8');
  const start = readme.slice(readme.indexOf('## Start from the tarballs'), readme.indexOf('## Start from source'));
  const [notify, speech] = [...start.matchAll(/```js\n([\s\S]*?)```/g)].map((m) => m[1]);
  assert.ok(notify && speech, 'the front page has the two examples');
  fs.writeFileSync(path.join(dir, 'notify.mjs'), notify);
  fs.writeFileSync(path.join(dir, 'speech.mjs'), speech);

  await t.test('the notification waits for its click', async () => {
    const bus = await testbed.startBus();
    t.after(() => testbed.stopAll());
    const server = await testbed.startServer(bus.address, { capabilities: ['actions', 'body'] });
    const { spawn } = require('node:child_process');
    const host = spawn(process.execPath, ['notify.mjs'], {
      cwd: dir, env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus.address }, stdio: ['ignore', 'pipe', 'pipe'],
    });
    let out = '';
    host.stdout.on('data', (d) => { out += d; });
    host.stderr.on('data', (d) => { out += d; });
    const exited = new Promise((resolve) => host.on('exit', (status) => resolve(status)));
    const call = await server.waitForCall((c) => c.method === 'Notify' && c.args.summary === 'Hello');
    // A click a while after the post: the host must still be there to take it.
    await new Promise((resolve) => setTimeout(resolve, 1500));
    await server.send({ cmd: 'action', id: call.id, key: 'default' });
    assert.equal(await exited, 0, out);
    assert.match(out, /\{ id: 'hello', action: 'default' \}/);
  });

  // Where it cannot notify, the newcomer is told why on standard error, and
  // the status says it did not post.
  await t.test('the notification example says why it cannot notify', async (tt) => {
    const cases = [
      { name: 'no session bus', address: async () => NO_BUS,
        stderr: /^notify\.mjs: cannot notify: cannot connect to the D-Bus session bus at /m },
      { name: 'a bus without a notification server', address: async () => (await testbed.startBus()).address,
        stderr: /^notify\.mjs: cannot notify: the permission is 'denied', not 'authorized'$/m },
    ];
    tt.after(() => testbed.stopAll());
    for (const c of cases) {
      await tt.test(c.name, async () => {
        const env = { ...process.env, DBUS_SESSION_BUS_ADDRESS: await c.address() };
        const result = node(['notify.mjs'], { cwd: dir, env, timeout: 30000 });
        assert.equal(result.status, 1, result.dump);
        assert.match(result.stderr, c.stderr, result.dump);
        assert.equal(result.stdout, '', result.dump);
      });
    }
  });

  await t.test('the speech example prints the final', () => {
    const result = node(['speech.mjs'], { cwd: dir });
    assert.equal(result.status, 0, result.dump);
    assert.match(result.stdout, /^go forward ten meters$/m);
  });
});
