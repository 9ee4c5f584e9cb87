#!/usr/bin/env node
'use strict';
// Time from a signal's send (kill(2) in another process) to the JavaScript
// callback: corvatch's callback for a held-back quit, beside a plain
// process.on('SIGTERM') listener, measured alternately in the same run.
//
//   node bench/corvatch_latency.js [rounds] [build directory, default build]
//
// The addon and the sender program are taken from the build directory
// (CORVATCH_ADDON and CORVATCH_SENDSIG override them).
//
// Both sides read CLOCK_MONOTONIC (process.hrtime is based on it).
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

const root = path.resolve(__dirname, '..');
const rounds = Number(process.argv[2] || 200);
const build = path.resolve(process.argv[3] || path.join(root, 'build'));
const sendsig = process.env.CORVATCH_SENDSIG || path.join(build, 'tests/corvatch/corvatch_sendsig');
const addon = process.env.CORVATCH_ADDON || path.join(build, 'native/Corvatch/corvatch.node');
const senderName = 'org.example.BenchSender';

const hosts = {
  corvatch: `
    const { interceptQuitEvents } = require(${JSON.stringify(addon)});
    interceptQuitEvents([${JSON.stringify(senderName)}], () =>
      process.stdout.write(process.hrtime.bigint() + '\\n'));`,
  'process.on': `
    process.on('SIGTERM', () => process.stdout.write(process.hrtime.bigint() + '\\n'));`,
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

function startHost(code) {
  const child = spawn(process.execPath, ['-e', `${code}
    process.stdin.on('data', () => {}); process.stdin.on('end', () => process.exit(0));
    process.stdout.write('ready\\n');`], { stdio: ['pipe', 'pipe', 'inherit'] });
  return { child, next: lines(child.stdout) };
}

async function once(host, sender) {
  const child = spawn(sender, ['-w', '-t', 'TERM', String(host.child.pid)],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  const sent = BigInt(await lines(child.stdout)());
  const received = BigInt(await host.next());
  child.stdin.end();
  await new Promise((resolve) => child.on('exit', resolve));
  return Number(received - sent) / 1e6;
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
  for (let i = 0; i < rounds; i += 1) {
    for (const name of Object.keys(hosts)) samples[name].push(await once(running[name], sender));
  }
  for (const host of Object.values(running)) host.child.stdin.end();
  fs.rmSync(tmp, { recursive: true, force: true });

  const medians = {};
  const fastest = {};
  console.log(`signal send to JavaScript callback, ${rounds} rounds each (ms)`);
  for (const [name, values] of Object.entries(samples)) {
    const sorted = [...values].sort((a, b) => a - b);
    medians[name] = quantile(sorted, 0.5);
    fastest[name] = quantile(sorted, 0.1);
    console.log(`  ${name.padEnd(11)} median ${medians[name].toFixed(3)}  p10 ` +
      `${quantile(sorted, 0.1).toFixed(3)}  p90 ${quantile(sorted, 0.9).toFixed(3)}  ` +
      `max ${sorted[sorted.length - 1].toFixed(3)}`);
  }
  const ratio = medians.corvatch / medians['process.on'];
  console.log(`  ratio corvatch / process.on: median ${ratio.toFixed(2)} (goal: at most 1.5), ` +
    `p10 ${(fastest.corvatch / fastest['process.on']).toFixed(2)}`);
  console.log(`  load average while measuring: ${os.loadavg()[0].toFixed(2)} on ${os.cpus().length} CPUs`);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
