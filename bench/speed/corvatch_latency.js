#!/usr/bin/env node
'use strict';
// Quit requests from a listed sender that exits right after kill(2), as
// /bin/kill and updaters' helpers do: how many corvatch holds back and
// reports with the sender's id, and the time from the send to the
// JavaScript callback, beside a plain process.on('SIGTERM') listener,
// measured alternately in the same run.
//
//   node bench/speed/corvatch_latency.js [rounds, default 1000] [build directory, default build]
//
// The addon and the sender program are taken from the build directory
// (CORVATCH_ADDON and CORVATCH_SENDSIG override them). The corvatch host
// also listens with process.on, so a quit that is passed on (no id found)
// does not end it; it is counted as not held.
//
// Both sides read CLOCK_MONOTONIC (process.hrtime is based on it). When
// the corvatch_capture helper is built (cmake --build build --target
// corvatch_capture), its timing of the signal handler's reads of /proc is
// printed beside the difference of the medians: the one cost that a
// process.on listener never pays.
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

const root = path.resolve(__dirname, '..', '..');
const rounds = Number(process.argv[2] || 1000);
const build = path.resolve(process.argv[3] || path.join(root, 'build'));
const sendsig = process.env.CORVATCH_SENDSIG || path.join(build, 'tests/corvatch/corvatch_sendsig');
const addon = process.env.CORVATCH_ADDON || path.join(build, 'native/Corvatch/corvatch.node');
const senderName = 'org.example.BenchSender';

const hosts = {
  corvatch: `
    process.on('SIGTERM', () => {});
    const { interceptQuitEvents } = require(${JSON.stringify(addon)});
    interceptQuitEvents([${JSON.stringify(senderName)}], (r) =>
      process.stdout.write(process.hrtime.bigint() + ' ' +
        (r.intercepted && r.sender === ${JSON.stringify(senderName)} ? 'held' : 'passed') + '\\n'));`,
  'process.on': `
    process.on('SIGTERM', () => process.stdout.write(process.hrtime.bigint() + ' seen\\n'));`,
};

function lines(stream) {
  const queue = [];
  const waiting = [];
  readline.createInterface({ input: stream }).on('line', (line) => {
    if (waiting.length) waiting.shift()(line);
    else queue.push(line);
  });
  return () => (queue.length ? Promise.resolve(queue.shift()) : new Promise((r) => waiting.push(r)));
}

// A line on a host's standard input makes its main thread wait 20 ms (a
// wait that signal handlers interrupt but that keeps the loop from turning).
function startHost(code) {
  const child = spawn(process.execPath, ['-e', `${code}
    process.stdin.on('data', () => Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 20));
    process.stdin.on('end', () => process.exit(0));
    process.stdout.write('ready\\n');`], { stdio: ['pipe', 'pipe', 'inherit'] });
  return { child, next: lines(child.stdout) };
}

// One quit from a sender that prints its send time and exits at once.
async function once(host, sender) {
  const child = spawn(sender, ['-t', 'TERM', String(host.child.pid)], { stdio: ['ignore', 'pipe', 'inherit'] });
  const sent = BigInt(await lines(child.stdout)());
  const [received, outcome] = (await host.next()).split(' ');
  await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.on('exit', resolve)));
  return { ms: Number(BigInt(received) - sent) / 1e6, outcome };
}

const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];

async function main() {
  for (const file of [sendsig, addon]) {
    if (!fs.existsSync(file)) throw new Error(`${file} is missing: build the corvatch targets first`);
  }
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'corvatch-bench-'));
  const sender = path.join(tmp, senderName);
  fs.copyFileSync(sendsig, sender);
  fs.chmodSync(sender, 0o755);

  const running = {};
  for (const [name, code] of Object.entries(hosts)) {
    running[name] = startHost(code);
    if ((await running[name].next()) !== 'ready') throw new Error(`${name} host did not start`);
  }
  const samples = Object.fromEntries(Object.keys(hosts).map((name) => [name, []]));
  let held = 0;
  for (let i = 0; i < rounds; i += 1) {
    for (const name of Object.keys(hosts)) {
      const { ms, outcome } = await once(running[name], sender);
      samples[name].push(ms);
      if (outcome === 'held') held += 1;
    }
  }
  // The same while the host's main thread is held: only what the signal
  // handler reads at delivery can know the sender then.
  const busyRounds = Math.ceil(rounds / 5);
  let heldBusy = 0;
  for (let i = 0; i < busyRounds; i += 1) {
    running.corvatch.child.stdin.write('wait\n');
    const { outcome } = await once(running.corvatch, sender);
    if (outcome === 'held') heldBusy += 1;
  }
  for (const host of Object.values(running)) host.child.stdin.end();
  fs.rmSync(tmp, { recursive: true, force: true });

  console.log(`${rounds} quits from a listed sender that exits right after kill(2)`);
  console.log(`  held back and reported with the sender's id: ${held} of ${rounds} (goal: all)`);
  console.log(`  the same while the host's main thread waits 20 ms: ${heldBusy} of ${busyRounds}`);
  console.log('  signal send to JavaScript callback, host idle (ms):');
  const medians = {};
  for (const [name, values] of Object.entries(samples)) {
    const sorted = [...values].sort((a, b) => a - b);
    medians[name] = quantile(sorted, 0.5);
    console.log(`    ${name.padEnd(11)} median ${medians[name].toFixed(3)}  p90 ` +
      `${quantile(sorted, 0.9).toFixed(3)}  p99 ${quantile(sorted, 0.99).toFixed(3)}  ` +
      `max ${sorted[sorted.length - 1].toFixed(3)}`);
  }
  console.log(`    ratio of medians corvatch / process.on: ${(medians.corvatch / medians['process.on']).toFixed(2)}`);
  console.log(`    difference of medians: ${((medians.corvatch - medians['process.on']) * 1000).toFixed(1)} us`);
  const capture = process.env.CORVATCH_CAPTURE || path.join(build, 'bench/corvatch_capture');
  if (fs.existsSync(capture)) {
    const text = execFileSync(capture, [String(Math.max(2000, rounds * 4))], { encoding: 'utf8' });
    console.log(text.trimEnd().replace(/^/gm, '  '));
  } else {
    console.log(`  (${capture} not built: the signal handler's reads of /proc are not timed)`);
  }
  console.log(`  load average while measuring: ${os.loadavg()[0].toFixed(2)} on ${os.cpus().length} CPUs`);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
