#!/usr/bin/env node
// Posting throughput of the pindrel addon against the scripted notification
// server on a private session bus, next to two references on the same bus:
// one notify-send process per notification (what a script would do) and a
// bare sd-bus client sending the same Notify calls (the limit).
//
//   node bench/speed/pindrel_posting.js [build-dir] [--sizes 200,2000] [--notify-send N] [--trials T]
//
// Needs the built addon and bench client (targets pindrel, pindrel_bare_notify).
// Spawning notify-send costs tens of milliseconds a notification, so it posts
// N notifications (default 200) per mode and its rate stands for every size;
// --notify-send 0 leaves it out. Each poster runs in a process of its own,
// since this one is busy reading the server's log of calls. The addon and the
// bare client take turns, T times (default 3), and the median of each counts:
// the machine is shared and its load comes and goes.
'use strict';

const path = require('node:path');
const { spawn, execFile } = require('node:child_process');
const { promisify } = require('node:util');

const run = promisify(execFile);
const root = path.join(__dirname, '..', '..');
const seconds = (start) => Number(process.hrtime.bigint() - start) / 1e9;

// ---- Child: the addon posting, or answering status queries ----

async function childPost(addon, count, mode, tag) {
  const pindrel = require(addon);
  // Connection, capabilities and delegate set up, and the JavaScript side
  // warmed, before the clock starts.
  for (let i = 0; i < 200; i++) await pindrel.showNotification({ id: `${tag}-warm-up`, title: 'warm-up' });
  const post = (i) => pindrel.showNotification({ id: `${tag}-${i}`, title: `bench ${i}`, body: 'body' });
  const start = process.hrtime.bigint();
  if (mode === 'serial') {
    for (let i = 0; i < count; i++) await post(i);
  } else {
    await Promise.all(Array.from({ length: count }, (_, i) => post(i)));
  }
  return { count, mode, seconds: seconds(start) };
}

async function childStatus(addon, count) {
  const pindrel = require(addon);
  await pindrel.getAuthorizationStatus();
  const samples = [];
  for (let i = 0; i < count; i++) {
    const start = process.hrtime.bigint();
    await pindrel.getAuthorizationStatus();
    samples.push(seconds(start) * 1e3);
  }
  samples.sort((a, b) => a - b);
  return { median: samples[samples.length >> 1], p90: samples[Math.floor(samples.length * 0.9)], count };
}

// ---- Parent ----

function spawnOnce(command, argv, env) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, argv, { env, stdio: 'ignore' });
    child.on('error', reject);
    child.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`${command} exited ${code}`))));
  });
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[sorted.length >> 1];
}

// At most `limit` at a time.
async function pool(count, limit, work) {
  let next = 0;
  await Promise.all(Array.from({ length: Math.min(count, limit) }, async () => {
    while (next < count) await work(next++);
  }));
}

async function main(args) {
  let buildDir = path.join(root, 'build');
  let sizes = [200, 2000];
  let notifySendCount = 200;
  let trials = 3;
  for (let i = 0; i < args.length; i++) {
    if (args[i] === '--trials') { trials = Number(args[++i]); continue; }
    if (args[i] === '--sizes') sizes = args[++i].split(',').map(Number);
    else if (args[i] === '--notify-send') notifySendCount = Number(args[++i]);
    else buildDir = path.resolve(args[i]);
  }
  const addon = path.join(buildDir, 'native/Pindrel/pindrel.node');
  const bareClient = path.join(buildDir, 'bench/pindrel_bare_notify');

  const testbed = require('../../tests/testbed/testbed.js');
  const bus = await testbed.startBus();
  const server = await testbed.startServer(bus.address, { capabilities: ['actions', 'body'] });
  const env = testbed.env(bus.address);
  const inChild = async (...childArgs) =>
    JSON.parse((await run(process.execPath, [__filename, ...childArgs.map(String)], { env })).stdout);

  const rows = [];
  const add = (what, count, secs) => rows.push({ what, count, seconds: secs, rate: count / secs });
  let tag = 0;
  for (const n of sizes) {
    for (const mode of ['serial', 'parallel']) {
      const label = mode === 'serial' ? 'one after another' : 'all at once';
      const mine = [];
      const bare = [];
      for (let trial = 0; trial < trials; trial++) {
        mine.push((await inChild('--child', addon, n, mode, `run${tag++}`)).seconds);
        const result = JSON.parse((await run(bareClient, [String(n), mode], { env })).stdout);
        if (result.failed) throw new Error(`bare client: ${result.failed} calls failed`);
        bare.push(result.seconds);
      }
      add(`pindrel, ${label}`, n, median(mine));
      add(`bare sd-bus, ${label}`, n, median(bare));
    }
  }
  if (notifySendCount > 0) {
    const n = notifySendCount;
    const notifySend = (i) => spawnOnce('notify-send', [`bench ${i}`, 'body'], env);
    await notifySend(-1);
    let start = process.hrtime.bigint();
    await pool(n, 1, notifySend);
    add('notify-send, one after another', n, seconds(start));
    // "All at once" for processes: as many as the machine runs side by side.
    start = process.hrtime.bigint();
    await pool(n, 16, notifySend);
    add('notify-send, 16 at a time', n, seconds(start));
  }
  const status = await inChild('--child-status', addon, 1000);
  const notifies = server.calls.filter((c) => c.method === 'Notify').length;
  await testbed.stopAll();

  console.log(`posting to the scripted server on a private bus (${notifies} Notify calls received)`);
  console.log('what                                 count   seconds   notifications/s');
  for (const r of rows) {
    console.log(`${r.what.padEnd(36)} ${String(r.count).padStart(5)} ${r.seconds.toFixed(3).padStart(9)} ${r.rate.toFixed(0).padStart(17)}`);
  }
  console.log('');
  const rate = (what, n) => rows.find((r) => r.what === what && (r.count === n || what.startsWith('notify-send'))).rate;
  for (const n of sizes) {
    for (const [label, ns] of [['one after another', 'one after another'], ['all at once', '16 at a time']]) {
      const mine = rate(`pindrel, ${label}`, n);
      const versusSpawn = notifySendCount > 0
        ? `${(mine / rate(`notify-send, ${ns}`, n)).toFixed(0).padStart(5)}x notify-send (goal >= 50x)   ` : '';
      console.log(`${String(n).padStart(5)} pindrel, ${label.padEnd(18)} ${versusSpawn}${(mine / rate(`bare sd-bus, ${label}`, n)).toFixed(2)} of bare sd-bus (goal >= 0.8)`);
    }
  }
  console.log('');
  console.log(`getAuthorizationStatus() with a server: median ${status.median.toFixed(3)} ms, p90 ${status.p90.toFixed(3)} ms (${status.count} calls)`);
}

const args = process.argv.slice(2);
const work = args[0] === '--child' ? childPost(args[1], Number(args[2]), args[3], args[4])
  : args[0] === '--child-status' ? childStatus(args[1], Number(args[2]))
    : main(args).then(() => null);
work.then((result) => {
  if (result) process.stdout.write(JSON.stringify(result) + '\n');
}, (e) => {
  console.error(`bench: ${e.stack || e.message}`);
  process.exit(1);
});
