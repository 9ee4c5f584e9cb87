'use strict';
// Audio sources for the host: a raw recording played at real-time pace, or
// the microphone through ALSA's arecord. Both hand their PCM to `write`, a
// function returning a promise of whether more may be written (Vocrin.write).
const fs = require('node:fs');
const { spawn } = require('node:child_process');
const { setTimeout: sleep } = require('node:timers/promises');
const readline = require('node:readline');

const CHUNK_SECONDS = 0.1;

/**
 * Plays a raw 16-bit mono recording at `rate` Hz into `write`, each chunk of
 * 100 ms once it would have been recorded. The time each chunk is due is
 * computed from the start and the bytes sent, so timer lateness never adds
 * up. Resolves to {bytes, stopped} when the file is done, `write` refuses
 * more (stopped) or `signal` is aborted (stopped).
 */
async function playRecording(file, { rate, write, signal }) {
  const bytesPerSecond = 2 * rate;
  const chunkBytes = 2 * Math.max(1, Math.round(rate * CHUNK_SECONDS));
  const handle = await fs.promises.open(file, 'r');
  let sent = 0;
  try {
    const start = performance.now();
    for (;;) {
      if (signal && signal.aborted) return { bytes: sent, stopped: true };
      const buffer = Buffer.alloc(chunkBytes);
      const { bytesRead } = await handle.read(buffer, 0, chunkBytes, null);
      if (bytesRead === 0) return { bytes: sent, stopped: false };
      const due = start + ((sent + bytesRead) / bytesPerSecond) * 1000;
      const wait = due - performance.now();
      if (wait > 0) {
        try {
          await sleep(wait, undefined, { signal });
        } catch {
          return { bytes: sent, stopped: true };  // aborted while waiting
        }
      }
      if (!(await write(buffer.subarray(0, bytesRead)))) return { bytes: sent, stopped: true };
      sent += bytesRead;
    }
  } finally {
    await handle.close();
  }
}

/**
 * Records from the default ALSA capture device with arecord, in a process
 * group of its own, into `write` until stopped, until `write` refuses more or
 * until arecord ends. Returns {done, stop}: `done` resolves to {bytes, status,
 * signal, error, diagnostics} (error: arecord could not be started; status
 * and signal: how it ended, signal "SIGTERM" when stopped).
 */
function recordMicrophone({ rate, write, arecord = 'arecord' }) {
  const child = spawn(arecord, ['-q', '-t', 'raw', '-f', 'S16_LE', '-c', '1', '-r', String(rate)],
    { stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  const diagnostics = [];
  readline.createInterface({ input: child.stderr }).on('line', (line) => diagnostics.push(line));
  let startError = null;
  const ended = new Promise((resolve) => {
    child.on('error', (error) => {
      if (child.pid !== undefined) return;
      startError = error;
      child.stdout.destroy();
      resolve({ status: null, signal: null });
    });
    child.once('close', (status, signal) => resolve({ status, signal }));
  });
  const stop = () => {
    if (child.pid !== undefined && child.exitCode === null && child.signalCode === null) {
      try { child.kill('SIGTERM'); } catch { /* gone already */ }
    }
  };
  const done = (async () => {
    let bytes = 0;
    if (!child.stdout.destroyed) {
      // The loop reads the next chunk only once `write` has taken this one.
      for await (const chunk of child.stdout) {
        if (!(await write(chunk))) { stop(); break; }
        bytes += chunk.length;
      }
    }
    const { status, signal } = await ended;
    return { bytes, status, signal, error: startError, diagnostics };
  })();
  return { done, stop };
}

module.exports = { playRecording, recordMicrophone };
