#!/usr/bin/env node
// Time of getLunvery() with a notification server on a private session bus.
//   node bench/speed/lunvery_latency.js [calls]     (default 2000; goal: median <= 2 ms)
// The addon is taken from LUNVERY_ADDON, else from packages/lunvery.
'use strict';

const path = require('node:path');
const testbed = require('../../tests/testbed/testbed.js');

const ADDON = process.env.LUNVERY_ADDON || path.join(__dirname, '..', '..', 'packages', 'lunvery');
const calls = Number(process.argv[2] || 2000);

function quantile(sorted, q) {
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
}

function timeCalls(lunvery, count) {
  const samples = [];
  for (let i = 0; i < count; i++) {
    const start = process.hrtime.bigint();
    const reply = lunvery.getLunvery();
    samples.push(Number(process.hrtime.bigint() - start) / 1e6);
    if (reply.error !== null) throw new Error(`call ${i}: ${reply.error}`);
  }
  return samples.sort((a, b) => a - b);
}

async function main() {
  const bus = await testbed.startBus();
  const server = await testbed.startServer(bus.address, { capabilities: ['actions', 'body', 'persistence'] });
  process.env.DBUS_SESSION_BUS_ADDRESS = bus.address;
  const lunvery = require(ADDON);
  try {
    const first = timeCalls(lunvery, 1)[0];
    timeCalls(lunvery, 50);  // warm-up
    const s = timeCalls(lunvery, calls);
    const fmt = (x) => x.toFixed(3);
    console.log(`getLunvery with a server on a private bus, ${calls} calls`);
    console.log(`  first call (connects): ${fmt(first)} ms`);
    console.log(`  median ${fmt(quantile(s, 0.5))} ms  p90 ${fmt(quantile(s, 0.9))} ms  ` +
                `p99 ${fmt(quantile(s, 0.99))} ms  max ${fmt(s[s.length - 1])} ms  (goal: median <= 2 ms)`);
  } finally {
    await server.stop();
    await bus.stop();
  }
}

main().catch((e) => { console.error(e); process.exitCode = 1; });
