/** Sent once, when vocrin is set up and starts reading audio. */
export interface VocrinReadyEvent {
  kind: 'ready';
  speaker: string;
  /** The supported locale chosen, e.g. "en_US". */
  locale: string;
  /** The recognizer's format, e.g. "16000Hz/1ch". */
  format: string;
}

/** A transcript segment: provisional ("partial") or settled ("final"). */
export interface TranscriptEvent {
  kind: 'partial' | 'final';
  speaker: string;
  /** Trimmed, never empty. */
  text: string;
  /** Wall-clock time of the event, seconds since 1970. */
  t: number;
  /** Audio time in seconds on the timeline of everything fed; absent when unknown. */
  start?: number;
  end?: number;
}

/** Sent once, just before a failing exit. */
export interface VocrinErrorEvent {
  kind: 'error';
  code: 'failed' | 'locale' | 'format' | 'unavailable' | string;
  message: string;
}

export type VocrinEvent = VocrinReadyEvent | TranscriptEvent | VocrinErrorEvent;

/**
 * The name of a signal that can end vocrin on Linux. Declared here so that
 * these types need nothing else (no @types/node); every name is one of Node's.
 */
export type VocrinSignal =
  | 'SIGABRT' | 'SIGALRM' | 'SIGBUS' | 'SIGCHLD' | 'SIGCONT' | 'SIGFPE' | 'SIGHUP' | 'SIGILL'
  | 'SIGINT' | 'SIGIO' | 'SIGIOT' | 'SIGKILL' | 'SIGPIPE' | 'SIGPOLL' | 'SIGPROF' | 'SIGPWR'
  | 'SIGQUIT' | 'SIGSEGV' | 'SIGSTKFLT' | 'SIGSTOP' | 'SIGSYS' | 'SIGTERM' | 'SIGTRAP' | 'SIGTSTP'
  | 'SIGTTIN' | 'SIGTTOU' | 'SIGUNUSED' | 'SIGURG' | 'SIGUSR1' | 'SIGUSR2' | 'SIGVTALRM' | 'SIGWINCH'
  | 'SIGXCPU' | 'SIGXFSZ';

/** How far a speech asset download has come. */
export interface VocrinProgress {
  /**
   * Bytes received so far, those the cache already had included. vocrin
   * reports a tenth of its unit (45.3 MB), so this is as near as that.
   */
  received: number;
  /** Bytes in all, as near as `received`; 0 while vocrin does not know it yet. */
  total: number;
  /** vocrin's own percentage, rounded down (100 only once all has come); null while the total is unknown. */
  percent: number | null;
}

export interface VocrinOptions {
  /**
   * The program to run. Default: the one this package carries for this
   * machine (inside an app.asar archive, its copy in app.asar.unpacked),
   * else "vocrin" on PATH. A program that cannot be started is reported by
   * the iteration, as a VocrinError with its `code`, never by the constructor.
   */
  path?: string;
  /** Echoed in every ready, partial and final event. */
  speaker?: string;
  /** e.g. "en_US"; vocrin's default is en_US. */
  locale?: string;
  /** A file of phrases to favour, one a line. */
  hotwords?: string;
  /** Sample rate of the PCM written, in Hz; vocrin's default is 16000. */
  rate?: number;
  /**
   * Receives each line vocrin writes on standard error, the download's
   * progress lines included; default: copied to process.stderr.
   */
  onDiagnostic?: (line: string) => void;
  /**
   * Receives the progress of a speech asset download (a first run fetches
   * the model, a few hundred MB), before "ready": once as it starts, each
   * time it passes another tenth, and at its end (`received === total`,
   * `percent` 100). Called after `onDiagnostic` has the same line.
   */
  onProgress?: (progress: VocrinProgress) => void;
  /** The environment of the vocrin process; default process.env. */
  env?: Record<string, string | undefined>;
}

/** What ends the event iteration when vocrin does not end normally. */
export class VocrinError extends Error {
  name: 'VocrinError';
  /** The program that was run. */
  path: string;
  /** vocrin's exit status (1 to 3 for its own failures); null when it did not exit by itself or never started. */
  status: number | null;
  /** The signal that ended vocrin, or null. */
  signal: VocrinSignal | null;
  /** vocrin's "error" event, when it wrote one. */
  event: VocrinErrorEvent | null;
  /**
   * Why vocrin could not be started (e.g. "ENOENT", "EACCES", "ENOTDIR"), else
   * null; the message then names the program tried. A program this machine
   * cannot run (not executable: "EACCES"; built for another processor:
   * "ENOEXEC", `status` null) says "this program cannot be run here" and why.
   */
  code: string | null;
  /**
   * Set when vocrin could not run because a library it needs is missing (exit
   * status 127): the library the loader named and the Debian packages to install.
   */
  missing: { library: string; packages: string[] } | null;
}

/** What each failing exit status of vocrin means, as a phrase. */
export const STATUS_MEANINGS: Readonly<Record<1 | 2 | 3, string>>;

/** vocrin's command-line arguments for the given options. */
export function vocrinArguments(options?: Omit<VocrinOptions, 'path' | 'onDiagnostic' | 'onProgress' | 'env'>): string[];

/**
 * One vocrin process, started by the constructor in a process group of its
 * own (a terminal's Ctrl-C reaches only the host).
 */
export class Vocrin implements AsyncIterable<VocrinEvent> {
  /**
   * Throws a TypeError when `path` is given and not a string, or `onProgress`
   * and not a function; failures to start come from the iteration.
   */
  constructor(options?: VocrinOptions);
  readonly path: string;
  /** undefined when the process could not be started. */
  readonly pid: number | undefined;
  /**
   * Writes raw 16-bit little-endian mono PCM. Resolves to true once vocrin
   * can take more (after 'drain' when its pipe is full), to false when its
   * input is closed: end() was called or vocrin has ended. Never rejects.
   */
  write(chunk: Uint8Array): Promise<boolean>;
  /** Closes vocrin's input: it finalizes the last utterance, reports it and exits 0. */
  end(): void;
  /**
   * Sends a signal (default SIGTERM); false when vocrin has already ended,
   * could not be started, or the signal is unknown on this system.
   */
  kill(signal?: VocrinSignal | (string & {}) | number): boolean;
  /** Resolves once vocrin has ended and its output has been read. */
  exited(): Promise<{ status: number | null; signal: VocrinSignal | null }>;
  /**
   * The events in order. Ends when vocrin exits with status 0; otherwise
   * throws a VocrinError after yielding vocrin's error event. Iterable once.
   */
  events(): AsyncGenerator<VocrinEvent, void, undefined>;
  [Symbol.asyncIterator](): AsyncGenerator<VocrinEvent, void, undefined>;
}
