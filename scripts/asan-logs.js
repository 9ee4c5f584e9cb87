#!/usr/bin/env node
// Reads the sanitizer logs in a folder (ASAN_OPTIONS log_path) and prints
// the reports that concern this repository: every memory error or undefined
// behaviour, and the leaks whose allocation stack passes through our code
// (an addon module or one of our source files). Node and V8 leave memory
// behind when a process calls process.exit(), and every stack that enters
// an addon also passes through node's frames, so suppressions cannot tell
// the two apart; this filter can. Exits 1 when anything was found.
//   node scripts/asan-logs.js <folder>
'use strict';
const fs = require('node:fs');
const path = require('node:path');

const dir = process.argv[2];
const root = path.resolve(__dirname, '..');
const ourFrame = (frame) => /\b(corvatch|pindrel|lunvery)(_scripted)?\.node\+0x/.test(frame) || frame.includes(`${root}/`);
// JavaScript running (a handler the addon called) allocates in V8's own
// heap; such a stack passes through our code further down but the memory
// is V8's.
const engineFrame = (frame) => /v8::internal::|Builtins_|<unknown module>/.test(frame);
// A promise's deferred is Node's, and only settling the promise frees it. A
// call still open when its worker ends can no longer be settled (its
// environment is gone, and Node-API has no other way to let go of a
// deferred), so the deferred stays behind by design; a promise left open in
// a live environment shows as a call that never settles instead.
const deferredFrame = (frame) => /\bin napi_create_promise\b/.test(frame);
// Walks the allocation stack from the allocator outwards: ours when one of
// our frames comes before any frame of the JavaScript engine.
function allocatedByUs(lines) {
  const frames = lines.filter((l) => /^\s+#\d+ /.test(l)).slice(1);
  if (frames.length > 0 && deferredFrame(frames[0])) return false;
  for (const frame of frames) {
    if (ourFrame(frame)) return true;
    if (engineFrame(frame)) return false;
  }
  return false;
}

let found = 0;
let leaksSeen = 0;
for (const file of fs.existsSync(dir) ? fs.readdirSync(dir) : []) {
  const text = fs.readFileSync(path.join(dir, file), 'utf8');
  if (/ERROR: AddressSanitizer|runtime error:/.test(text)) {
    process.stdout.write(`==== ${file}\n${text}\n`);
    found++;
    continue;
  }
  for (const block of text.split(/\n(?=(?:Direct|Indirect) leak of )/)) {
    if (!/^(Direct|Indirect) leak of /.test(block)) continue;
    leaksSeen++;
    const body = block.split(/\n\s*\n/)[0];
    if (allocatedByUs(body.split('\n'))) {
      process.stdout.write(`==== ${file}\n${body}\n\n`);
      found++;
    }
  }
}
console.error(`sanitizer logs: ${found} report(s) of ours, ${leaksSeen} leak record(s) in all`);
process.exit(found ? 1 : 0);
