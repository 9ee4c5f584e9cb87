#!/usr/bin/env node
// What the pindrel addon keeps per shown notification when the server never
// closes any (as mako and lxqt-notificationd keep theirs until dismissed):
// N notifications with B-byte bodies, each with its own id, posted to the
// scripted server on a private session bus, and the host's resident memory
// before and after, once every promise has settled and the JavaScript heap
// has been collected.
//
//   node bench/speed/pindrel_memory.js [--count N] [--body B] [--addon file.node]
//
// Defaults: 65536 notifications (the centre's bound on what it follows) of
// 10240 bytes. The addon is --addon, else PINDREL_ADDON, else packages/pindrel.
// The poster runs in a process of its own, and the server's log of calls is
// not read, so that neither holds the bodies in the measured process.
'use strict';

const path = require('node:path');
const { spawn } = require('node:child_process');
const readline = require('node:readline');

const root = path.join(__dirname, '..', '..');

function option(name, fallback) {
  const at = process.argv.indexOf(name);
  return at > 0 ? process.argv[at + 1] : fallback;
}

function residentKiB() {
  const status = require('node:fs').readFileSync('/proc/self/status', 'utf8');
  return Number(/VmRSS:\s+(\d+)/.exec(status)[1]);
}

// ---- Child: posts and reports its memory ----

async function child(addon, count, bodyBytes) {
  const pindrel = require(addon);
  const body = 'b'.repeat(bodyBytes);
  // Connection, capabilities and delegate set up first.
  for (let i = 0; i < 100; i++) await pindrel.showNotification({ id: 'warm-up', title: 'warm-up', body });
  global.gc();
  const before = residentKiB();
  const heapBefore = process.memoryUsage().heapTotal;
  const batch = 512;
  for (let i = 0; i < count; i += batch) {
    const posts = [];
    for (let j = i; j < Math.min(count, i + batch); j++)
      posts.push(pindrel.showNotification({ id: `n${j}`, title: `title ${j}`, body }));
    await Promise.all(posts);
  }
  // Let the bus thread go idle, then collect what JavaScript dropped.
  await new Promise((resolve) => setTimeout(resolve, 500));
  global.gc();
  const after = residentKiB();
  const heapGrown = (process.memoryUsage().heapTotal - heapBefore) / 1024;
  process.stdout.write(JSON.stringify({ before, after, heapGrown }) + '\n');
}

// ---- Parent: the bus, the server, the report ----

async function main() {
  const count = Number(option('--count', 65536));
  const bodyBytes = Number(option('--body', 10240));
  const addon = path.resolve(option('--addon', process.env.PINDREL_ADDON || path.join(root, 'packages', 'pindrel')));
  const testbed = require(path.join(root, 'tests', 'testbed', 'testbed.js'));
  const bus = await testbed.startBus();
  const server = spawn(process.execPath,
    [path.join(root, 'tests', 'testbed', 'notification-server.js'), '--address', bus.address, '--capabilities', 'actions,body'],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: server.stdout });
  await new Promise((resolve, reject) => {
    lines.once('line', resolve);
    server.once('exit', () => reject(new Error('the notification server ended before it was ready')));
  });
  lines.close();
  server.stdout.resume();  // its log of calls is dropped unread

  try {
    const poster = spawn(process.execPath, ['--expose-gc', __filename, '--child', addon, String(count), String(bodyBytes)],
      { env: testbed.env(bus.address), stdio: ['ignore', 'pipe', 'inherit'] });
    let output = '';
    poster.stdout.on('data', (d) => { output += d; });
    const code = await new Promise((resolve) => poster.on('exit', resolve));
    if (code !== 0) throw new Error(`the poster ended with ${code}`);
    const { before, after, heapGrown } = JSON.parse(output);
    const grown = after - before;
    console.log(`addon: ${addon}`);
    console.log(`${count} notifications, ${bodyBytes}-byte bodies, none closed`);
    console.log(`resident memory: ${(before / 1024).toFixed(1)} MB before, ${(after / 1024).toFixed(1)} MB after`);
    console.log(`grown by ${(grown / 1024).toFixed(1)} MB, ${((grown * 1024) / count).toFixed(0)} bytes a notification`);
    // What the JavaScript heap kept of its growth (V8 does not hand it all
    // back at once) is not the addon's.
    const native = grown - heapGrown;
    console.log(`of which the JavaScript heap ${(heapGrown / 1024).toFixed(1)} MB; the rest ${(native / 1024).toFixed(1)} MB, ` +
      `${((native * 1024) / count).toFixed(0)} bytes a notification`);
  } finally {
    server.stdin.end();
    server.kill();
    await bus.stop();
    await testbed.stopAll();
  }
}

if (process.argv[2] === '--child') {
  child(process.argv[3], Number(process.argv[4]), Number(process.argv[5])).then(() => process.exit(0), (e) => {
    console.error(e);
    process.exit(1);
  });
} else {
  main().catch((e) => { console.error(e); process.exit(1); });
}
