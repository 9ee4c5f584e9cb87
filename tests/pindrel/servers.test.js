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
const readline = require('node:readline');
const { spawn, execFile } = require('node:child_process');
const { promisify } = require('node:util');

const testbed = require('../testbed/testbed.js');
const { SERVERS } = require('./servers.js');

const run = promisify(execFile);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const SCREEN = { width: 640, height: 480 };
// Generous: servers start slowly on a loaded machine, and only a fault
// makes a wait run out.
const WAIT_MS = 20000;
// How long a click may go unanswered by the server before it is made again,
// and how many times at most.
const RECLICK_MS = 5000;
const RECLICKS = 2;
// Expiry takes the server's own timeout (5 to 10 s), with room to spare.
const EXPIRY_MS = 30000;
// Longer than the longest timeout of the servers that expire notifications.
const STAYS_MS = 12000;
// How long nothing more may arrive after an interaction has settled.
const QUIET_MS = 500;
// A desktop's start-up, per attempt: slow on a loaded machine, and a cold
// first start reads a lot from disk.
const DESKTOP_START_MS = 90000;
// Longer than a desktop's idea of a user who has just been active.
const IDLE_MS = 1500;
// A whole run, in the test's own process and in the parent that starts it.
const runTimeout = (server) => (server.desktop ? 340000 : 110000);
// How long a started application waits before it sets its handler, as a
// real one loads first; well inside the 25 s the shell waits for it.
const HANDLER_AFTER_MS = 3000;

const only = process.env.PINDREL_SERVER;

if (!only) {
  // Each server in a child process: the addon connects to one bus per process.
  for (const name of Object.keys(SERVERS)) {
    test(name, { timeout: runTimeout(SERVERS[name]) + 10000 }, async () => {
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

function chownTree(top, id) {
  fs.chownSync(top, id, id);
  for (const entry of fs.readdirSync(top, { withFileTypes: true })) {
    if (entry.isDirectory()) chownTree(path.join(top, entry.name), id);
    else fs.chownSync(path.join(top, entry.name), id, id);
  }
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

// The applications a desktop test installs in its private data folder:
// the one the suite posts as, and two whose notifications the user has set
// (before the desktop starts, as a user would have).
const APPS_NOTES_ID = 'org.example.Notes';
const APPS = {
  notes: { id: APPS_NOTES_ID, name: 'Example Notes' },
  off: { id: 'org.example.Off', name: 'Example Off', gnome: 'enable=false' },
  quiet: { id: 'org.example.Quiet', name: 'Example Quiet', gnome: 'show-banners=false', plasma: 'ShowPopups=false' },
  // Started by the desktop itself (below): a host that posts once and exits.
  launched: { id: 'org.example.Launched', name: 'Example Launched', launchedHost: true },
  // Has a D-Bus service file: the bus can start it for a click.
  relaunch: { id: 'org.example.Relaunch', name: 'Example Relaunch', service: true },
};
const CLICKHOST = path.join(__dirname, 'clickhost.js');
// The hosts of org.example.Relaunch write what they saw here, one line an event.
const RELAUNCH_REPORT = 'relaunch.jsonl';
// How a host of org.example.Relaunch runs (clickhost.js), with the suite's
// private folders: the bus starts it with the bus's own environment.
const relaunchEnv = (env) =>
  ({ XDG_DATA_HOME: env.XDG_DATA_HOME, XDG_CONFIG_HOME: env.XDG_CONFIG_HOME, GSETTINGS_BACKEND: env.GSETTINGS_BACKEND });
function relaunchConfig(env, name, extra) {
  const file = path.join(path.dirname(env.XDG_DATA_HOME), `${name}.json`);
  fs.writeFileSync(file, JSON.stringify({
    addon: path.resolve(process.env.PINDREL_ADDON), app: APPS.relaunch.id,
    report: path.join(path.dirname(env.XDG_DATA_HOME), RELAUNCH_REPORT),
    env: relaunchEnv(env),
    ...extra,
  }));
  return file;
}
// The launched host writes what it saw beside itself, one line a start.
const LAUNCHED_REPORT = 'launched.jsonl';
const launchedHost = (addon) => `'use strict';
const fs = require('fs');
const path = require('path');
const record = (what) => fs.appendFileSync(path.join(__dirname, ${JSON.stringify(LAUNCHED_REPORT)}), JSON.stringify(what) + '\\n');
const unit = fs.readFileSync('/proc/self/cgroup', 'utf8').split('\\n').find((l) => l.startsWith('0::')) || null;
const seen = { pid: process.pid, unit, file: process.env.GIO_LAUNCHED_DESKTOP_FILE || null,
  filePid: process.env.GIO_LAUNCHED_DESKTOP_FILE_PID || null, chrome: process.env.CHROME_DESKTOP || null };
// Its own name for itself, as a browser-runtime application sets it: what
// the desktop's launch tells comes first, this counts only without it.
process.env.CHROME_DESKTOP = ${JSON.stringify(`${APPS_NOTES_ID}.desktop`)};
require(${JSON.stringify(addon)}).showNotification({ id: 'launched', title: 'Started by the desktop', body: 'launched' })
  .then((posted) => { record({ ...seen, posted }); process.exit(0); }, (e) => { record({ ...seen, posted: e.message }); process.exit(1); });
`;
const ICON = `<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64" viewBox="0 0 64 64">
<rect x="4" y="4" width="56" height="56" rx="12" fill="#2a7d4f"/><path d="M18 46V18h6l16 20V18h6v28h-6L24 26v20z" fill="#fff"/></svg>
`;
function installApplications(env, server) {
  const apps = path.join(env.XDG_DATA_HOME, 'applications');
  const icons = path.join(env.XDG_DATA_HOME, 'icons', 'hicolor', 'scalable', 'apps');
  fs.mkdirSync(apps, { recursive: true });
  fs.mkdirSync(icons, { recursive: true });
  const gnome = [];
  const plasma = [];
  for (const app of Object.values(APPS)) {
    let exec = 'true';
    if (app.launchedHost) {
      const host = path.join(path.dirname(env.XDG_DATA_HOME), 'launched.js');
      fs.writeFileSync(host, launchedHost(path.resolve(process.env.PINDREL_ADDON)));
      exec = `"${process.execPath}" "${host}"`;
    }
    if (app.service) {
      const started = relaunchConfig(env, 'relaunched', { handlerAfterMs: HANDLER_AFTER_MS, exitAfterMs: 30000 });
      exec = `"${process.execPath}" "${CLICKHOST}" "${started}"`;
      fs.mkdirSync(env.SERVICES, { recursive: true });
      fs.writeFileSync(path.join(env.SERVICES, `${app.id}.service`),
        `[D-BUS Service]\nName=${app.id}\nExec=${process.execPath} ${CLICKHOST} ${started}\n`);
    }
    fs.writeFileSync(path.join(apps, `${app.id}.desktop`),
      `[Desktop Entry]\nType=Application\nName=${app.name}\nIcon=${app.id}\nExec=${exec}\n`);
    fs.writeFileSync(path.join(icons, `${app.id}.svg`), ICON);
    const canonical = app.id.toLowerCase().replace(/[^a-z0-9-]/g, '-').replace(/--+/g, '-');
    if (app.gnome) gnome.push(`[org/gnome/desktop/notifications/application/${canonical}]\n${app.gnome}\n`);
    if (app.plasma) plasma.push(`[Applications][${app.id}]\n${app.plasma}\n`);
  }
  if (server.desktop.settings === 'gsettings') {
    const keyfile = path.join(env.XDG_CONFIG_HOME, 'glib-2.0', 'settings', 'keyfile');
    fs.mkdirSync(path.dirname(keyfile), { recursive: true });
    fs.writeFileSync(keyfile, gnome.join(''));
  }
  if (server.desktop.settings === 'plasmanotifyrc') {
    fs.mkdirSync(env.XDG_CONFIG_HOME, { recursive: true });
    fs.writeFileSync(path.join(env.XDG_CONFIG_HOME, 'plasmanotifyrc'), plasma.join(''));
  }
}

function runServer(name) {
  const server = SERVERS[name];
  assert.ok(server, `no server called ${name}`);
  const steps = server.desktop ? server.desktop.steps : [];
  const needed = [server.binary, '/usr/bin/Xvfb', '/usr/bin/xdotool', ...Object.values(server.wayland || {}),
    ...steps.map((s) => s.program), ...(server.windowType ? ['/usr/bin/xprop'] : [])];
  const missing = needed.filter((f) => !fs.existsSync(f));
  const skip = missing.length ? `not installed: ${missing.join(', ')} (scripts/install-deps installs them)` : false;

  test(`${name}: permission, settings, posting and real clicks`, { skip, timeout: runTimeout(server) }, async (t) => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), `pindrel-${name}-`));
    fs.chmodSync(dir, 0o700);
    const children = [];
    // A desktop's programs start helpers of their own: each program leads a
    // process group, and the whole group ends with it.
    const groups = new Map();
    const killGroups = () => { for (const pid of groups.keys()) { try { process.kill(-pid, 'SIGKILL'); } catch { /* gone */ } } };
    process.on('exit', killGroups);
    const stopGroup = async (child) => {
      try { process.kill(-child.pid, 'SIGTERM'); } catch { /* gone */ }
      if (child.exitCode === null && child.signalCode === null) {
        await Promise.race([new Promise((resolve) => child.once('exit', resolve)), sleep(3000)]);
      }
      try { process.kill(-child.pid, 'SIGKILL'); } catch { /* gone */ }
      groups.delete(child.pid);
    };
    t.after(async () => {
      for (const child of children.reverse()) child.kill('SIGTERM');
      for (const child of [...groups.values()].reverse()) await stopGroup(child);
      await testbed.stopAll();
      fs.rmSync(dir, { recursive: true, force: true });
    });

    // The sanitizer runtime that a hardening run preloads into node is for
    // the addons; the servers and tools are not built with it.
    const plain = { ...process.env };
    delete plain.LD_PRELOAD;
    delete plain.ASAN_OPTIONS;

    // sway refuses to run as root, and a desktop may greet root with a
    // notice of its own: then they run as nobody.
    const asNobody = process.getuid() === 0 && Boolean(server.wayland || server.desktop?.asNobody);
    // A desktop's bus starts applications from their service files, as a
    // session bus does; there is one only for org.example.Relaunch.
    const services = path.join(dir, 'services');
    const { address } = await testbed.startBus({ anyUser: asNobody, serviceDirs: server.desktop ? [services] : [] });
    // A desktop asks the system's services too: it gets a system bus of its
    // own, where it finds none of them.
    const system = server.desktop ? await testbed.startBus({ anyUser: asNobody, system: true }) : null;
    const { display, child: xvfb } = await testbed.startDisplay({ ...SCREEN, env: plain });
    children.push(xvfb);

    // A fresh home: the server starts from its packaged defaults.
    const env = {
      ...plain, DBUS_SESSION_BUS_ADDRESS: address, DISPLAY: display,
      HOME: dir, XDG_RUNTIME_DIR: dir, XDG_CONFIG_HOME: path.join(dir, 'config'),
      XDG_DATA_HOME: path.join(dir, 'data'), XDG_CACHE_HOME: path.join(dir, 'cache'),
      NO_AT_BRIDGE: '1',
      // The desktop and the hosts read the same settings: a desktop's from a
      // file in the home, everyone else's from memory.
      GSETTINGS_BACKEND: server.desktop?.settings === 'gsettings' ? 'keyfile' : 'memory',
      ...(system ? { DBUS_SYSTEM_BUS_ADDRESS: system.address } : {}),
    };
    const log = [];
    let serverEnv = env;
    const options = (e, detached) => ({ env: e, detached, stdio: ['ignore', 'pipe', 'pipe'] });
    let launch = (program, args, e, detached = false) => spawn(program, args, options(e, detached));
    if (asNobody) {
      const nobody = ['--reuid=65534', '--regid=65534', '--clear-groups', '--'];
      launch = (program, args, e, detached = false) =>
        spawn('/usr/bin/setpriv', [...nobody, program, ...args], options(e, detached));
    }
    if (server.desktop) {
      installApplications({ ...env, SERVICES: services }, server);
      for (const file of server.desktop.seen || []) {
        fs.mkdirSync(path.dirname(path.join(env.XDG_DATA_HOME, file)), { recursive: true });
        fs.writeFileSync(path.join(env.XDG_DATA_HOME, file), '');
      }
      // Everything in the home belongs to whoever runs the desktop.
      if (asNobody) chownTree(dir, 65534);
    }
    if (server.wayland) {
      // sway and the server run in a runtime folder of their user's.
      const home = fs.mkdtempSync(path.join(os.tmpdir(), `pindrel-${name}-wayland-`));
      t.after(() => fs.rmSync(home, { recursive: true, force: true }));
      fs.writeFileSync(path.join(home, 'sway.conf'), `output X11-1 resolution ${SCREEN.width}x${SCREEN.height}\n`);
      if (asNobody) fs.chownSync(home, 65534, 65534);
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
    const tool = (program, ...args) => run(program, args, { env }).then((r) => r.stdout);
    const xdotool = (...args) => tool('xdotool', ...args);
    const owned = async (busName) => (await tool('dbus-send', '--session', '--print-reply',
      '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus.NameHasOwner',
      `string:${busName}`)).includes('boolean true');

    // A desktop: each program once the one before owns its name. One that
    // does not come up is started once more; the second failure fails the
    // test with what the programs printed.
    const startDesktop = async () => {
      for (let attempt = 1; ; attempt++) {
        const started = [];
        log.length = 0;
        try {
          for (const step of steps) {
            const child = launch(step.program, step.args || [], serverEnv, true);
            groups.set(child.pid, child);
            started.push(child);
            child.stdout.on('data', (d) => log.push(String(d)));
            child.stderr.on('data', (d) => log.push(String(d)));
            await until(`${step.owns} on the bus`, async () => {
              if (child.exitCode !== null || child.signalCode !== null) {
                throw new Error(`${path.basename(step.program)} exited (${child.exitCode ?? child.signalCode})`);
              }
              return owned(step.owns);
            }, DESKTOP_START_MS);
          }
          return started.at(-1);
        } catch (e) {
          for (const child of started.reverse()) await stopGroup(child);
          const failure = `${name} did not start (attempt ${attempt}): ${e.message}\n${log.join('')}`;
          if (attempt === 2) throw new Error(failure);
          t.diagnostic(failure);
        }
      }
    };
    let daemon;
    if (server.desktop) {
      const started = Date.now();
      daemon = await startDesktop();
      t.diagnostic(`${name} owned the notification name ${Date.now() - started} ms after its start`);
    } else {
      daemon = launch(server.binary, server.args, serverEnv);
      daemon.stdout.on('data', (d) => log.push(String(d)));
      daemon.stderr.on('data', (d) => log.push(String(d)));
      children.push(daemon);
    }

    const capabilities = await until(`${name} on the bus`, async () => {
      if (daemon.exitCode !== null) throw new Error(`${name} exited: ${log.join('')}`);
      try {
        const out = await tool('dbus-send', '--session', '--print-reply', '--dest=org.freedesktop.Notifications',
          '/org/freedesktop/Notifications', 'org.freedesktop.Notifications.GetCapabilities');
        return [...out.matchAll(/string "([^"]*)"/g)].map((m) => m[1]).sort();
      } catch { return null; }
    });
    assert.deepEqual(capabilities, server.capabilities, 'capabilities');

    // The addon connects on first use, to the bus named here. On a desktop
    // the test is an installed application, as a host is there.
    process.env.DBUS_SESSION_BUS_ADDRESS = address;
    if (server.desktop) {
      Object.assign(process.env, { CHROME_DESKTOP: `${APPS.notes.id}.desktop`, XDG_DATA_HOME: env.XDG_DATA_HOME,
        XDG_CONFIG_HOME: env.XDG_CONFIG_HOME, GSETTINGS_BACKEND: env.GSETTINGS_BACKEND });
    }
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

    // Every action and close the bus carries, with the name that sent it.
    const signals = [];
    // And every Notify: the application name and desktop-entry hint it carried.
    const notifies = [];
    // And every post through the shell's own interface: its application id.
    const adds = [];
    const monitor = spawn('dbus-monitor', ['--address', address,
      "type='signal',interface='org.freedesktop.Notifications'",
      "type='method_call',interface='org.freedesktop.Notifications',member='Notify'",
      "type='method_call',interface='org.gtk.Notifications',member='AddNotification'"],
    { env: plain, stdio: ['ignore', 'pipe', 'ignore'] });
    let add = null;
    children.push(monitor);
    let notify = null;
    let hint = false;
    readline.createInterface({ input: monitor.stdout }).on('line', (line) => {
      const m = line.match(/^signal .*sender=(\S+) -> destination=(.+?) serial=.*member=(\w+)$/);
      if (m) signals.push({ sender: m[1], destination: m[2], member: m[3] });
      if (/^\S/.test(line)) { notify = null; add = null; }
      if (/^method call .*member=AddNotification$/.test(line)) {
        add = { app: null };
        adds.push(add);
        return;
      }
      const first = line.match(/string "(.*)"$/);
      if (add && first && add.app === null) add.app = first[1];
      if (/^method call .*member=Notify$/.test(line)) {
        notify = { appName: null, entry: null };
        notifies.push(notify);
        return;
      }
      const text = line.match(/string "(.*)"$/);
      if (!notify || !text) return;
      if (notify.appName === null) notify.appName = text[1];
      else if (hint) notify.entry = text[1];
      hint = text[1] === 'desktop-entry';
    });
    // It gives up its own name when it turns into a monitor: from then on it sees everything.
    await until('the bus monitor', async () => signals.some((x) => x.member === 'NameLost'));

    // What the shell itself says (its Eval interface): the value of a
    // JavaScript expression, which it sends as JSON text.
    const shellEval = async (expression) => {
      const out = await tool('dbus-send', '--session', '--print-reply', '--dest=org.gnome.Shell', '/org/gnome/Shell',
        'org.gnome.Shell.Eval', `string:${expression}`);
      assert.match(out, /boolean true/, `the shell's Eval: ${out}`);
      return JSON.parse(out.slice(out.indexOf('string "') + 8, out.lastIndexOf('"')));
    };
    // Banners sit in the shell's message tray while they are on the screen;
    // every notification it keeps is in one of the tray's sources.
    const BANNER = `(() => { const b = Main.messageTray._banner; if (!b) return 'none';
      const [x, y] = b.get_transformed_position(); const [w, h] = b.get_transformed_size();
      return [x, y, w, h].map(Math.round).join(' '); })()`;
    const LISTED = 'Main.messageTray.getSources().reduce((n, s) => n + s.notifications.length, 0)';
    const BODIES = `Main.messageTray.getSources().flatMap((s) => s.notifications.map((n) => n.bannerBodyText))
      .sort().join('|')`;

    // The server's popups now: [{ window, x, y, width, height }].
    const popups = async () => {
      if (server.desktop?.shellBanners) {
        const m = (await shellEval(BANNER)).match(/(-?\d+) (-?\d+) (\d+) (\d+)/);
        return m ? [{ window: 'banner', x: +m[1], y: +m[2], width: +m[3], height: +m[4] }] : [];
      }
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
          if (server.windowType && !(await tool('xprop', '-id', window, '_NET_WM_WINDOW_TYPE')).includes(server.windowType)) {
            continue;
          }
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
    // The pointer moves until what is still on the screen has left it (a
    // desktop may show queued banners one after another, each until input).
    const clearScreen = () => until('the screen clear', async () => {
      await xdotool('mousemove', SCREEN.width - 2, SCREEN.height - 2);
      await pointerAway();
      await sleep(200);
      return (await popups()).length === 0;
    }, EXPIRY_MS);
    const click = async (popup, [x, y], button) => {
      const px = x < 0 ? popup.width + x : x;
      const py = y < 0 ? popup.height + y : y;
      await xdotool('mousemove', popup.x + px, popup.y + py, 'click', button);
    };
    // A click as a user makes it: on a server that shows its buttons only
    // under the pointer, the pointer rests on the popup until it has grown.
    const interact = async (popup, interaction) => {
      let target = popup;
      if (interaction.hover) {
        await xdotool('mousemove', popup.x + Math.round(popup.width / 2), popup.y + Math.round(popup.height / 2));
        await until('the popup grown under the pointer', async () => {
          const [now] = await popups();
          return now && now.height > popup.height;
        });
        target = await settledPopup();
      }
      await click(target, interaction.at, interaction.button);
    };
    // A desktop that takes recent input for a user at the screen keeps an
    // untouched notification only when none came just before it.
    const idle = () => (server.leavesOnInput ? sleep(IDLE_MS) : Promise.resolve());
    const quiet = async () => { await sleep(QUIET_MS); };

    const notification = (id, extra) => ({
      id, title: 'Build finished', body: 'All 42 tests passed', actionTitle: 'Open log', ...extra,
    });
    // A server that refuses repeats in quick succession gets none here; the
    // refusal itself is checked at the end.
    let lastPost = 0;
    const post = async (id, extra = {}) => {
      if (server.refusesRepeatMs) await sleep(lastPost + server.refusesRepeatMs + 100 - Date.now());
      assert.equal(await pindrel.showNotification(notification(id, extra)), true);
      lastPost = Date.now();
    };

    let single;
    for (const [index, interaction] of server.clicks.entries()) {
      const id = `click-${index}`;
      await pointerAway();
      await idle();
      await post(id);
      const popup = await settledPopup();
      if (!single && process.env.PINDREL_SCREENSHOT) {
        // The popup with a margin, for the documentation (ImageMagick's
        // import), once a desktop's animation has drawn it.
        await sleep(2500);
        const m = 12;
        await tool('import', '-window', 'root', '-crop',
          `${popup.width + 2 * m}x${popup.height + 2 * m}+${Math.max(0, popup.x - m)}+${Math.max(0, popup.y - m)}`,
          '+repage', path.resolve(process.env.PINDREL_SCREENSHOT));
      }
      single ??= popup;
      const signalsBefore = signals.length;
      await interact(popup, interaction);
      // A desktop under load can miss a click on a popup it has only just
      // shown. The bus monitor tells whether the server took it: only a
      // click the server never answered is made again (twice at most), as a
      // user would; a response lost after the server's signal still fails.
      if (interaction.response) {
        const what = `a response to a click on the ${interaction.what}`;
        const answered = async () => responses.length > 0;
        for (let again = 0; again < RECLICKS; again += 1) {
          if (await until(what, answered, RECLICK_MS).catch(() => false)) break;
          const [still] = await popups();
          if (signals.length > signalsBefore || !still) break;
          t.diagnostic(`no answer from the server to the click on the ${interaction.what}: clicking again`);
          await interact(await settledPopup(), interaction);
        }
        await until(what, answered).catch((e) => {
          throw new Error(`${e.message}; the server's signals since the post: ${JSON.stringify(signals.slice(signalsBefore))}`);
        });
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
    await idle();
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
    // The shell shows one banner at a time whatever it keeps: its list says.
    if (server.history === 'shell') assert.equal(await shellEval(LISTED), 1, 'notifications the shell keeps');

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
      if (server.leavesOnInput) {
        // The pointer moves elsewhere: the banner leaves the screen, the
        // notification stays in the desktop's list, and nobody answered it.
        const moved = Date.now();
        await xdotool('mousemove', SCREEN.width - 2, SCREEN.height - 2);
        await noPopup();
        t.diagnostic(`off the screen ${Date.now() - moved} ms after the pointer moved`);
        await quiet();
        assert.deepEqual(responses, [], 'a notification moved to the list');
        assert.equal(await shellEval(LISTED), 1, 'still in the list');
      } else {
        const [popup] = await popups();
        const dismiss = server.clicks.find((c) => c.response === 'dismiss');
        await interact(popup, dismiss);
        await until('the dismissal', async () => responses.length > 0);
        assert.deepEqual(responses.splice(0), [['again', 'dismiss']]);
      }
    }

    // One more than the desktop keeps: the oldest (the untouched one above)
    // goes, and the application hears nothing of it.
    if (server.keepsPerApp) {
      for (let i = 1; i <= server.keepsPerApp; i++) await post(`more-${i}`, { body: `${i} more` });
      const kept = Array.from({ length: server.keepsPerApp }, (_, i) => `${i + 1} more`).join('|');
      await until(`only the last ${server.keepsPerApp} kept`, async () => (await shellEval(BODIES)) === kept)
        .catch(async (e) => { throw new Error(`${e.message}; kept: ${await shellEval(BODIES)}`); });
      await quiet();
      assert.deepEqual(responses, [], 'the oldest, closed to make room');
    }

    // The same notification again at once is refused: posting reports the
    // server's error, and the refused one never answers.
    if (server.refusesRepeatMs) {
      await post('repeat-1');
      await assert.rejects(pindrel.showNotification(notification('repeat-2')), /ExcessNotificationGeneration/);
      await pointerAway();
      await noPopup(EXPIRY_MS);
      await quiet();
      assert.deepEqual(responses, [], 'a refused notification');
    }

    // A server that sends every action and close twice, from two names: the
    // handler above still had one response per interaction.
    const senders = (member) => new Set(signals.filter((x) => x.member === member).map((x) => x.sender));
    if (server.echoes) {
      assert.equal(senders('ActionInvoked').size, 2, `senders of actions: ${JSON.stringify(signals)}`);
      assert.equal(senders('NotificationClosed').size, 2, `senders of closes: ${JSON.stringify(signals)}`);
    }

    if (server.history === 'dunstctl') {
      const history = JSON.parse(await tool('dunstctl', 'history')).data[0];
      const bodies = history.map((n) => n.body.data).sort();
      assert.ok(bodies.includes('All 42 tests passed') && bodies.includes('later text'), JSON.stringify(bodies));
      assert.ok(!bodies.includes('first text'), 'the replaced text is not in the history');
    }

    // What the user set for an application on the desktop, as the desktop
    // itself honours it: each application is a host of its own.
    if (server.desktop?.settings) {
      const HOST = `(async () => {
        const pindrel = require(process.env.PINDREL_ADDON);
        const status = await pindrel.getAuthorizationStatus();
        const granted = await pindrel.requestAuthorization();
        const posted = await pindrel.showNotification({ id: 'set', title: 'Set by the user', body: process.env.BODY })
          .catch((e) => e.message);
        const { status: snapshot, alertStyle } = require(process.env.LUNVERY_ADDON).getLunvery();
        process.stdout.write(JSON.stringify({ status, granted, posted, snapshot, alertStyle }));
      })()`;
      const asApp = async (app, body) => JSON.parse((await run(process.execPath, ['-e', HOST], {
        env: { ...process.env, CHROME_DESKTOP: `${app.id}.desktop`, BODY: body,
          PINDREL_ADDON: path.resolve(process.env.PINDREL_ADDON), LUNVERY_ADDON: path.resolve(process.env.LUNVERY_ADDON) },
      })).stdout);
      const style = server.capabilities.includes('persistence') ? 'alert' : 'banner';
      await clearScreen();

      if (server.desktop.settings === 'gsettings') {
        const listedBefore = await shellEval(LISTED);
        const off = await asApp(APPS.off, 'never shown');
        assert.deepEqual(off, { status: 'denied', granted: false, snapshot: 'denied', alertStyle: 'none',
          posted: 'UNErrorDomain 1: Notifications are turned off for Example Off in the desktop\'s settings' });
        await quiet();
        assert.equal(await shellEval(LISTED), listedBefore, 'nothing of an application turned off');

        const quietApp = await asApp(APPS.quiet, 'listed only');
        assert.deepEqual(quietApp, { status: 'authorized', granted: true, snapshot: 'authorized', alertStyle: 'none',
          posted: true });
        await until('the quiet notification in the list', async () => (await shellEval(BODIES)).includes('listed only'));
        // Listed, and no banner follows while the shell would show one.
        for (let i = 0; i < 20; i++) {
          assert.deepEqual(await popups(), [], 'a banner of an application whose banners are off');
          await sleep(100);
        }
      }

      if (server.desktop.settings === 'plasmanotifyrc') {
        const quietApp = await asApp(APPS.quiet, 'history only');
        assert.deepEqual(quietApp, { status: 'authorized', granted: true, snapshot: 'authorized', alertStyle: 'none',
          posted: true });
        // Plasma's own switch does not exist there: an application is never denied.
        const off = await asApp(APPS.off, 'shown');
        assert.deepEqual([off.status, off.snapshot, off.alertStyle, off.posted], ['authorized', 'authorized', style, true]);
        // The popups stack, in the order posted: once the later one shows,
        // the quiet one would be beside it.
        await settledPopup();
        assert.equal((await popups()).length, 1, 'a popup of an application whose popups are off');
      }
    }

    // The desktop starts an application from its entry, as its menu does
    // (GNOME Shell's own launch; Plasma's launching library through
    // kioclient5): the host finds its entry and posts under it.
    if (server.desktop) {
      const reportFile = path.join(dir, LAUNCHED_REPORT);
      const reports = () => (fs.existsSync(reportFile)
        ? fs.readFileSync(reportFile, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : []);
      await clearScreen();
      const entry = path.join(env.XDG_DATA_HOME, 'applications', `${APPS.launched.id}.desktop`);
      const notifiesBefore = notifies.length;
      if (server.desktop.shellBanners) {
        assert.equal(await shellEval(`Shell.AppSystem.get_default().lookup_app('${APPS.launched.id}.desktop')
          .launch(0, -1, Shell.AppLaunchGpu.APP_PREF)`), true);
      } else {
        await run('kioclient5', ['exec', entry], { env: serverEnv });
      }
      const [started] = await until('the launched host', async () => reports()[0] && reports());
      t.diagnostic(`started by the desktop: ${JSON.stringify(started)}`);
      assert.equal(started.posted, true);
      const sent = await until('its Notify', async () => notifies[notifiesBefore]?.entry && notifies[notifiesBefore]);
      // GNOME Shell launches through GIO, which names the entry and the pid.
      // Plasma's launcher puts the application in a systemd unit, but only
      // where a systemd user manager runs; here, without one, it tells
      // nothing, and the host's own variable counts.
      const expected = server.desktop.launchedBy === 'gio' ? APPS.launched : APPS.notes;
      assert.deepEqual(sent, { appName: expected.name, entry: expected.id }, JSON.stringify(started));

      // What a click does once the host has exited: measured, not relied on.
      const popup = await settledPopup();
      const signalsBefore = signals.length;
      await click(popup, server.clicks.find((c) => c.response === 'default').at, 1);
      await sleep(3000);
      // Who sent each signal: the notification name's owner, or another name
      // (on GNOME Shell, the shell's own).
      const serverOwner = (await tool('dbus-send', '--session', '--print-reply', '--dest=org.freedesktop.DBus',
        '/org/freedesktop/DBus', 'org.freedesktop.DBus.GetNameOwner', 'string:org.freedesktop.Notifications'))
        .match(/string "([^"]*)"/)[1];
      const fromWhom = signals.slice(signalsBefore).map((x) =>
        `${x.member} from ${x.sender === serverOwner ? 'the notification name\'s owner' : 'another name'} to ${x.destination}`);
      t.diagnostic(`a click after its host exited: signals ${JSON.stringify(fromWhom)}, ` +
        `popups ${(await popups()).length}, host starts ${reports().length}`);
    }

    // A click on a notification whose host has exited: the desktop has the
    // bus start the application again from its service file, and the
    // application's handler, set a while after it starts, gets the click.
    if (server.desktop?.startsForClick) {
      const reportFile = path.join(dir, RELAUNCH_REPORT);
      const relaunchReports = () => (fs.existsSync(reportFile)
        ? fs.readFileSync(reportFile, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : []);
      const starts = () => relaunchReports().filter((r) => r.event === 'start').map((r) => r.pid);
      const responsesOf = (pid) => relaunchReports().filter((r) => r.event === 'response' && r.pid === pid)
        .map((r) => [r.id, r.action]);
      const hostEnv = { ...plain, DBUS_SESSION_BUS_ADDRESS: address, DISPLAY: display };
      // The shell's own interface carries no sound: the running host plays
      // it, on a sound server of the suite's.
      const sound = await testbed.startSoundServer({ env: plain });
      const startHost = (name, extra) => {
        const child = spawn(process.execPath, [CLICKHOST, relaunchConfig(env, name, extra)],
          { env: hostEnv, stdio: ['pipe', 'ignore', 'inherit'] });
        children.push(child);
        return { child, exited: new Promise((resolve) => child.on('exit', resolve)) };
      };
      const nameOwned = () => owned(APPS.relaunch.id);
      // What every host of the application wrote, for a failure's message.
      const told = () => JSON.stringify(relaunchReports());

      // A click made again only when nothing at all came of it (a desktop
      // under load can miss a click on a popup it has only just shown).
      const clickUntil = async (popup, interaction, what, came) => {
        await interact(popup, interaction);
        for (let again = 0; again < RECLICKS; again += 1) {
          if (await until(what, came, RECLICK_MS).catch(() => false)) return;
          const [still] = await popups();
          if (!still) break;
          t.diagnostic(`nothing came of the click on the ${interaction.what}: clicking again`);
          await interact(await settledPopup(), interaction);
        }
        await until(what, came, 30000).catch((e) => { throw new Error(`${e.message}; the hosts told: ${told()}`); });
      };

      for (const interaction of server.clicks.filter((c) => c.response === 'default' || c.response === 'action')) {
        const id = `relaunch-${interaction.response}`;
        await clearScreen();
        await idle();
        const first = startHost(`first-${interaction.response}`, { post: notification(id), exitWhenPosted: true });
        await first.exited;
        const posted = relaunchReports().find((r) => r.event === 'posted' && r.pid === first.child.pid);
        assert.equal(posted?.posted, true, told());
        await until('the application\'s name free', async () => !(await nameOwned()));
        const before = starts().length;
        const popup = await settledPopup();
        const clicked = Date.now();
        await clickUntil(popup, interaction, `the application started for a click on the ${interaction.what}`,
          async () => starts().length > before && responsesOf(starts()[before]).length > 0);
        const pid = starts()[before];
        t.diagnostic(`a click on the ${interaction.what} after its host exited: answered in the started ` +
          `application ${Date.now() - clicked} ms after the click`);
        await until('the started application gone', async () =>
          relaunchReports().some((r) => r.event === 'exit' && r.pid === pid));
        assert.equal(starts().length, before + 1, `one start for one click: ${told()}`);
        assert.deepEqual(responsesOf(pid), [[id, interaction.response]], told());
        await pointerAway();
        await noPopup();
      }

      // While the host runs, its click reaches it, once, and starts nothing.
      await clearScreen();
      await idle();
      const id = 'relaunch-running';
      const addsBefore = adds.length;
      // Posted twice: the later one replaces the first in the shell's list.
      const running = startHost('running', { stay: true, handlerAfterMs: 0,
        post: [notification(id, { body: 'running, first' }), notification(id, { body: 'running, later' })],
        env: { ...relaunchEnv(env), XDG_RUNTIME_DIR: sound.runtimeDir } });
      await until('the running host\'s posts', async () =>
        relaunchReports().filter((r) => r.event === 'posted' && r.pid === running.child.pid).length === 2);
      // Through the shell's own interface, as after a start for a click.
      await until('its AddNotification', async () => adds.length > addsBefore);
      assert.deepEqual(relaunchReports().filter((r) => r.event === 'posted' && r.pid === running.child.pid)
        .map((r) => r.posted), [true, true]);
      await until('the later text in the shell\'s list', async () => (await shellEval(BODIES)).includes('running, later'));
      await until('the running host\'s sound', async () => sound.streamsOf(running.child.pid) > 0);
      assert.ok(!(await shellEval(BODIES)).includes('running, first'), `replaced: ${await shellEval(BODIES)}`);
      await until('the application\'s name owned', nameOwned);
      const before = starts().length;
      const body = server.clicks.find((c) => c.response === 'default');
      await clickUntil(await settledPopup(), body, 'the running host\'s response',
        async () => responsesOf(running.child.pid).length > 0);
      await pointerAway();
      await noPopup();
      await sleep(HANDLER_AFTER_MS + 1000);
      assert.deepEqual(responsesOf(running.child.pid), [[id, 'default']], told());
      assert.equal(starts().length, before, `nothing started: ${told()}`);
      running.child.stdin.end();
      await running.exited;

      // Only the application with a service file posted through the shell's
      // own interface; the suite's own host, without one, posted as before.
      assert.deepEqual([...new Set(adds.map((a) => a.app))], [APPS.relaunch.id]);
      assert.ok(notifies.some((n) => n.entry === APPS.notes.id), 'the suite\'s own posts went out as Notify');
    }
  });
}
