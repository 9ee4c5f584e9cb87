'use strict';
// What the vocrin client (packages/vocrin/index.js) tells its host when the
// program cannot run, and what reaches the host of vocrin's own diagnostics,
// with the real program.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const Module = require('node:module');
const os = require('node:os');
const path = require('node:path');

const VOCRIN = process.env.VOCRIN;
const CLIENT = path.join(__dirname, '..', '..', 'packages', 'vocrin', 'index.js');
const GOFORWARD = '/usr/share/pocketsphinx/test/data/goforward.raw';
const { Vocrin, VocrinError } = require(CLIENT);

function folder(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vocrin-client-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// A copy of the program, its ELF header saying another processor: the
// kernel refuses it as it refuses a real program of that processor.
function foreignCopy(file) {
  const elf = fs.readFileSync(VOCRIN);
  const other = process.arch === 'arm64' ? { machine: 62, name: 'x64' } : { machine: 183, name: 'arm64' };
  elf.writeUInt16LE(other.machine, 18);
  fs.writeFileSync(file, elf, { mode: 0o755 });
  return other.name;
}

// Runs the client to its end: the events and what ended the iteration.
async function runToEnd(vocrin, input = Buffer.alloc(0)) {
  const events = [];
  const ended = (async () => { for await (const event of vocrin) events.push(event); })().then(() => null, (e) => e);
  await vocrin.write(input);
  vocrin.end();
  return { events, error: await ended };
}

test('a program this machine cannot run is told apart from the statuses vocrin exits with', async (t) => {
  const dir = folder(t);
  const foreign = path.join(dir, 'vocrin-foreign');
  const foreignArch = foreignCopy(foreign);
  const notExecutable = path.join(dir, 'vocrin-not-executable');
  fs.copyFileSync(VOCRIN, notExecutable);
  fs.chmodSync(notExecutable, 0o644);
  const onPath = path.join(dir, 'bin');
  fs.mkdirSync(onPath);
  foreignCopy(path.join(onPath, 'vocrin'));

  const cases = [
    {
      name: 'built for another processor',
      options: { path: foreign },
      code: 'ENOEXEC', status: null,
      message: `cannot start vocrin at ${foreign}: this program cannot be run here: it is built for ` +
        `${foreignArch}, and this machine is ${process.arch}`,
    },
    {
      name: 'built for another processor, found on PATH',
      options: { path: 'vocrin', env: { ...process.env, PATH: onPath } },
      code: 'ENOEXEC', status: null,
      message: 'cannot start vocrin at vocrin: this program cannot be run here: it is built for ' +
        `${foreignArch}, and this machine is ${process.arch}`,
    },
    {
      name: 'not executable',
      options: { path: notExecutable },
      code: 'EACCES', status: null,
      message: `cannot start vocrin at ${notExecutable}: this program cannot be run here: it is not executable ` +
        '(install the package again, or chmod +x it)',
    },
    {
      name: "vocrin's own status 2",
      options: { path: VOCRIN, locale: 'fr_FR' },
      code: null, status: 2,
      message: 'the locale or the audio format cannot be set up (vocrin exit status 2): locale fr_FR not supported',
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const { error } = await runToEnd(new Vocrin({ ...c.options, onDiagnostic: () => {} }));
      assert.ok(error instanceof VocrinError, String(error));
      assert.deepEqual({ code: error.code, status: error.status, message: error.message },
        { code: c.code, status: c.status, message: c.message });
    });
  }
});

test('inside an app.asar archive with no unpacked program, the error says to unpack it (asarUnpack)', async (t) => {
  // The client as a packager leaves it: its file inside app.asar (one file,
  // not a folder), and nothing unpacked beside it.
  const resources = folder(t);
  fs.writeFileSync(path.join(resources, 'app.asar'), 'an archive, not a folder');
  const packed = path.join(resources, 'app.asar', 'node_modules', 'vocrin');
  const filename = path.join(packed, 'index.js');
  const client = new Module(filename, module);
  client.filename = filename;
  client.paths = Module._nodeModulePaths(packed);
  client._compile(fs.readFileSync(CLIENT, 'utf8'), filename);

  const { error } = await runToEnd(new client.exports.Vocrin({ env: { PATH: path.join(resources, 'none') } }));
  const unpacked = path.join(resources, 'app.asar.unpacked', 'node_modules', 'vocrin', 'prebuilds',
    `${process.platform}-${process.arch}`, 'vocrin');
  assert.equal(error.code, 'ENOENT');
  assert.ok(error.message.startsWith(`cannot start vocrin: the program this package carries for ${process.platform}-` +
    `${process.arch} is not at ${unpacked}, and starting vocrin from PATH failed: spawn vocrin ENOENT. `), error.message);
  assert.match(error.message, /"asarUnpack": \["\*\*\/node_modules\/vocrin\/prebuilds\/\*\*"\]/);
  assert.doesNotMatch(error.message, /external/);
});

test("a rate option vocrin cannot read: the audio is read at its rate, and the host's diagnostics say so", async (t) => {
  for (const rate of ['44.1k', '16000Hz', '']) {
    await t.test(JSON.stringify(rate), async () => {
      const diagnostics = [];
      const vocrin = new Vocrin({ path: VOCRIN, rate, onDiagnostic: (line) => diagnostics.push(line) });
      const { events, error } = await runToEnd(vocrin, fs.readFileSync(GOFORWARD));
      assert.equal(error, null);
      assert.deepEqual(diagnostics,
        [`[vocrin] --rate ${JSON.stringify(rate)} is not a number; reading the audio as 16000 Hz`]);
      assert.deepEqual(events.filter((e) => e.kind === 'final').map((e) => e.text), ['go forward ten meters']);
    });
  }
});
