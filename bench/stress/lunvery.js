#!/usr/bin/env node
// lunvery under load: N synchronous getLunvery() calls against the scripted
// server on a private bus, most answered at once, a few answered around and
// after the 3 s time-out (so late answers arrive while later calls wait).
// Every call must return a well-formed reply within its bound; run under the
// address sanitizer for memory errors and leaks.
//   node bench/stress/lunvery.js [calls] [late]     (default 1000 calls, 8 late)
// The addon is LUNVERY_ADDON, else packages/lunvery.
'use strict';
const path = require('node:path');
const testbed = require('../../tests/testbed/testbed.js');

const ADDON = path.resolve(process.env.LUNVERY_ADDON || path.join(__dirname, '..', '..', 'packages', 'lunvery'));
const CALLS = Number(process.argv[2] || 1000);
const LATE = Number(process.argv[3] || 8);
// Delays of the late answers: just before, at and after the deadline, and
// well after it.
const LATE_DELAYS = [2950, 2990, 3000, 3010, 3050, 3500, 4500, 6000];

async function main() {
  const bus = await testbed.startBus();
  const server = await testbed.startServer(bus.address, { capabilities: ['actions', 'body', 'persistence'] });
  process.env.DBUS_SESSION_BUS_ADDRESS = bus.address;
  const lunvery = require(ADDON);

  const every = Math.max(1, Math.floor(CALLS / Math.max(1, LATE)));
  let inTime = 0, timedOut = 0, otherErrors = 0, malformed = 0, slowest = 0, lateDone = 0;
  const t0 = Date.now();
  for (let i = 0; i < CALLS; i++) {
    const late = lateDone < LATE && i % every === every - 1;
    if (late) await server.send({ cmd: 'delay', method: 'GetCapabilities', ms: LATE_DELAYS[lateDone % LATE_DELAYS.length] });
    const start = process.hrtime.bigint();
    const reply = lunvery.getLunvery();
    const ms = Number(process.hrtime.bigint() - start) / 1e6;
    slowest = Math.max(slowest, ms);
    if (late) { await server.send({ cmd: 'delay', method: 'GetCapabilities', ms: 0 }); lateDone++; }
    const keys = Object.keys(reply).sort().join(',');
    if (keys !== 'alertStyle,error,status') { malformed++; continue; }
    if (reply.error === null) {
      if (reply.status === 'authorized' && reply.alertStyle === 'alert') inTime++; else malformed++;
    } else if (reply.error === 'timeout waiting for UNUserNotificationCenter') {
      timedOut++;
    } else {
      otherErrors++;
      if (otherErrors <= 3) console.error(`call ${i}: ${reply.error}`);
    }
  }
  const seconds = (Date.now() - t0) / 1000;
  // Late answers still on their way must find nothing to write into.
  await new Promise((resolve) => setTimeout(resolve, 3500));
  const after = lunvery.getLunvery();
  console.log(JSON.stringify({
    calls: CALLS, lateAnswers: lateDone, inTime, timedOut, otherErrors, malformed,
    slowestMs: Math.round(slowest), seconds, afterwards: after,
  }));
  await server.stop();
  await bus.stop();
  const ok = malformed === 0 && otherErrors === 0 && inTime + timedOut === CALLS && slowest < 3500 &&
             after.error === null;
  process.exitCode = ok ? 0 : 1;
}

main().catch(async (e) => { console.error(e); process.exitCode = 1; await testbed.stopAll(); });
