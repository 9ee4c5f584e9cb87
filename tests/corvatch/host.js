'use strict';
// A host application for the tests: loads the addon, installs the quit
// interception as its first argument (JSON) says, and writes one JSON line
// per happening on standard output. It ends with status 0 when its standard
// input ends (a line "busy <ms>" on it keeps the main thread busy that long,
// "sleep <ms>" blocks it;
// "hang" never returns to the loop;
// "listen SIGTERM" and "unlisten SIGTERM" add and remove its listener),
// unless `exitByItself` is set (then nothing keeps it alive).
//
// Config: {
//   senders: [...]            the list given to interceptQuitEvents
//   listenBefore: ["SIGINT"]  process.on listeners installed first
//   listenAfter: ["SIGTERM"]  process.on listeners installed after interceptQuitEvents
//   throwAt: 0                the getter of this element of the list throws
//   throwInCallback: true     the callback throws after reporting
//   secondCalls: [[...args]]  further calls of interceptQuitEvents, results reported
//   exitByItself: true
//   stayAlive: true           ignore standard input and live until killed
//   hang: true                after "ready", never return to the loop
// }
// Reports are written with a blocking write before the callback returns: a
// quit that ends the host right after its report must not lose it.
const addonPath = process.env.CORVATCH_ADDON || require.resolve('../../packages/corvatch');
const { interceptQuitEvents } = require(addonPath);

const config = JSON.parse(process.argv[2] || '{}');
const fs = require('node:fs');
const say = (record) => process.stdout.write(JSON.stringify(record) + '\n');
function sayNow(record) {
  const bytes = Buffer.from(JSON.stringify(record) + '\n');
  for (let at = 0; at < bytes.length;) {
    try {
      at += fs.writeSync(1, bytes, at);
    } catch (error) {
      if (error.code !== 'EAGAIN') throw error;
    }
  }
}

// The host's own process.on listeners, by signal, so that they can be
// removed again ("unlisten <SIGNAL>" on standard input; "listen <SIGNAL>"
// adds one).
const listeners = new Map();
function listen(signal) {
  const listener = () => say({ listener: signal });
  listeners.set(signal, listener);
  process.on(signal, listener);
}
function unlisten(signal) {
  process.removeListener(signal, listeners.get(signal));
  listeners.delete(signal);
}

for (const signal of config.listenBefore || []) listen(signal);

const senders = config.senders || [];
// An element whose getter throws.
if (config.throwAt !== undefined) {
  Object.defineProperty(senders, config.throwAt, { get() { throw new Error('element getter'); } });
}

let reports = 0;
let installed;
try {
  installed = interceptQuitEvents(senders, function (report) {
    reports += 1;
    sayNow({ report, count: reports, thisUndefined: this === undefined, args: arguments.length });
    if (config.throwInCallback) throw new Error(`callback failure ${reports}`);
  });
} catch (error) {
  say({ threw: String(error) });
}
say({ installed });

for (const signal of config.listenAfter || []) listen(signal);

for (const args of config.secondCalls || []) {
  say({ secondCall: interceptQuitEvents(...args.map(revive)) });
}

process.on('uncaughtException', (error) => say({ uncaught: String(error) }));

if (config.stayAlive) {
  // Started with no usable standard input: lives until a signal ends it.
  setInterval(() => {}, 1 << 30);
} else if (!config.exitByItself) {
  // "busy <ms>" keeps the JavaScript thread (and so the main loop) busy.
  process.stdin.on('data', (chunk) => {
    for (const line of String(chunk).split('\n')) {
      const change = /^(un)?listen (SIG[A-Z]+)$/.exec(line);
      if (change) {
        if (change[1]) unlisten(change[2]); else listen(change[2]);
        say({ [change[1] ? 'unlistened' : 'listened']: change[2] });
      }
      // "sleep <ms>" blocks the main thread in a wait that a signal handler
      // can interrupt (the main loop still does not turn).
      if (line === 'hang') {
        say({ hanging: true });
        for (;;);
      }
      const sleep = /^sleep (\d+)$/.exec(line);
      if (sleep) {
        say({ sleeping: true });
        Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, Number(sleep[1]));
      }
      const busy = /^busy (\d+)$/.exec(line);
      if (!busy) continue;
      say({ busy: true });
      const until = Date.now() + Number(busy[1]);
      while (Date.now() < until);
    }
  });
  process.stdin.on('end', () => process.exit(0));
}
say({ ready: process.pid });
if (config.hang) setImmediate(() => { for (;;); });

// Functions cannot travel in JSON: "<function>" stands for one.
function revive(value) {
  return value === '<function>' ? () => say({ wrongCallback: true }) : value;
}
