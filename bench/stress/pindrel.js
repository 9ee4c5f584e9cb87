#!/usr/bin/env node
// pindrel under load: N notifications posted to the scripted server on a
// private bus, each answered with a click, a dismissal or its action button
// while the response handler is replaced every 100 responses (from inside
// the handler). Every response must reach exactly one handler, with the
// right action. Run it under the address sanitizer (bench/stress/run does) to
// see every record of the addon freed exactly once.
//   node bench/stress/pindrel.js [count] [--wave n]   (default 10000 in waves of 1000)
// The addon is PINDREL_ADDON, else packages/pindrel.
'use strict';
const path = require('node:path');
const testbed = require('../../tests/testbed/testbed.js');

const ADDON = path.resolve(process.env.PINDREL_ADDON || path.join(__dirname, '..', '..', 'packages', 'pindrel'));
const COUNT = Number(process.argv[2] || 10000);
const BATCH = 250;
const waveAt = process.argv.indexOf('--wave');
const WAVE = waveAt > 0 ? Number(process.argv[waveAt + 1]) : 1000;

async function main() {
  const t0 = Date.now();
  const bus = await testbed.startBus();
  const server = await testbed.startServer(bus.address, { capabilities: ['actions', 'body'] });
  process.env.DBUS_SESSION_BUS_ADDRESS = bus.address;
  const pindrel = require(ADDON);

  const expected = new Map();  // id -> action name
  const received = new Map();  // id -> [handler numbers]
  const perHandler = [];
  let total = 0;
  let wrong = 0;
  let onResponse = () => {};
  function install() {
    const n = perHandler.length;
    perHandler.push(0);
    pindrel.setResponseHandler((id, action) => {
      perHandler[n]++;
      total++;
      if (!received.has(id)) received.set(id, []);
      received.get(id).push(n);
      if (expected.get(id) !== action) wrong++;
      if (total % 100 === 0) install();
      onResponse();
    });
  }
  install();

  // Waves of WAVE notifications: each wave is posted (in batches), then the
  // user answers all of it while the next handler swaps happen. The centre
  // follows at most its 4096 most recent notifications, so a wave larger
  // than that loses the answers to the oldest ones (--wave 10000 shows it).
  let posted = 0;
  let postMs = 0, respondMs = 0;
  let waiter = null;
  onResponse = () => { if (waiter && total >= waiter.until) { const w = waiter; waiter = null; w.resolve(); } };
  for (let wave = 0; wave < COUNT; wave += WAVE) {
    const end = Math.min(COUNT, wave + WAVE);
    const tPost = Date.now();
    const before = server.calls.length;
    // The notification's title is its id, so the server's records can be
    // matched to ours.
    for (let at = wave; at < end; at += BATCH) {
      const batch = [];
      for (let i = at; i < Math.min(end, at + BATCH); i++) {
        const id = `n${i}`;
        const kind = i % 3;
        expected.set(id, ['default', 'dismiss', 'action'][kind]);
        batch.push(pindrel.showNotification({ id, title: id, body: `body ${i}`, ...(kind === 2 ? { actionTitle: 'Open' } : {}) }));
      }
      posted += (await Promise.all(batch)).filter((r) => r === true).length;
    }
    await server.waitForCall(() => server.calls.slice(before).filter((c) => c.method === 'Notify').length >= end - wave, 60000);
    const tRespond = Date.now();
    postMs += tRespond - tPost;

    const notifies = server.calls.slice(before).filter((c) => c.method === 'Notify');
    const commands = notifies.map((call) => {
      const kind = expected.get(call.args.summary);
      if (kind === 'dismiss') return { cmd: 'close', id: call.id, reason: 2 };
      return { cmd: 'action', id: call.id, key: kind === 'action' ? 'tolvane.action' : 'default' };
    });
    const answered = new Promise((resolve) => { waiter = { until: end, resolve }; onResponse(); });
    for (let at = 0; at < commands.length; at += BATCH)
      await Promise.all(commands.slice(at, at + BATCH).map((c) => server.send(c)));
    let timer;
    const timeout = new Promise((resolve) => { timer = setTimeout(resolve, 30000); });
    await Promise.race([answered, timeout]);
    clearTimeout(timer);
    respondMs += Date.now() - tRespond;
    if (total < end) break;  // answers were lost: no point in going on
  }
  // Anything more would be a response delivered twice.
  await pindrel.getAuthorizationStatus();
  await new Promise((resolve) => setTimeout(resolve, 300));

  let missing = 0, twice = 0;
  for (const id of expected.keys()) {
    const got = received.get(id) || [];
    if (got.length === 0) missing++;
    if (got.length > 1) twice++;
  }
  const figures = {
    notifications: COUNT, posted, responses: total, handlers: perHandler.length,
    missing, deliveredMoreThanOnce: twice, wrongAction: wrong,
    wave: WAVE, postSeconds: postMs / 1000, respondSeconds: respondMs / 1000, totalSeconds: (Date.now() - t0) / 1000,
  };
  console.log(JSON.stringify(figures));
  await server.stop();
  await bus.stop();
  const ok = posted === COUNT && total === COUNT && missing === 0 && twice === 0 && wrong === 0;
  process.exitCode = ok ? 0 : 1;
}

main().catch(async (e) => { console.error(e); process.exitCode = 1; await testbed.stopAll(); });
