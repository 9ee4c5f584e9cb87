#!/usr/bin/env node
'use strict';
// How often corvatch knows the sender of a quit request, by the kind of
// sender: /bin/kill (which exits right after kill(2)) and a sender that
// stays alive until the request has been reported (corvatch_sendsig -w,
// copied under a listed name), taking turns, while busy loops keep every
// core loaded.
//
//   node bench/speed/corvatch_senders.js [rounds per sender, default 40] [busy loops, default 2 per core]
//                                        [build directory, default build]
//
// The host lists both senders' ids ("kill", the file name of /bin/kill's
// executable, and the copy's name) and also listens with process.on, so a
// quit whose sender is not known (and is therefore passed on) does not end
// it. A round counts as known when the report's sender is the id; the
// figures are known/rounds per sender kind, with the load average.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

const root = path.resolve(__dirname, '..', '..');
const rounds = Number(process.argv[2] || 40);
const busy = Number(process.argv[3] || 2 * os.cpus().length);
const build = path.resolve(process.argv[4] || path.join(root, 'build'));
const sendsig = process.env.CORVATCH_SENDSIG || path.join(build, 'tests/corvatch/corvatch_sendsig');
const addon = process.env.CORVATCH_ADDON || path.join(build, 'native/Corvatch/corvatch.node');
const KILL = '/bin/kill';
const killId = path.basename(fs.realpathSync(KILL));
const stayingId = 'staying-sender';

function startHost() {
  const child = spawn(process.execPath, ['-e', `
    process.on('SIGTERM', () => {});
    const { interceptQuitEvents } = require(${JSON.stringify(addon)});
    interceptQuitEvents([${JSON.stringify(killId)}, ${JSON.stringify(stayingId)}],
      (r) => process.stdout.write(JSON.stringify(r) + '\\n'));
    process.stdin.on('end', () => process.exit(0));
    process.stdin.resume();
    process.stdout.write('ready\\n');`], { stdio: ['pipe', 'pipe', 'inherit'] });
  const queue = [];
  const waiting = [];
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    if (waiting.length) waiting.shift()(line);
    else queue.push(line);
  });
  const next = () => (queue.length ? Promise.resolve(queue.shift()) : new Promise((r) => waiting.push(r)));
  return { child, next };
}

const exited = (child) => new Promise((resolve) => (child.exitCode !== null ? resolve() : child.on('exit', resolve)));

async function main() {
  for (const file of [sendsig, addon]) {
    if (!fs.existsSync(file)) throw new Error(`${file} is missing: build corvatch and corvatch_sendsig first`);
  }
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'corvatch-senders-'));
  const staying = path.join(tmp, stayingId);
  fs.copyFileSync(sendsig, staying);
  fs.chmodSync(staying, 0o755);
  const loops = Array.from({ length: busy }, () =>
    spawn(process.execPath, ['-e', 'for (;;) {}'], { stdio: 'ignore' }));
  const host = startHost();
  try {
    if ((await host.next()) !== 'ready') throw new Error('the host did not start');
    const known = { [KILL]: 0, [stayingId]: 0 };
    for (let i = 0; i < rounds; i++) {
      for (const kind of [KILL, stayingId]) {
        const sender = kind === KILL
          ? spawn(KILL, ['-TERM', String(host.child.pid)], { stdio: 'ignore' })
          : spawn(staying, ['-w', 'TERM', String(host.child.pid)], { stdio: ['pipe', 'ignore', 'inherit'] });
        const report = JSON.parse(await host.next());
        if (report.sender === (kind === KILL ? killId : stayingId)) known[kind]++;
        if (kind !== KILL) sender.stdin.end();
        await exited(sender);
      }
    }
    const load = os.loadavg()[0].toFixed(1);
    console.log(`${os.cpus().length} cores, ${busy} busy loops, load average ${load} at the end`);
    console.log(`  ${KILL} -TERM (exits at once):   sender known ${known[KILL]}/${rounds}`);
    console.log(`  a sender that stays alive: sender known ${known[stayingId]}/${rounds}`);
  } finally {
    host.child.stdin.end();
    for (const loop of loops) loop.kill('SIGKILL');
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
