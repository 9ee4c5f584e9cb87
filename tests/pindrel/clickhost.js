'use strict';
// A host for the suites of clicks that outlive their host: a real Node
// process with the real addon, started by a suite or by the bus from a
// service file. What it does comes from a JSON file named on its command
// line (a service file's Exec takes no environment of the suite's):
//   addon       the pindrel module to load
//   app         its desktop-entry id (set as a browser runtime sets it)
//   env         further variables, set before the addon loads
//   report      a file to which it appends one JSON line per event:
//               {event: 'start'|'posted'|'response'|'exit', pid, ...}
//   post        a notification to post at start (showNotification's object),
//               or several, posted one after the other
//   handlerAfterMs   set the response handler this long after the start
//   exitAfterMs      leave this long after the start, or after the first
//                    response when that comes first (then 1 s later)
//   exitWhenPosted   leave once the post is answered
//   stay        leave only when standard input closes; each line it reads
//               there is one more notification to post (as "post" has them)
const fs = require('node:fs');

const config = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const record = (event, extra = {}) =>
  fs.appendFileSync(config.report, JSON.stringify({ event, pid: process.pid, ...extra }) + '\n');

Object.assign(process.env, config.env || {});
if (config.app) process.env.CHROME_DESKTOP = `${config.app}.desktop`;
record('start');
const pindrel = require(config.addon);

const leave = (why) => {
  record('exit', { why });
  process.exit(0);
};
if (config.exitAfterMs) setTimeout(() => leave('time'), config.exitAfterMs);
const post = (each) => pindrel.showNotification(each).catch((e) => e.message)
  .then((posted) => record('posted', { posted, id: each.id }));
if (config.stay) {
  process.stdin.on('end', () => leave('stdin'));
  require('node:readline').createInterface({ input: process.stdin })
    .on('line', (line) => { if (line.trim()) post(JSON.parse(line)); });
}
if (config.handlerAfterMs !== undefined) {
  setTimeout(() => {
    pindrel.setResponseHandler((id, action) => {
      record('response', { id, action });
      if (!config.stay) setTimeout(() => leave('answered'), 1000);
    });
    record('handler');
  }, config.handlerAfterMs);
}
if (config.post) {
  (async () => {
    for (const each of [config.post].flat()) await post(each);
    if (config.exitWhenPosted) leave('posted');
  })();
}
