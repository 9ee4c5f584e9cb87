'use strict';
// pindrel and lunvery against every notification server of servers.js, as a
// new user has it: the server's own default settings, on a virtual X display
// and a private session bus of its own, played with a real pointer (xdotool).
//
// PINDREL_SERVER=<name> runs one server (CTest runs each as a test of its
// own, so that they run side by side); without it every server runs, each in
// a process of its own. PINDREL_SCREENSHOT=<file.png> saves the first popup.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, execFile } = require('node:child_process');
const { promisify } = require('node:util');

const testbed = require('../node/testbed.js');
const { SERVERS } = require('./servers.js');

const run = promisify(execFile);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const SCREEN = { width: 640, height: 480 };
// Generous: servers start slowly on a loaded machine, and only a fault
// makes a wait run out.
const WAIT_MS = 20000;
// Expiry takes the server's own timeout (5 to 10 s), with room to spare.
const EXPIRY_MS = 30000;
// Longer than the longest timeout of the servers that expire notifications.
const STAYS_MS = 12000;
// How long nothing more may arrive after an interaction has settled.
const QUIET_MS = 500;

const only = process.env.PINDREL_SERVER;

if (!only) {
  // Each server in a child process: the addon connects to one bus per process.
  for (const name of Object.keys(SERVERS)) {
    test(name, { timeout: 120000 }, async () => {
      // Run as a plain script: it reports through its exit status. The
      // runner's own context variable would make it report to the runner.
      const env = { ...process.env, PINDREL_SERVER: name };
      delete env.NODE_TEST_CONTEXT;
      const child = spawn(process.execPath, [__filename], { env, stdio: ['ignore', 'pipe', 'pipe'] });
      let output = '';
      child.stdout.on('data', (d) => { output += d; });
      child.stderr.on('data', (d) => { output += d; });
      const code = await new Promise((resolve) => child.on('exit', resolve));
      assert.equal(code, 0, output);
    });
  }
} else {
  runServer(only);
}

async function until(what, probe, timeoutMs = WAIT_MS) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

function runServer(name) {
  const server = SERVERS[name];
  assert.ok(server, `no server called ${name}`);
  const needed = [server.binary, '/usr/bin/Xvfb', '/usr/bin/xdotool', ...Object.values(server.wayland || {})];
  const missing = needed.filter((f) => !fs.existsSync(f));
  const skip = missing.length ? `not installed: ${missing.join(', ')} (scripts/install-deps installs them)` : false;

  test(`${name}: permission, settings, posting and real clicks`, { skip, timeout: 110000 }, async (t) => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), `pindrel-${name}-`));
    fs.chmodSync(dir, 0o700);
    const children = [];
    t.after(async () => {
      for (const child of children.reverse()) child.kill('SIGTERM');
      await testbed.stopAll();
      fs.rmSync(dir, { recursive: true, force: true });
    });

    // The sanitizer runtime that a hardening run preloads into node is for
    // the addons; the servers and tools are not built with it.
    const plain = { ...process.env };
    delete plain.LD_PRELOAD;
    delete plain.ASAN_OPTIONS;

    const { address } = await testbed.startBus({ anyUser: Boolean(server.wayland) });
    const { display, child: xvfb } = await testbed.startDisplay({ ...SCREEN, env: plain });
    children.push(xvfb);

    // A fresh home: the server starts from its packaged defaults.
    const env = {
      ...plain, DBUS_SESSION_BUS_ADDRESS: address, DISPLAY: display,
      HOME: dir, XDG_RUNTIME_DIR: dir, XDG_CONFIG_HOME: path.join(dir, 'config'),
      XDG_DATA_HOME: path.join(dir, 'data'), XDG_CACHE_HOME: path.join(dir, 'cache'),
      NO_AT_BRIDGE: '1', GSETTINGS_BACKEND: 'memory',
    };
    const log = [];
    let serverEnv = env;
    let launch = (program, args, e) => spawn(program, args, { env: e, stdio: ['ignore', 'pipe', 'pipe'] });
    if (server.wayland) {
      // sway refuses to run as root: then it and the server run as nobody,
      // in a runtime folder of that user's.
      const home = fs.mkdtempSync(path.join(os.tmpdir(), `pindrel-${name}-wayland-`));
      t.after(() => fs.rmSync(home, { recursive: true, force: true }));
      fs.writeFileSync(path.join(home, 'sway.conf'), `output X11-1 resolution ${SCREEN.width}x${SCREEN.height}\n`);
      if (process.getuid() === 0) {
        fs.chownSync(home, 65534, 65534);
        const asNobody = ['--reuid=65534', '--regid=65534', '--clear-groups', '--'];
        launch = (program, args, e) => spawn('/usr/bin/setpriv', [...asNobody, program, ...args],
          { env: e, stdio: ['ignore', 'pipe', 'pipe'] });
      }
      const wenv = {
        ...env, HOME: home, XDG_RUNTIME_DIR: home, XDG_CONFIG_HOME: path.join(home, 'config'),
        XDG_DATA_HOME: path.join(home, 'data'), XDG_CACHE_HOME: path.join(home, 'cache'),
        WLR_BACKENDS: 'x11', WLR_RENDERER: 'pixman',
      };
      const sway = launch(server.wayland.compositor, ['-c', path.join(home, 'sway.conf')], wenv);
      sway.stderr.on('data', (d) => log.push(String(d)));
      children.push(sway);
      const socket = await until('the Wayland compositor', async () => {
        if (sway.exitCode !== null) throw new Error(`sway exited: ${log.join('')}`);
        return fs.readdirSync(home).find((f) => /^wayland-\d+$/.test(f));
      });
      serverEnv = { ...wenv, WAYLAND_DISPLAY: socket };
    }
    const daemon = launch(server.binary, server.args, serverEnv);
    daemon.stdout.on('data', (d) => log.push(String(d)));
    daemon.stderr.on('data', (d) => log.push(String(d)));
    children.push(daemon);
    const tool = (program, ...args) => run(program, args, { env }).then((r) => r.stdout);
    const xdotool = (...args) => tool('xdotool', ...args);

    const capabilities = await until(`${name} on the bus`, async () => {
      if (daemon.exitCode !== null) throw new Error(`${name} exited: ${log.join('')}`);
      try {
        const out = await tool('dbus-send', '--session', '--print-reply', '--dest=org.freedesktop.Notifications',
          '/org/freedesktop/Notifications', 'org.freedesktop.Notifications.GetCapabilities');
        return [...out.matchAll(/string "([^"]*)"/g)].map((m) => m[1]).sort();
      } catch { return null; }
    });
    assert.deepEqual(capabilities, server.capabilities, 'capabilities');

    // The addon connects on first use, to the bus named here.
    process.env.DBUS_SESSION_BUS_ADDRESS = address;
    const pindrel = require('./addon')();
    assert.equal(await pindrel.getAuthorizationStatus(), 'authorized');
    assert.equal(await pindrel.requestAuthorization(), true);

    // lunvery blocks its thread while it asks, so it asks from another process.
    if (process.env.LUNVERY_ADDON) {
      const out = await run(process.execPath, ['-e',
        `process.stdout.write(JSON.stringify(require(${JSON.stringify(path.resolve(process.env.LUNVERY_ADDON))}).getLunvery()))`],
      { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: address } });
      const alertStyle = server.capabilities.includes('persistence') ? 'alert' : 'banner';
      assert.deepEqual(JSON.parse(out.stdout), { status: 'authorized', alertStyle, error: null }, 'lunvery');
    }

    const responses = [];
    pindrel.setResponseHandler((id, action) => responses.push([id, action]));

    // The server's popups now: [{ window, x, y, width, height }].
    const popups = async () => {
      if (server.wayland) {
        const list = JSON.parse(await tool(server.wayland.list, 'list')).data[0];
        return list.map(() => ({ ...server.popup, window: 'wayland' }));
      }
      let ids;
      try {
        ids = (await xdotool('search', '--onlyvisible', '--class', server.windowClass)).split('\n').filter(Boolean);
      } catch { return []; } // xdotool fails when it finds nothing
      const found = [];
      for (const window of ids) {
        try {
          const shell = await xdotool('getwindowgeometry', '--shell', window);
          const g = Object.fromEntries(shell.split('\n').filter(Boolean).map((l) => l.split('=')));
          const popup = { window, x: +g.X, y: +g.Y, width: +g.WIDTH, height: +g.HEIGHT };
          if (popup.width > 1 && popup.height > 1) found.push(popup);
        } catch { /* gone in between */ }
      }
      return found;
    };
    // One popup, the same size twice in a row: shown and done moving.
    const settledPopup = () => until('a popup', async () => {
      const [a] = await popups();
      if (!a) return null;
      await sleep(100);
      const [b] = await popups();
      return b && a.window === b.window && a.x === b.x && a.y === b.y && a.height === b.height ? b : null;
    });
    const noPopup = (timeoutMs = WAIT_MS) => until('no popup', async () => (await popups()).length === 0, timeoutMs);
    const pointerAway = () => xdotool('mousemove', 2, SCREEN.height - 2);
    const click = async (popup, [x, y], button) => {
      const px = x < 0 ? popup.width + x : x;
      const py = y < 0 ? popup.height + y : y;
      await xdotool('mousemove', popup.x + px, popup.y + py, 'click', button);
    };
    const quiet = async () => { await sleep(QUIET_MS); };

    const post = async (id, extra = {}) => {
      assert.equal(await pindrel.showNotification({
        id, title: 'Build finished', body: 'All 42 tests passed', actionTitle: 'Open log', ...extra,
      }), true);
    };

    let single;
    for (const [index, interaction] of server.clicks.entries()) {
      const id = `click-${index}`;
      await pointerAway();
      await post(id);
      const popup = await settledPopup();
      if (!single && process.env.PINDREL_SCREENSHOT) {
        // The popup with a margin, for the documentation (ImageMagick's import).
        const m = 12;
        await tool('import', '-window', 'root', '-crop',
          `${popup.width + 2 * m}x${popup.height + 2 * m}+${Math.max(0, popup.x - m)}+${Math.max(0, popup.y - m)}`,
          '+repage', path.resolve(process.env.PINDREL_SCREENSHOT));
      }
      single ??= popup;
      await click(popup, interaction.at, interaction.button);
      if (interaction.response) {
        await until(`a response to a click on the ${interaction.what}`, async () => responses.length > 0);
      }
      // A server that keeps the notification after running an action: its
      // close control must not answer a second time.
      if (server.closeControl && interaction.response !== 'dismiss') {
        await sleep(QUIET_MS);
        const still = await popups();
        if (still.length) await click(still[0], server.closeControl, 1);
      }
      await pointerAway();
      await noPopup();
      await quiet();
      assert.deepEqual(responses.splice(0), interaction.response ? [[id, interaction.response]] : [],
        `click on the ${interaction.what}`);
    }

    // Posting an id again replaces its popup.
    await post('again', { body: 'first text' });
    await settledPopup();
    await post('again', { body: 'later text' });
    await sleep(QUIET_MS);
    const shown = await settledPopup();
    const count = await popups();
    assert.equal(count.length, 1, 'one popup for an id posted twice');
    if (server.singleWindow) assert.ok(shown.height < single.height * 1.5, `one notification in the window: ${shown.height} vs ${single.height}`);
    if (server.history === 'dunstctl') {
      assert.equal((await tool('dunstctl', 'count', 'displayed')).trim(), '1');
    }

    if (server.expires) {
      // Nothing touches it: it goes by itself, and that is no response.
      const posted = Date.now();
      await noPopup(EXPIRY_MS);
      t.diagnostic(`gone by itself ${Date.now() - posted} ms after the replacement showed`);
      await quiet();
      assert.deepEqual(responses, [], 'an expired notification');
    } else {
      // Still there well after every other server's timeout. Only a fault
      // can fail this: a slower machine makes it more certain to hold.
      await sleep(STAYS_MS);
      assert.equal((await popups()).length, 1, 'still shown');
      assert.deepEqual(responses, []);
      const [popup] = await popups();
      const dismiss = server.clicks.find((c) => c.response === 'dismiss');
      await click(popup, dismiss.at, dismiss.button);
      await until('the dismissal', async () => responses.length > 0);
      assert.deepEqual(responses.splice(0), [['again', 'dismiss']]);
    }

    if (server.history === 'dunstctl') {
      const history = JSON.parse(await tool('dunstctl', 'history')).data[0];
      const bodies = history.map((n) => n.body.data).sort();
      assert.ok(bodies.includes('All 42 tests passed') && bodies.includes('later text'), JSON.stringify(bodies));
      assert.ok(!bodies.includes('first text'), 'the replaced text is not in the history');
    }
  });
}
