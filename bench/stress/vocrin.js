#!/usr/bin/env node
// vocrin under stress, each case a real process fed on standard input:
//   speech   N minutes of recorded speech (the recognizer's test recordings,
//            looped) written as fast as vocrin takes it; resident memory is
//            sampled through the run
//   noise    N minutes of random noise, as fast as it is taken
//   stdout   standard output closed by the reader right after "ready" (must
//            end with status 0), and closed before the start (a write error:
//            status 1 and its one diagnostic)
//   stderr   standard error closed before the start, with diagnostics due
// The others must end with status 0 and, where output is read, only JSON lines.
//   node bench/stress/vocrin.js [--speech-minutes 60] [--noise-minutes 10] [case...]
// The program is VOCRIN, else build/transcription/vocrin.
'use strict';
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const VOCRIN = path.resolve(process.env.VOCRIN || path.join(__dirname, '..', '..', 'build', 'transcription', 'vocrin'));
const DATA = '/usr/share/pocketsphinx/test/data';
const RATE = 16000;

const argv = process.argv.slice(2);
const option = (name, fallback) => {
  const i = argv.indexOf(name);
  if (i < 0) return fallback;
  const v = Number(argv[i + 1]);
  argv.splice(i, 2);
  return v;
};
const speechMinutes = option('--speech-minutes', 60);
const noiseMinutes = option('--noise-minutes', 10);
const cases = argv.length ? argv : ['speech', 'noise', 'stdout', 'stderr'];

// 16 kHz 16-bit mono speech: the WAV recordings' samples (header skipped)
// and the raw ones, back to back.
function speech() {
  const parts = [];
  for (const f of fs.readdirSync(path.join(DATA, 'librivox')).filter((n) => n.endsWith('.wav')).sort()) {
    const wav = fs.readFileSync(path.join(DATA, 'librivox', f));
    const at = wav.indexOf('data') + 8;
    parts.push(wav.subarray(at, at + ((wav.length - at) & ~1)));
  }
  parts.push(fs.readFileSync(path.join(DATA, 'goforward.raw')));
  return Buffer.concat(parts);
}

function noise(bytes) {
  const b = Buffer.alloc(bytes);
  let x = 12345;
  for (let i = 0; i < bytes; i += 2) {
    x = (x * 1103515245 + 12345) >>> 0;
    b.writeInt16LE(((x >>> 16) & 0x7fff) - 0x4000, i);
  }
  return b;
}

function rssKb(pid) {
  try {
    const m = /VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
    return m ? Number(m[1]) : null;
  } catch { return null; }
}

// Runs vocrin, writes `totalBytes` of `source` (looped) into it as fast as
// it reads, samples memory, and collects what it writes.
function run({ source, totalBytes, args = [], shell = null, closeStdoutAfterReady = false, stdio = null }) {
  return new Promise((resolve) => {
    const cmd = shell ? ['/bin/sh', ['-c', shell, VOCRIN, ...args]] : [VOCRIN, args];
    const child = spawn(cmd[0], cmd[1], { stdio: stdio || ['pipe', 'pipe', 'pipe'] });
    const t0 = Date.now();
    const samples = [];
    let written = 0, lines = 0, finals = 0, badLines = 0, readyAt = null, stderr = '';
    let pending = '';
    const sampler = setInterval(() => {
      const kb = rssKb(child.pid);
      if (kb !== null) samples.push({ s: (Date.now() - t0) / 1000, kb, audioS: written / (2 * RATE) });
    }, 500);
    const startFeeding = () => {
      const write = () => {
        while (written < totalBytes) {
          const at = written % source.length;
          const chunk = source.subarray(at, Math.min(source.length, at + Math.min(65536, totalBytes - written)));
          written += chunk.length;
          if (!child.stdin.write(chunk)) return child.stdin.once('drain', write);
        }
        child.stdin.end();
      };
      write();
    };
    child.stdin.on('error', () => {});  // vocrin may be gone
    if (child.stdout) {
      child.stdout.on('data', (data) => {
        pending += data;
        let nl;
        while ((nl = pending.indexOf('\n')) >= 0) {
          const line = pending.slice(0, nl);
          pending = pending.slice(nl + 1);
          lines++;
          let event;
          try { event = JSON.parse(line); } catch { badLines++; continue; }
          if (event.kind === 'final') finals++;
          if (event.kind === 'ready' && readyAt === null) {
            readyAt = (Date.now() - t0) / 1000;
            if (closeStdoutAfterReady) child.stdout.destroy();
            startFeeding();
          }
        }
      });
    } else {
      startFeeding();
    }
    if (child.stderr) child.stderr.on('data', (d) => { stderr += d; });
    child.on('exit', (code, signal) => {
      clearInterval(sampler);
      resolve({ code, signal, seconds: (Date.now() - t0) / 1000, written, lines, finals, badLines, readyAt,
                samples, stderr: stderr.slice(0, 500) });
    });
  });
}

function memoryFigures(samples) {
  if (samples.length === 0) return {};
  const at = (f) => samples[Math.min(samples.length - 1, Math.floor(f * samples.length))].kb;
  const peak = Math.max(...samples.map((s) => s.kb));
  return { rssKb: { at10: at(0.1), at25: at(0.25), at50: at(0.5), at75: at(0.75), last: samples[samples.length - 1].kb, peak } };
}

async function main() {
  let failed = 0;
  const report = (name, r, ok, extra = {}) => {
    const { samples, stderr, ...rest } = r;
    console.log(JSON.stringify({ case: name, ok, ...rest, ...memoryFigures(samples), ...extra, ...(ok ? {} : { stderr }) }));
    if (!ok) failed++;
  };
  if (cases.includes('speech')) {
    const r = await run({ source: speech(), totalBytes: Math.round(speechMinutes * 60 * RATE) * 2 });
    // How far decoding lagged: memory while the input was still arriving
    // holds the queued audio.
    const fed = r.samples.filter((s) => s.audioS < speechMinutes * 60);
    const feedEnd = fed.length ? fed[fed.length - 1] : null;
    report('speech', r, r.code === 0 && r.badLines === 0 && r.finals > 0,
           { audioMinutes: speechMinutes, realTimeFactor: r.seconds / (speechMinutes * 60),
             inputDoneAtS: feedEnd && feedEnd.s, rssWhenInputDoneKb: feedEnd && feedEnd.kb });
    fs.writeFileSync(process.env.STRESS_RSS_FILE || '/tmp/vocrin-stress-rss.json', JSON.stringify(r.samples));
  }
  if (cases.includes('noise')) {
    const r = await run({ source: noise(RATE * 2 * 60), totalBytes: Math.round(noiseMinutes * 60 * RATE) * 2 });
    report('noise', r, r.code === 0 && r.badLines === 0, { audioMinutes: noiseMinutes });
  }
  if (cases.includes('stdout')) {
    const source = speech();
    const r1 = await run({ source, totalBytes: source.length, closeStdoutAfterReady: true });
    report('stdout closed after ready', r1, r1.code === 0 && r1.signal === null);
    const r2 = await run({ source, totalBytes: source.length, shell: 'exec "$0" "$@" >&-', stdio: ['pipe', 'ignore', 'pipe'] });
    report('stdout closed before start', r2, r2.code === 1 && r2.signal === null &&
           r2.stderr === '[vocrin] writing standard output failed: Bad file descriptor\n');
  }
  if (cases.includes('stderr')) {
    const source = speech();
    const r = await run({ source, totalBytes: source.length, args: ['--bogus', '--hotwords', '/nonexistent/list'],
                          shell: 'exec "$0" "$@" 2>&-', stdio: ['pipe', 'pipe', 'ignore'] });
    report('stderr closed', r, r.code === 0 && r.badLines === 0 && r.finals > 0);
  }
  process.exitCode = failed ? 1 : 0;
}

main().catch((e) => { console.error(e); process.exitCode = 1; });
