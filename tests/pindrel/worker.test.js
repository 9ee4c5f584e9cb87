'use strict';
// A worker that calls into an addon and ends (worker.terminate() or
// process.exit() inside it) while the notification server has not answered
// yet. Node frees what the worker's calls left with it; the answer that
// arrives afterwards must be dropped, and the host must live on: its main
// thread's own calls and responses keep working.
const { describe, test, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const path = require('node:path');
const readline = require('node:readline');
const { testbed, sleep } = require('./harness');

const root = path.resolve(__dirname, '..', '..');
const PINDREL = path.resolve(process.env.PINDREL_ADDON || path.join(root, 'native/Pindrel/build/Release/pindrel.node'));
const LUNVERY = path.resolve(process.env.LUNVERY_ADDON || path.join(root, 'native/Lunvery/build/Release/lunvery.node'));

after(() => testbed.stopAll());

// The host runs `work` in a worker (with `addon` and `say` in scope); when
// `end` is 'terminate', the worker says 'open' once its call is made and the
// host ends it. On the line "check" the host's main thread loads pindrel,
// sets a response handler, asks for the status and posts once.
function startHost(addonFile, work, end, env) {
  const workerCode = `
    const { parentPort } = require('node:worker_threads');
    const addon = require(${JSON.stringify(addonFile)});
    const say = (v) => parentPort.postMessage(v);
    (async () => {
      ${work}
      ${end === 'terminate' ? "say('open');" : 'process.exit(0);'}
    })();
  `;
  const script = `
    const { Worker } = require('node:worker_threads');
    const readline = require('node:readline');
    const say = (v) => process.stdout.write(JSON.stringify(v) + '\\n');
    const worker = new Worker(${JSON.stringify(workerCode)}, { eval: true });
    worker.on('message', (v) => { say({ worker: v }); if (v === 'open') worker.terminate(); });
    worker.on('error', (e) => say({ workerError: String(e) }));
    worker.on('exit', (code) => say({ workerExit: code }));
    readline.createInterface({ input: process.stdin }).on('line', async (line) => {
      if (line !== 'check') return;
      const pindrel = require(${JSON.stringify(PINDREL)});
      pindrel.setResponseHandler((id, action) => say({ response: [id, action] }));
      const status = await pindrel.getAuthorizationStatus();
      say({ main: { status, shown: await pindrel.showNotification({ id: 'after', title: 'T' }) } });
    });
    process.stdin.on('end', () => process.exit(0));
  `;
  const child = spawn(process.execPath, ['-e', script], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  const records = [];
  const waiters = new Set();
  let ended = null;
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => {
    ended = { code, signal };
    for (const wake of waiters) wake();
    resolve(ended);
  }));
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    records.push(JSON.parse(line));
    for (const wake of waiters) wake();
  });
  return {
    records,
    exited,
    end() { child.stdin.end(); },
    send(line) { child.stdin.write(line + '\n'); },
    next(match, what, timeoutMs = 15000) {
      return new Promise((resolve, reject) => {
        const check = () => {
          const found = records.find(match);
          const fail = (why) => { waiters.delete(check); clearTimeout(timer); reject(new Error(`${why}; records ${JSON.stringify(records)}`)); };
          if (found) { waiters.delete(check); clearTimeout(timer); resolve(found); } else if (ended) {
            fail(`host ended (${ended.code ?? ended.signal}) before ${what}`);
          }
        };
        const timer = setTimeout(() => { waiters.delete(check); reject(new Error(`no ${what}; records ${JSON.stringify(records)}`)); }, timeoutMs);
        waiters.add(check);
        check();
      });
    },
    kill() { if (!ended) child.kill('SIGKILL'); },
  };
}

// How long the server holds back its answer: far longer than a worker takes
// to end, so the answer arrives after its environment is gone.
const DELAY_MS = 1500;

const CALLS = [
  { name: 'showNotification', addon: PINDREL, delayed: 'Notify',
    work: "addon.showNotification({ id: 'w', title: 'T', body: 'B' });" },
  { name: 'getAuthorizationStatus', addon: PINDREL, delayed: 'GetCapabilities',
    work: 'addon.getAuthorizationStatus();' },
  // The worker has seen its promise settle and handed over its handler: the
  // response comes later, from the server, while no worker is left.
  { name: 'a response to a handler the worker set', addon: PINDREL, respond: true,
    work: "addon.setResponseHandler(() => say('response')); await addon.showNotification({ id: 'w', title: 'T' });" },
  // getLunvery() gives up after its own bound; the answer comes after that.
  { name: 'getLunvery', addon: LUNVERY, delayed: 'GetCapabilities', delayMs: 4000,
    work: "say({ snapshot: addon.getLunvery() });" },
];

describe('a worker ended while the server still owes it an answer', () => {
  for (const call of CALLS) {
    for (const end of ['terminate', 'process.exit']) {
      test(`${call.name}, ${end}`, { timeout: 60000 }, async () => {
        const bus = await testbed.startBus();
        const server = await testbed.startServer(bus.address, { capabilities: ['actions', 'body'] });
        const delayMs = call.delayMs ?? DELAY_MS;
        if (call.delayed) await server.send({ cmd: 'delay', method: call.delayed, ms: delayMs });
        const host = startHost(call.addon, call.work, end === 'terminate' ? 'terminate' : 'exit',
          testbed.env(bus.address));
        try {
          if (call.respond) {
            const notify = await server.waitForCall((c) => c.method === 'Notify');
            await host.next((r) => 'workerExit' in r, 'worker end');
            await server.send({ cmd: 'action', id: notify.id, key: 'default' });
            await sleep(500);
          } else {
            await server.waitForCall((c) => c.method === call.delayed);
            await host.next((r) => 'workerExit' in r, 'worker end');
            // The answer goes out while no worker is left to take it.
            await sleep(delayMs + 500);
            await server.send({ cmd: 'delay', method: call.delayed, ms: 0 });
          }
          assert.equal(host.records.find((r) => r.worker === 'response'), undefined);

          const before = server.calls.length;
          host.send('check');
          const { main } = await host.next((r) => r.main, 'main-thread calls');
          assert.deepEqual(main, { status: 'authorized', shown: true });
          const notify = await server.waitForCall((c) => c.method === 'Notify' && server.calls.indexOf(c) >= before);
          await server.send({ cmd: 'action', id: notify.id, key: 'default' });
          await host.next((r) => r.response && r.response[0] === 'after', 'main-thread response');
          // A response whose handler went with its worker waits for the next
          // handler, and comes first.
          const responses = host.records.filter((r) => r.response).map((r) => r.response);
          assert.deepEqual(responses, call.respond ? [['w', 'default'], ['after', 'default']] : [['after', 'default']]);

          host.end();
          assert.deepEqual(await host.exited, { code: 0, signal: null });
        } finally {
          host.kill();
        }
        await bus.stop();
      });
    }
  }
});
