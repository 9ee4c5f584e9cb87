'use strict';
// A host application for the tests: loads the addon, installs the quit
// interception as its first argument (JSON) says, and writes one JSON line
// per happening on standard output. It ends with status 0 when its standard
// input ends (a line "busy <ms>" on it blocks the main thread that long), unless `exitByItself` is set (then nothing keeps it alive).
//
// Config: {
//   senders: [...]            the list given to interceptQuitEvents
//   listenBefore: ["SIGINT"]  process.on listeners installed first
//   throwInCallback: true     the callback throws after reporting
//   secondCalls: [[...args]]  further calls of interceptQuitEvents, results reported
//   exitByItself: true
// }
const addonPath = process.env.CORVATCH_ADDON || require.resolve('../../native/Corvatch');
const { interceptQuitEvents } = require(addonPath);

const config = JSON.parse(process.argv[2] || '{}');
const say = (record) => process.stdout.write(JSON.stringify(record) + '\n');

for (const signal of config.listenBefore || []) {
  process.on(signal, () => say({ listener: signal }));
}

let reports = 0;
const installed = interceptQuitEvents(config.senders || [], function (report) {
  reports += 1;
  say({ report, count: reports, thisUndefined: this === undefined, args: arguments.length });
  if (config.throwInCallback) throw new Error(`callback failure ${reports}`);
});
say({ installed });

for (const args of config.secondCalls || []) {
  say({ secondCall: interceptQuitEvents(...args.map(revive)) });
}

process.on('uncaughtException', (error) => say({ uncaught: String(error) }));

if (!config.exitByItself) {
  // "busy <ms>" keeps the JavaScript thread (and so the main loop) busy.
  process.stdin.on('data', (chunk) => {
    const busy = /busy (\d+)/.exec(String(chunk));
    if (!busy) return;
    say({ busy: true });
    const until = Date.now() + Number(busy[1]);
    while (Date.now() < until);
  });
  process.stdin.on('end', () => process.exit(0));
}
say({ ready: process.pid });

// Functions cannot travel in JSON: "<function>" stands for one.
function revive(value) {
  return value === '<function>' ? () => say({ wrongCallback: true }) : value;
}
