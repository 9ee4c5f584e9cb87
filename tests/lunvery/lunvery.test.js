// getLunvery() in real Node processes against a private session bus with the
// scripted notification server. Each case runs the addon in a child process,
// since a process keeps its one connection to the bus it first reached.
'use strict';

const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const path = require('node:path');
const readline = require('node:readline');

const testbed = require('../testbed/testbed.js');

const ADDON = process.env.LUNVERY_ADDON || path.join(__dirname, '..', '..', 'packages', 'lunvery');
const TIMEOUT_TEXT = 'timeout waiting for UNUserNotificationCenter';

after(() => testbed.stopAll());

// Runs `body` in a child node with the addon loaded as `lunvery` and `say`
// printing a JSON line. Resolves with the lines, the exit code and signal.
function runChild(body, env, { onLine } = {}) {
  const script = `
    const lunvery = require(${JSON.stringify(ADDON)});
    const say = (v) => process.stdout.write(JSON.stringify(v) + '\\n');
    const readline = require('node:readline');
    const input = readline.createInterface({ input: process.stdin });
    const nextLine = () => new Promise((resolve) => input.once('line', resolve));
    (async () => { ${body} })().finally(() => input.close());
  `;
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, ['-e', script], { env, stdio: ['pipe', 'pipe', 'pipe'] });
    const lines = [];
    let stderr = '';
    child.stderr.on('data', (d) => { stderr += d; });
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
      const value = JSON.parse(line);
      lines.push(value);
      if (onLine) onLine(value, child);
    });
    const timer = setTimeout(() => { child.kill('SIGKILL'); reject(new Error(`child timed out; ${stderr}`)); }, 20000);
    child.on('error', reject);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      resolve({ lines, code, signal, stderr });
    });
  });
}

async function snapshot(env, args = '') {
  const { lines, code, stderr } = await runChild(`say(lunvery.getLunvery(${args}));`, env);
  assert.equal(code, 0, stderr);
  return lines[0];
}

test('a server on the bus: authorized, with the alert style its capabilities give', { timeout: 30000 }, async () => {
  const bus = await testbed.startBus();
  const server = await testbed.startServer(bus.address);
  const env = testbed.env(bus.address);
  const cases = [
    { caps: ['actions', 'body'], expected: { status: 'authorized', alertStyle: 'banner', error: null } },
    { caps: ['actions', 'persistence'], expected: { status: 'authorized', alertStyle: 'alert', error: null } },
  ];
  for (const { caps, expected } of cases) {
    await server.send({ cmd: 'capabilities', value: caps });
    assert.deepEqual(await snapshot(env), expected, caps.join(','));
  }

  // Arguments change nothing; the properties come in their order.
  const { lines } = await runChild(`
    say(Object.keys(lunvery));
    const d = Object.getOwnPropertyDescriptor(lunvery, 'getLunvery');
    say({ enumerable: d.enumerable, writable: d.writable, type: typeof d.value });
    const plain = lunvery.getLunvery();
    const withArgs = lunvery.getLunvery(1, 'two', { three: 3 }, () => {}, null);
    say(Object.keys(plain));
    say([plain, withArgs]);
  `, env);
  assert.deepEqual(lines[0], ['getLunvery']);
  assert.deepEqual(lines[1], { enumerable: true, writable: true, type: 'function' });
  assert.deepEqual(lines[2], ['status', 'alertStyle', 'error']);
  assert.deepEqual(lines[3][0], lines[3][1]);
  await server.stop();
  await bus.stop();
});

test('a server that answers with an error is denied', { timeout: 30000 }, async () => {
  const bus = await testbed.startBus();
  const server = await testbed.startServer(bus.address);
  await server.send({ cmd: 'fail', method: 'GetCapabilities', name: 'org.example.Error.Broken' });
  assert.deepEqual(await snapshot(testbed.env(bus.address)), { status: 'denied', alertStyle: 'none', error: null });
  await server.stop();
  await bus.stop();
});

test('no server on the bus: denied, no alerts', { timeout: 30000 }, async () => {
  const bus = await testbed.startBus();
  assert.deepEqual(await snapshot(testbed.env(bus.address)), { status: 'denied', alertStyle: 'none', error: null });
  await bus.stop();
});

test('no bus at all: returns at once with the exception text', { timeout: 30000 }, async () => {
  const address = testbed.noBusAddress();
  const { lines, code } = await runChild(`
    const start = process.hrtime.bigint();
    const reply = lunvery.getLunvery();
    say({ reply, ms: Number(process.hrtime.bigint() - start) / 1e6 });
  `, testbed.env(address));
  assert.equal(code, 0);
  const { reply, ms } = lines[0];
  assert.deepEqual(Object.keys(reply), ['status', 'alertStyle', 'error']);
  assert.equal(reply.status, 'unknown');
  assert.equal(reply.alertStyle, 'unknown');
  // The address tried and where it came from.
  assert.equal(reply.error, 'UNUserNotificationCenterUnavailable: cannot connect to the D-Bus session bus at ' +
    `${address} (from DBUS_SESSION_BUS_ADDRESS): No such file or directory`);
  // Well below the 3-second wait: it did not wait.
  assert.ok(ms < 2500, `took ${ms} ms`);
});

test('a server slower than 3 s: time-out, then a fresh call, and the late answer harms nothing',
  { timeout: 40000 }, async () => {
    const bus = await testbed.startBus();
    const server = await testbed.startServer(bus.address);
    await server.send({ cmd: 'delay', method: 'GetCapabilities', ms: 5000 });
    const { lines, code, signal, stderr } = await runChild(`
      const timed = (f) => { const s = process.hrtime.bigint(); const r = f(); return { r, ms: Number(process.hrtime.bigint() - s) / 1e6 }; };
      const first = timed(() => lunvery.getLunvery());
      say({ step: 'first', ...first });
      await nextLine();                      // the server answers at once from now on
      say({ step: 'second', ...timed(() => lunvery.getLunvery()) });
      await new Promise((r) => setTimeout(r, Math.max(0, 5600 - first.ms)));  // the late answer lands
      say({ step: 'third', ...timed(() => lunvery.getLunvery()) });
    `, testbed.env(bus.address), {
      onLine: async (value, child) => {
        if (value.step !== 'first') return;
        await server.send({ cmd: 'delay', method: 'GetCapabilities', ms: 0 });
        child.stdin.write('go\n');
      },
    });
    assert.equal(code, 0, stderr);
    assert.equal(signal, null);
    const [first, second, third] = lines;
    assert.deepEqual(first.r, { status: 'unknown', alertStyle: 'unknown', error: TIMEOUT_TEXT });
    assert.ok(first.ms >= 2900 && first.ms < 4900, `first call took ${first.ms} ms`);
    assert.deepEqual(second.r, { status: 'authorized', alertStyle: 'banner', error: null });
    assert.deepEqual(third.r, { status: 'authorized', alertStyle: 'banner', error: null });
    await server.stop();
    await bus.stop();
  });

test('the host ends without an abort: exit(), an uncaught exception, a normal end', { timeout: 40000 }, async () => {
  const bus = await testbed.startBus();
  const server = await testbed.startServer(bus.address);
  const env = testbed.env(bus.address);
  const cases = [
    { name: 'normal end', body: 'lunvery.getLunvery();', code: 0 },
    { name: 'process.exit()', body: 'lunvery.getLunvery(); process.exit(0);', code: 0 },
    { name: 'process.exit(3)', body: 'lunvery.getLunvery(); process.exit(3);', code: 3 },
    { name: 'uncaught exception', body: 'lunvery.getLunvery(); setImmediate(() => { throw new Error("boom"); });', code: 1 },
    { name: 'no bus, then exit', body: 'lunvery.getLunvery(); process.exit(0);', code: 0,
      env: testbed.env(testbed.noBusAddress()) },
  ];
  for (const c of cases) {
    const { code, signal, stderr } = await runChild(c.body, c.env || env);
    assert.equal(signal, null, `${c.name}: ${stderr}`);
    assert.equal(code, c.code, `${c.name}: ${stderr}`);
  }
  // Exiting while the centre still waits for the server's answer.
  await server.send({ cmd: 'delay', method: 'GetCapabilities', ms: 5000 });
  const { code, signal, lines } = await runChild(
    'say(lunvery.getLunvery()); setImmediate(() => { throw new Error("late"); });', env);
  assert.equal(lines[0].error, TIMEOUT_TEXT);
  assert.equal(signal, null);
  assert.equal(code, 1);
  await server.stop();
  await bus.stop();
});
