'use strict';
// A client for the vocrin program: starts it, feeds it PCM with backpressure,
// and hands its event lines back as objects through an async iterator that
// ends when vocrin ends normally and throws a VocrinError when it does not.
// It depends on nothing but Node itself. By default it runs the program this
// package carries (prebuilds/<platform>-<arch>/vocrin; inside a desktop
// application's app.asar archive, the copy unpacked beside it), else `vocrin`
// on PATH.
//
//   const { Vocrin } = require('vocrin');
//   const vocrin = new Vocrin({ speaker: 'me' });
//   feed(vocrin);                                  // await vocrin.write(chunk) ..., then vocrin.end()
//   for await (const event of vocrin.events()) {   // 'ready', 'partial', 'final', 'error'
//     if (event.kind === 'final') console.log(event.text);
//   }
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const nodePath = require('node:path');
const readline = require('node:readline');

// A program inside an app.asar archive cannot be started: the archive is one
// file. Application packagers unpack native files into app.asar.unpacked
// beside it, and that copy is the one to run.
const IN_ARCHIVE = /([\\/])app\.asar(?=[\\/])/;
const PACKED = nodePath.join(__dirname, 'prebuilds', `${process.platform}-${process.arch}`, 'vocrin');
const PREBUILT = PACKED.replace(IN_ARCHIVE, '$1app.asar.unpacked');
const DEFAULT_PATH = fs.existsSync(PREBUILT) ? PREBUILT : 'vocrin';

// The Debian packages vocrin needs at run time, by the library the dynamic
// loader reports missing; the model package goes with the recognizer. The
// neural engine's libraries are linked whichever engine runs. libopenblas0
// picks one of OpenBLAS's builds, each of which provides libopenblas.so.0.
const LIBRARY_PACKAGES = {
  'libpocketsphinx.so.3': ['libpocketsphinx3', 'pocketsphinx-en-us'],
  'libsphinxbase.so.3': ['libsphinxbase3', 'pocketsphinx-en-us'],
  'libsoxr.so.0': ['libsoxr0'],
  'libopenblas.so.0': ['libopenblas0'],
  'libcurl.so.4': ['libcurl4'],
  'libcrypto.so.3': ['libssl3'],
  'libz.so.1': ['zlib1g'],
};
const ALL_PACKAGES = [
  'libcurl4', 'libopenblas0', 'libpocketsphinx3', 'libsoxr0', 'libssl3', 'pocketsphinx-en-us', 'zlib1g',
];
// The status a shell and the dynamic loader give a program that cannot be run.
const EXIT_CANNOT_LOAD = 127;
const LOADER_MESSAGE = /error while loading shared libraries: ([^:\s]+)/;

// The ELF machine numbers of the processors Node runs on, by process.arch.
// The kernel refuses a program built for another one (ENOEXEC), and the C
// library's execvp then hands the file to /bin/sh as a script, whose
// complaint and exit status would look like vocrin's own.
const ELF_MACHINES = {
  ia32: 3, mips: 8, mipsel: 8, ppc64: 21, s390x: 22, arm: 40, x64: 62, arm64: 183, riscv64: 243, loong64: 258,
};

// The processor an ELF program is built for, as a process.arch name where
// there is one; null when the file is not an ELF program or cannot be read.
function elfProcessor(file) {
  let header;
  try {
    const fd = fs.openSync(file, 'r');
    try {
      header = Buffer.alloc(20);
      if (fs.readSync(fd, header, 0, 20, 0) < 20) return null;
    } finally {
      fs.closeSync(fd);
    }
  } catch {
    return null;
  }
  if (header.readUInt32BE(0) !== 0x7f454c46) return null;  // "\x7fELF"
  const machine = header[5] === 2 ? header.readUInt16BE(18) : header.readUInt16LE(18);
  const name = Object.keys(ELF_MACHINES).find((arch) => ELF_MACHINES[arch] === machine);
  return { machine, name: name || `ELF machine ${machine}` };
}

// The file spawn() ran for `path`: itself when it names a folder, else the
// first executable file of that name on the child's PATH, as execvp finds it.
function programFile(path, env) {
  if (path.includes('/')) return path;
  for (const dir of ((env || process.env).PATH || '').split(':')) {
    const file = nodePath.join(dir || '.', path);
    try {
      fs.accessSync(file, fs.constants.X_OK);
      if (fs.statSync(file).isFile()) return file;
    } catch {
      // not here
    }
  }
  return null;
}

// Why the program at `path` cannot be run on this machine, from what spawn
// said or, when it started something that ended without a word of vocrin's,
// from the file itself; null when nothing says so.
function cannotRunHere(path, env, spawnError) {
  if (spawnError && spawnError.code === 'ENOEXEC') return 'the system cannot execute it (ENOEXEC)';
  if (spawnError && spawnError.code === 'EACCES') {
    let stat = null;
    try { stat = path.includes('/') ? fs.statSync(path) : null; } catch { /* a folder on the way is closed */ }
    if (stat && stat.isDirectory()) return 'it is a folder';
    if (stat && (stat.mode & 0o111) === 0) return 'it is not executable (install the package again, or chmod +x it)';
    return 'permission denied (EACCES)';
  }
  if (spawnError) return null;
  const file = programFile(path, env);
  const processor = file && elfProcessor(file);
  if (!processor || processor.machine === ELF_MACHINES[process.arch]) return null;
  return `it is built for ${processor.name}, and this machine is ${process.arch}`;
}

// vocrin's line for a speech asset download's progress on a pipe, e.g.
// "[vocrin] downloading speech assets: 45.3 MB of 151.1 MB (30%)", or the
// bytes received alone while the total is unknown.
const UNIT_BYTES = { B: 1, kB: 1e3, MB: 1e6, GB: 1e9, TB: 1e12, PB: 1e15, EB: 1e18 };
const AMOUNT = String.raw`(\d+(?:\.\d)?) (B|kB|MB|GB|TB|PB|EB)`;
const PROGRESS_LINE = new RegExp(String.raw`^\[vocrin\] downloading speech assets: ${AMOUNT}(?: of ${AMOUNT} \((\d{1,3})%\))?$`);

// The counts a progress line carries, or null for any other line. The line
// gives a tenth of its unit: the byte counts are as near as that allows
// (equal once the download is complete), the percentage is vocrin's own.
function progressOf(line) {
  const match = PROGRESS_LINE.exec(line);
  if (match === null) return null;
  const bytes = (value, unit) => Math.round(Number(value) * UNIT_BYTES[unit]);
  const known = match[3] !== undefined;
  return {
    received: bytes(match[1], match[2]),
    total: known ? bytes(match[3], match[4]) : 0,
    percent: known ? Number(match[5]) : null,
  };
}

// What each failing exit status of vocrin means.
const STATUS_MEANINGS = {
  1: 'the transcription failed',
  2: 'the locale or the audio format cannot be set up',
  3: 'the speech recognizer is not available on this system',
};

class VocrinError extends Error {
  constructor(message, { path, status = null, signal = null, event = null, cause, missing = null } = {}) {
    super(message, cause === undefined ? undefined : { cause });
    this.name = 'VocrinError';
    this.path = path;
    this.status = status;   // exit status, null when vocrin did not exit by itself
    this.signal = signal;   // the signal that ended it, or null
    this.event = event;     // its last "error" event, or null
    this.code = cause && cause.code ? cause.code : null;  // e.g. ENOENT when it could not be started
    this.missing = missing; // {library, packages} when a library it needs is not installed
  }
}

// The command line for the options given; options left out are not passed.
function vocrinArguments({ speaker, locale, hotwords, rate } = {}) {
  const args = [];
  if (speaker !== undefined) args.push('--speaker', String(speaker));
  if (locale !== undefined) args.push('--locale', String(locale));
  if (hotwords !== undefined) args.push('--hotwords', String(hotwords));
  if (rate !== undefined) args.push('--rate', String(rate));
  return args;
}

class Vocrin {
  #child;
  #path;
  #ended;            // promise of {status, signal, spawnError}
  #inputOpen = true;
  #lastError = null;
  #iterated = false;
  #missingLibrary = null;
  #env;
  #sawEvent = false;

  /**
   * Starts vocrin at once. `onDiagnostic(line)` receives its standard error
   * lines (default: copied to this process's standard error), the progress
   * lines of a speech asset download included; `onProgress({received, total,
   * percent})` receives that progress as numbers.
   */
  constructor({ path = DEFAULT_PATH, onDiagnostic, onProgress, env, ...options } = {}) {
    if (typeof path !== 'string') throw new TypeError('Vocrin: path must be a string');
    if (onProgress !== undefined && typeof onProgress !== 'function') {
      throw new TypeError('Vocrin: onProgress must be a function');
    }
    this.#path = path;
    this.#env = env;
    let child;
    try {
      // A process group of its own: a Ctrl-C on the host's terminal must reach
      // only the host, which then ends the transcription by closing the input.
      child = spawn(path, vocrinArguments(options), {
        stdio: ['pipe', 'pipe', 'pipe'], detached: true, env: env || process.env,
      });
    } catch (error) {
      // Some failures to start (a path through a file, an empty path) are
      // thrown at once; they end the iteration like the others.
      this.#child = null;
      this.#inputOpen = false;
      this.#ended = Promise.resolve({ status: null, signal: null, spawnError: error });
      return;
    }
    this.#child = child;
    this.#ended = new Promise((resolve) => {
      child.on('error', (error) => {
        // Only a failed start is final; a failed kill() also lands here.
        if (child.pid !== undefined) return;
        resolve({ status: null, signal: null, spawnError: error });
        // No process, so no end of output would ever come: end the reading.
        for (const stream of [child.stdout, child.stderr]) stream.destroy();
      });
      child.once('close', (status, signal) => resolve({ status, signal, spawnError: null }));
    });
    // When vocrin ends early, writes fail with EPIPE; that is seen through
    // write() returning false and the exit status, never as an exception.
    child.stdin.on('error', () => { this.#inputOpen = false; });
    child.stdin.once('close', () => { this.#inputOpen = false; });
    const report = onDiagnostic || ((line) => process.stderr.write(line + '\n'));
    readline.createInterface({ input: child.stderr, crlfDelay: Infinity }).on('line', (line) => {
      const loader = LOADER_MESSAGE.exec(line);
      // The loader names the file it found unusable by its path.
      if (loader && this.#missingLibrary === null) this.#missingLibrary = nodePath.basename(loader[1]);
      report(line);
      const progress = onProgress && progressOf(line);
      if (progress) onProgress(progress);
    });
  }

  get path() { return this.#path; }
  get pid() { return this.#child ? this.#child.pid : undefined; }

  /**
   * Writes PCM to vocrin. Resolves to true once vocrin can take more, false
   * when its input is closed (end() was called or vocrin has gone): stop then.
   */
  write(chunk) {
    if (this.#child === null) return Promise.resolve(false);
    const stdin = this.#child.stdin;
    if (!this.#inputOpen || stdin.destroyed || stdin.writableEnded) return Promise.resolve(false);
    if (stdin.write(chunk)) return Promise.resolve(true);
    return new Promise((resolve) => {
      const done = () => {
        stdin.off('drain', done);
        stdin.off('close', done);
        resolve(this.#inputOpen && !stdin.writableEnded);
      };
      stdin.on('drain', done);
      stdin.on('close', done);
    });
  }

  /** Closes vocrin's input: it finalizes what it heard, reports it and exits. */
  end() {
    this.#inputOpen = false;
    if (this.#child === null) return;
    const stdin = this.#child.stdin;
    if (!stdin.destroyed && !stdin.writableEnded) stdin.end();
  }

  /** Sends a signal to vocrin (default SIGTERM); false when it has gone. */
  kill(signal = 'SIGTERM') {
    if (this.#child === null) return false;
    if (this.#child.exitCode !== null || this.#child.signalCode !== null) return false;
    try { return this.#child.kill(signal); } catch { return false; }
  }

  /** Resolves to {status, signal} once vocrin has ended and its output is read. */
  async exited() {
    const { status, signal } = await this.#ended;
    return { status, signal };
  }

  /**
   * The events, in order, as parsed objects with a string `kind`. Ends when
   * vocrin exits with status 0; throws a VocrinError otherwise (after
   * yielding its "error" event). Can be iterated once.
   */
  async *events() {
    if (this.#iterated) throw new Error('Vocrin.events() can be iterated only once');
    this.#iterated = true;
    const stdout = this.#child ? this.#child.stdout : null;
    // A stream destroyed already (vocrin could not be started) has no lines.
    const reading = stdout !== null && !stdout.destroyed;
    const lines = reading ? readline.createInterface({ input: stdout, crlfDelay: Infinity }) : [];
    // A failed start may come after this point; its output then never ends.
    if (reading) this.#ended.then(({ spawnError }) => { if (spawnError) lines.close(); });
    for await (const line of lines) {
      let event;
      try { event = JSON.parse(line); } catch { continue; }  // not an event line
      if (event === null || typeof event !== 'object' || typeof event.kind !== 'string') continue;
      this.#sawEvent = true;
      if (event.kind === 'error') this.#lastError = event;
      yield event;
    }
    const { status, signal, spawnError } = await this.#ended;
    const path = this.#path;
    if (spawnError && path === 'vocrin' && DEFAULT_PATH === 'vocrin') {
      // Without its own program the package tried PATH; say where the
      // program was looked for first, and what puts it there.
      const advice = IN_ARCHIVE.test(PACKED)
        ? 'Inside an app.asar archive a program cannot be run: have the packager unpack this package\'s ' +
          'prebuilds into app.asar.unpacked (its setting, usually "asarUnpack": ["**/node_modules/vocrin/prebuilds/**"]), ' +
          'or pass the program as `path`.'
        : 'In a bundled application, mark the vocrin package as external, or pass the program as `path`.';
      throw new VocrinError(
        `cannot start vocrin: the program this package carries for ${process.platform}-${process.arch} ` +
        `is not at ${PREBUILT}, and starting vocrin from PATH failed: ${spawnError.message}. ${advice}`,
        { path, cause: spawnError });
    }
    // Not vocrin's own failure: the file cannot be run on this machine.
    const notRunnable = status !== 0 && !signal && !this.#sawEvent ? cannotRunHere(path, this.#env, spawnError) : null;
    if (notRunnable !== null) {
      const error = new VocrinError(`cannot start vocrin at ${path}: this program cannot be run here: ${notRunnable}`,
        { path, cause: spawnError || undefined });
      if (!spawnError) error.code = 'ENOEXEC';
      throw error;
    }
    if (spawnError) {
      throw new VocrinError(`cannot start vocrin at ${path}: ${spawnError.message}`, { path, cause: spawnError });
    }
    const event = this.#lastError;
    if (signal) throw new VocrinError(`vocrin was ended by ${signal}`, { path, signal, event });
    if (status === EXIT_CANNOT_LOAD && this.#missingLibrary !== null) {
      const library = this.#missingLibrary;
      const packages = LIBRARY_PACKAGES[library] || ALL_PACKAGES;
      throw new VocrinError(
        `vocrin cannot start: the library ${library} is missing (Debian package ` +
        `${packages.join(', ')}); install what vocrin needs with: ` +
        `sudo apt-get install ${ALL_PACKAGES.join(' ')}`,
        { path, status, missing: { library, packages } });
    }
    if (status !== 0) {
      const meaning = STATUS_MEANINGS[status] || 'vocrin failed';
      const detail = event && event.message ? `: ${event.message}` : '';
      throw new VocrinError(`${meaning} (vocrin exit status ${status})${detail}`, { path, status, event });
    }
  }

  [Symbol.asyncIterator]() { return this.events(); }
}

module.exports = { Vocrin, VocrinError, STATUS_MEANINGS, vocrinArguments };
