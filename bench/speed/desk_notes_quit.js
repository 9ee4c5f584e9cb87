'use strict';
// How long the desk-notes example takes to finish after a held quit: from
// the signal sent by a listed sender to the host's exit, with vocrin closing
// its input, reporting the last utterance and the last notification posted.
// The quit comes in the middle of speech, a moment after the first note.
//
//   node bench/speed/desk_notes_quit.js [rounds] [build]     (default 10, build)
// Prints each round's figure and the output of the first round, which also
// clicks the first notification's "Copy" button.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const testbed = require('../../tests/testbed/testbed.js');

const ROOT = path.resolve(__dirname, '..', '..');
const rounds = Number(process.argv[2] || 10);
const build = path.resolve(process.argv[3] || path.join(ROOT, 'build'));
const SENDER = 'org.example.Updater';
const GOFORWARD = '/usr/share/pocketsphinx/test/data/goforward.raw';

async function round(bed, recording, senderPath, { show }) {
  const host = spawn(process.execPath, [path.join(ROOT, 'examples/desk-notes'), '--recording', recording,
    '--hold-quits-from', SENDER, '--vocrin', path.join(build, 'transcription/vocrin')],
  { env: bed.env, stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = [];
  let onLine = () => {};
  readline.createInterface({ input: host.stdout }).on('line', (line) => { lines.push(line); onLine(line); });
  const exited = new Promise((resolve) => host.on('exit', (code) => resolve({ code, at: process.hrtime.bigint() })));
  const before = bed.server.calls.length;
  const notify = await bed.server.waitForCall((c) => c.method === 'Notify' && bed.server.calls.indexOf(c) >= before, 30000);
  if (show) {
    const key = notify.args.actions[notify.args.actions.indexOf('Copy') - 1];
    await bed.server.send({ cmd: 'action', id: notify.id, key });
  }
  // The next utterance has started: quit in the middle of it.
  await new Promise((resolve) => {
    let seen = 0;
    onLine = (line) => { if (line.startsWith('  … ') && ++seen === 2) resolve(); };
  });
  const sender = spawn(senderPath, ['-w', '-t', 'TERM', String(host.pid)], { stdio: ['pipe', 'pipe', 'inherit'] });
  const sentAt = await new Promise((resolve) =>
    readline.createInterface({ input: sender.stdout }).once('line', (l) => resolve(BigInt(l.trim()))));
  const { code, at } = await exited;
  sender.stdin.end();
  if (show) process.stdout.write(lines.join('\n') + '\n\n');
  return { ms: Number(at - sentAt) / 1e6, code, notes: lines.filter((l) => /^note-\d+ /.test(l)).length };
}

async function main() {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'desknotes-bench-'));
  try {
    const speech = fs.readFileSync(GOFORWARD);
    const recording = path.join(tmp, 'long.raw');
    fs.writeFileSync(recording, Buffer.concat([speech, Buffer.alloc(32000), speech, Buffer.alloc(32000), speech]));
    const senderPath = path.join(tmp, SENDER);
    fs.copyFileSync(path.join(build, 'tests/corvatch/corvatch_sendsig'), senderPath);
    fs.chmodSync(senderPath, 0o755);
    const bus = await testbed.startBus();
    const server = await testbed.startServer(bus.address);
    const bed = { server, env: testbed.env(bus.address) };
    const figures = [];
    for (let i = 0; i < rounds; i++) {
      const r = await round(bed, recording, senderPath, { show: i === 0 });
      figures.push(r.ms);
      console.log(`round ${i + 1}: quit to exit ${r.ms.toFixed(0)} ms, status ${r.code}, ${r.notes} notes`);
    }
    figures.sort((a, b) => a - b);
    const at = (q) => figures[Math.min(figures.length - 1, Math.floor(q * figures.length))].toFixed(0);
    console.log(`quit to exit over ${rounds} rounds: min ${at(0)} ms, median ${at(0.5)} ms, max ${at(1)} ms ` +
      `(${os.cpus().length} CPUs, load ${os.loadavg()[0].toFixed(1)})`);
  } finally {
    await testbed.stopAll();
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
