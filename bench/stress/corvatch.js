#!/usr/bin/env node
// corvatch under load: a host with the addon installed receives N quit
// requests (SIGTERM) one after the other from a listed sender; each must be
// reported once, as held back, with the sender's id. The next signal goes
// out only after the report of the last one (a pending signal of the same
// number would merge with it). Run under the address sanitizer for leaks.
//   node bench/stress/corvatch.js <sender program> [count]   (default 1000)
// The sender is tests/corvatch/sendsig.c's program, run with -l.
// The addon is CORVATCH_ADDON, else packages/corvatch.
'use strict';
const { spawn } = require('node:child_process');
const path = require('node:path');
const readline = require('node:readline');

const ADDON = path.resolve(process.env.CORVATCH_ADDON || path.join(__dirname, '..', '..', 'packages', 'corvatch'));
const SENDER = path.resolve(process.argv[2]);
const COUNT = Number(process.argv[3] || 1000);
const HOST = path.join(__dirname, '..', '..', 'tests', 'corvatch', 'host.js');

function lines(stream) {
  const queue = [];
  let wake = null;
  readline.createInterface({ input: stream }).on('line', (l) => { queue.push(l); if (wake) wake(); });
  return async (timeoutMs = 10000) => {
    const deadline = Date.now() + timeoutMs;
    while (queue.length === 0) {
      if (Date.now() > deadline) throw new Error('timed out waiting for a line');
      await new Promise((r) => { wake = r; setTimeout(r, 100); });
      wake = null;
    }
    return queue.shift();
  };
}

async function main() {
  const id = path.basename(SENDER);
  const host = spawn(process.execPath, [HOST, JSON.stringify({ senders: [id] })],
                     { env: { ...process.env, CORVATCH_ADDON: ADDON }, stdio: ['pipe', 'pipe', 'inherit'] });
  const hostLine = lines(host.stdout);
  const exited = new Promise((r) => host.on('exit', (code, signal) => r({ code, signal })));
  let record;
  do record = JSON.parse(await hostLine()); while (record.ready === undefined);

  const sender = spawn(SENDER, ['-l', 'TERM', String(host.pid)], { stdio: ['pipe', 'pipe', 'inherit'] });
  const senderLine = lines(sender.stdout);
  const t0 = process.hrtime.bigint();
  let reports = 0, heldBack = 0, fromSender = 0, maxRssKb = 0;
  const rss = () => {
    try {
      const m = /VmRSS:\s+(\d+)/.exec(require('node:fs').readFileSync(`/proc/${host.pid}/status`, 'utf8'));
      return m ? Number(m[1]) : 0;
    } catch { return 0; }
  };
  const rssStart = rss();
  for (let i = 0; i < COUNT; i++) {
    sender.stdin.write('x\n');
    await senderLine();
    const r = JSON.parse(await hostLine());
    if (!r.report) throw new Error(`unexpected host line ${JSON.stringify(r)}`);
    reports++;
    if (r.report.intercepted === true) heldBack++;
    if (r.report.sender === id && r.report.reason === 'user') fromSender++;
    if (i % 100 === 0) maxRssKb = Math.max(maxRssKb, rss());
  }
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  const rssEnd = rss();
  sender.stdin.end();
  host.stdin.end();  // the host ends by itself, so the sanitizer checks it at exit
  const end = await exited;
  const figures = {
    signals: COUNT, reports, heldBack, fromListedSender: fromSender, seconds,
    perSignalMs: (seconds * 1000) / COUNT, hostRssKb: { start: rssStart, max: Math.max(maxRssKb, rssEnd), end: rssEnd },
    hostExit: end,
  };
  console.log(JSON.stringify(figures));
  const ok = reports === COUNT && heldBack === COUNT && fromSender === COUNT && end.code === 0;
  process.exitCode = ok ? 0 : 1;
}

main().catch((e) => { console.error(e); process.exitCode = 1; process.exit(1); });
