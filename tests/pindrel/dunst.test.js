'use strict';
// Against a real notification server: dunst on a virtual X display, on a
// session bus of its own. dunstctl plays the user.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, execFile } = require('node:child_process');
const { promisify } = require('node:util');

const testbed = require('../testbed/testbed.js');

const run = promisify(execFile);

function onPath(program) {
  return (process.env.PATH || '').split(':').some((dir) => {
    try { fs.accessSync(path.join(dir, program), fs.constants.X_OK); return true; } catch { return false; }
  });
}

const missing = ['dunst', 'dunstctl', 'Xvfb', 'dbus-daemon'].filter((p) => !onPath(p));
const skip = missing.length ? `not installed: ${missing.join(', ')}` : false;

// Notifications stay until closed, and markup is on so that the server
// advertises body markup and the body arrives escaped.
const DUNSTRC = `[global]
    monitor = 0
    follow = none
    width = 300
    height = 100
    origin = top-right
    offset = 10x10
    font = Monospace 8
    markup = full
    history_length = 50
    sticky_history = yes
[urgency_low]
    timeout = 0
[urgency_normal]
    timeout = 0
[urgency_critical]
    timeout = 0
`;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

test('dunst shows posted notifications and reports clicks and dismissals', { skip, timeout: 30000 }, async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pindrel-dunst-'));
  const children = [];
  t.after(() => {
    for (const child of children.reverse()) child.kill('SIGTERM');
    testbed.stopAll();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  fs.writeFileSync(path.join(dir, 'dunstrc'), DUNSTRC);
  const { address } = await testbed.startBus();

  const { display, child: xvfb } = await testbed.startDisplay();
  children.push(xvfb);

  const env = { ...process.env, DBUS_SESSION_BUS_ADDRESS: address, DISPLAY: display };
  const dunst = spawn('dunst', ['-config', path.join(dir, 'dunstrc')], { env, stdio: 'ignore' });
  children.push(dunst);
  const dunstctl = (...args) => run('dunstctl', args, { env }).then((r) => r.stdout);
  for (let tries = 0; ; ++tries) {
    try { await dunstctl('count', 'displayed'); break; } catch (e) {
      if (tries > 100) throw e;
      await sleep(50);
    }
  }

  // The addon connects on first use, to the bus named here.
  process.env.DBUS_SESSION_BUS_ADDRESS = address;
  const pindrel = require('./addon')();

  assert.equal(await pindrel.getAuthorizationStatus(), 'authorized');
  assert.equal(await pindrel.requestAuthorization(), true);

  const responses = [];
  let wake = () => {};
  pindrel.setResponseHandler((id, action) => { responses.push([id, action]); wake(); });
  const nextResponse = async () => {
    const deadline = Date.now() + 5000;
    while (responses.length === 0) {
      if (Date.now() > deadline) throw new Error('no response within 5 s');
      await new Promise((resolve) => { wake = resolve; setTimeout(resolve, 100); });
    }
    return responses.shift();
  };

  // dunst puts a notification on screen a moment after accepting it; only
  // then can the user act on it.
  const displayed = async (count) => {
    for (let tries = 0; (await dunstctl('count', 'displayed')).trim() !== String(count); ++tries) {
      if (tries > 100) throw new Error(`dunst never displayed ${count} notification(s)`);
      await sleep(50);
    }
  };

  assert.equal(await pindrel.showNotification({ id: 'clicked', title: 'Build finished', body: 'a < b & c', actionTitle: 'Open log' }), true);
  await displayed(1);
  await dunstctl('action', '0');
  assert.deepEqual(await nextResponse(), ['clicked', 'default']);
  // Closed by the user after the click: the same interaction, no dismissal.
  await dunstctl('close');
  await displayed(0);
  assert.equal(await pindrel.showNotification({ id: 'dismissed', title: 'Second', body: 'plain' }), true);
  await displayed(1);
  await dunstctl('close');
  assert.deepEqual(await nextResponse(), ['dismissed', 'dismiss']);

  await sleep(200);
  assert.deepEqual(responses, []);

  const history = JSON.parse(await dunstctl('history')).data[0];
  const shown = history.map((n) => ({ summary: n.summary.data, body: n.body.data }));
  assert.deepEqual(shown.map((n) => n.summary).sort(), ['Build finished', 'Second']);
  const first = shown.find((n) => n.summary === 'Build finished');
  // dunst advertises body markup and keeps the body as it arrived: escaped,
  // so that it renders as the text given.
  assert.equal(first.body, 'a &lt; b &amp; c');
});
