// Each addon loaded only inside a worker thread that then ends: Node closes
// the module when the worker's environment goes away, while the addon's bus
// thread or signal handler may still point into it. The host must live on
// through the next bus event or quit request (or end by the signal itself),
// never crash.
'use strict';

const { describe, test, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

const testbed = require('./testbed.js');

const root = path.resolve(__dirname, '..', '..');
const ADDONS = {
  pindrel: process.env.PINDREL_ADDON || path.join(root, 'packages/pindrel/build/Release/pindrel.node'),
  lunvery: process.env.LUNVERY_ADDON || path.join(root, 'packages/lunvery/build/Release/lunvery.node'),
  corvatch: process.env.CORVATCH_ADDON || path.join(root, 'packages/corvatch/build/Release/corvatch.node'),
};
const SENDSIG = process.env.CORVATCH_SENDSIG;

after(() => testbed.stopAll());

// A host whose main thread never loads the addon: a worker runs `work` (the
// body of an async function with `addon` and `say` in scope), then ends. The
// host reports the worker's messages and its end, and lives until its
// standard input ends. `listen` adds a main-thread SIGTERM listener.
function startHost(addon, work, env, { listen = false } = {}) {
  const script = `
    const { Worker } = require('node:worker_threads');
    const say = (v) => process.stdout.write(JSON.stringify(v) + '\\n');
    ${listen ? "process.on('SIGTERM', () => say({ listener: 'SIGTERM' }));" : ''}
    const worker = new Worker(${JSON.stringify(`
      const { parentPort } = require('node:worker_threads');
      const addon = require(${JSON.stringify(addon)});
      const say = (v) => parentPort.postMessage(v);
      (async () => { ${work} })().then(() => process.exit(0));
    `)}, { eval: true });
    worker.on('message', (v) => say({ worker: v }));
    worker.on('error', (e) => say({ workerError: String(e) }));
    worker.on('exit', (code) => say({ workerExit: code }));
    process.stdin.on('data', () => {});
    process.stdin.on('end', () => process.exit(0));
  `;
  const child = spawn(process.execPath, ['-e', script], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  const records = [];
  const waiters = new Set();
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => {
    for (const w of waiters) w();
    resolve({ code, signal });
  }));
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    records.push(JSON.parse(line));
    for (const w of waiters) w();
  });
  let ended = false;
  child.on('exit', () => { ended = true; });
  return {
    child,
    records,
    exited,
    next(match, what) {
      return new Promise((resolve, reject) => {
        const check = () => {
          const found = records.find(match);
          if (found) { waiters.delete(check); clearTimeout(timer); resolve(found); } else if (ended) {
            waiters.delete(check); clearTimeout(timer);
            reject(new Error(`host ended before ${what}; records ${JSON.stringify(records)}`));
          }
        };
        const timer = setTimeout(() => { waiters.delete(check); reject(new Error(`no ${what}; records ${JSON.stringify(records)}`)); }, 15000);
        waiters.add(check);
        check();
      });
    },
    kill() { if (!ended) child.kill('SIGKILL'); },
  };
}

// Time for a thread of the host to wake on what was just sent. A slow
// machine can only make the check weaker, never fail it.
const settle = () => new Promise((resolve) => setTimeout(resolve, 500));

// The server and the bus go away (the addon's bus thread wakes once more),
// then the host is asked to end: it must end normally, not by a crash.
async function livesThroughBusEnd(host, server, bus) {
  await server.stop();
  await bus.stop();
  await settle();
  host.child.stdin.end();
  assert.deepEqual(await host.exited, { code: 0, signal: null });
}

describe('an addon loaded only in a worker that has ended', () => {
  test('pindrel: a response and the bus going away later', { timeout: 60000 }, async () => {
    const bus = await testbed.startBus();
    const server = await testbed.startServer(bus.address, { capabilities: ['actions', 'body'] });
    const host = startHost(ADDONS.pindrel, `
      say({ shown: await addon.showNotification({ id: 'n1', title: 'T', body: 'B', actionTitle: 'Go' }) });
    `, testbed.env(bus.address));
    try {
      await host.next((r) => r.worker && 'shown' in r.worker, 'notification');
      await host.next((r) => 'workerExit' in r, 'worker end');
      const notify = await server.waitForCall((c) => c.method === 'Notify');
      await server.send({ cmd: 'action', id: notify.id, key: 'default' });
      await settle();
      await server.send({ cmd: 'close', id: notify.id, reason: 2 });
      await settle();
      await livesThroughBusEnd(host, server, bus);
    } finally {
      host.kill();
    }
  });

  test('lunvery: the bus going away later', { timeout: 60000 }, async () => {
    const bus = await testbed.startBus();
    const server = await testbed.startServer(bus.address);
    const host = startHost(ADDONS.lunvery, `say({ snapshot: addon.getLunvery() });`,
      testbed.env(bus.address));
    try {
      const { worker } = await host.next((r) => r.worker && r.worker.snapshot, 'snapshot');
      assert.equal(worker.snapshot.status, 'authorized');
      await host.next((r) => 'workerExit' in r, 'worker end');
      await livesThroughBusEnd(host, server, bus);
    } finally {
      host.kill();
    }
  });

  describe('corvatch: a quit request later', { skip: !SENDSIG && 'CORVATCH_SENDSIG not set' }, () => {
    let tmp;
    const sender = () => {
      tmp ??= fs.mkdtempSync(path.join(os.tmpdir(), 'unload-'));
      const file = path.join(tmp, 'org.example.Listed');
      if (!fs.existsSync(file)) fs.copyFileSync(SENDSIG, file);
      fs.chmodSync(file, 0o755);
      return file;
    };
    after(() => tmp && fs.rmSync(tmp, { recursive: true, force: true }));

    // A worker cannot take quit requests (they are dispatched on the main
    // thread), so it is told no; what the host had before stays in force.
    for (const listen of [true, false]) {
      test(listen ? 'with a host listener: the listener gets it' : 'without: the host ends by SIGTERM',
        { timeout: 30000 }, async () => {
          const host = startHost(ADDONS.corvatch, `
            say({ installed: addon.interceptQuitEvents(['org.example.Listed'], () => say({ report: true })) });
          `, process.env, { listen });
          try {
            const { worker } = await host.next((r) => r.worker && 'installed' in r.worker, 'install');
            assert.equal(worker.installed, false);
            await host.next((r) => 'workerExit' in r, 'worker end');
            const send = spawn(sender(), ['TERM', String(host.child.pid)], { stdio: 'inherit' });
            assert.equal(await new Promise((resolve) => send.on('exit', resolve)), 0);
            if (listen) {
              await host.next((r) => r.listener === 'SIGTERM', 'listener call');
              host.child.stdin.end();
              assert.deepEqual(await host.exited, { code: 0, signal: null });
            } else {
              assert.deepEqual(await host.exited, { code: null, signal: 'SIGTERM' });
            }
          } finally {
            host.kill();
          }
        });
    }
  });
});
