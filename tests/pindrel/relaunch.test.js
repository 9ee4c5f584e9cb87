'use strict';
// Which way a post goes, and the application's own object on the bus, with
// the scripted server standing in for GNOME Shell: a private bus with a
// service folder, so that the bus really starts an application for a click;
// every host is a real Node process with the real addon (clickhost.js).
// The real shell plays the same clicks in servers.test.js.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, execFile } = require('node:child_process');
const { promisify } = require('node:util');
const testbed = require('../testbed/testbed.js');

const PINDREL = path.resolve(process.env.PINDREL_ADDON);
const CLICKHOST = path.join(__dirname, 'clickhost.js');
// An id the bus can start (it has a service file), and one it cannot.
const STARTED = 'org.example.Started';
const UNSTARTED = 'org.example.Unstarted';
const WAIT_MS = 20000;

const run = promisify(execFile);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

let home;
let bus;
let server;
let sound;
let serial = 0;

function hostConfig(config) {
  const file = path.join(home, `host-${++serial}.json`);
  fs.writeFileSync(file, JSON.stringify({ addon: PINDREL, report: path.join(home, 'report.jsonl'), ...config }));
  return file;
}

function reports() {
  const file = path.join(home, 'report.jsonl');
  return fs.existsSync(file) ? fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : [];
}

async function until(what, probe, timeoutMs = WAIT_MS) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}; reports: ${JSON.stringify(reports())}`);
    await sleep(50);
  }
}

// A host the suite starts; it leaves as its configuration says, or when
// its standard input closes.
function startHost(config) {
  const env = { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus.address };
  for (const name of ['CHROME_DESKTOP', 'GIO_LAUNCHED_DESKTOP_FILE', 'GIO_LAUNCHED_DESKTOP_FILE_PID', 'NODE_TEST_CONTEXT']) {
    delete env[name];
  }
  const child = spawn(process.execPath, [CLICKHOST, hostConfig(config)], { env, stdio: ['pipe', 'ignore', 'inherit'] });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const of = () => reports().filter((r) => r.pid === child.pid);
  return { child, exited, of, stop: async () => { child.stdin.end(); await exited; } };
}

async function nameOwner(name) {
  try {
    const { stdout } = await run('dbus-send', [`--bus=${bus.address}`, '--print-reply', '--dest=org.freedesktop.DBus',
      '/org/freedesktop/DBus', 'org.freedesktop.DBus.GetNameOwner', `string:${name}`]);
    return stdout.match(/string "([^"]*)"/)[1];
  } catch { return null; }
}

const setServer = (name) => server.send({ cmd: 'information', value: [name, 'Example', '1.0', '1.2'] });

test.before(async () => {
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'pindrel-relaunch-'));
  const services = path.join(home, 'services');
  fs.mkdirSync(services);
  // What the bus runs for a click once no host owns the name: a host that
  // sets its handler a while after it starts, as a real application does.
  const relaunched = hostConfig({ app: STARTED, handlerAfterMs: 2000, exitAfterMs: 20000 });
  fs.writeFileSync(path.join(services, `${STARTED}.service`),
    `[D-BUS Service]\nName=${STARTED}\nExec=${process.execPath} ${CLICKHOST} ${relaunched}\n`);
  bus = await testbed.startBus({ serviceDirs: [services] });
  server = await testbed.startServer(bus.address, { capabilities: ['actions', 'body', 'body-markup'], shell: true });
  sound = await testbed.startSoundServer();
});
test.after(async () => {
  await testbed.stopAll();
  fs.rmSync(home, { recursive: true, force: true });
});

test('the way a post goes', async (t) => {
  const cases = [
    { what: 'GNOME Shell, its own interface, an id the bus can start: the shell\'s interface',
      app: STARTED, via: 'AddNotification' },
    { what: 'KDE Plasma: the freedesktop interface', app: STARTED, serverName: 'Plasma', via: 'Notify' },
    { what: 'another server: the freedesktop interface', app: STARTED, serverName: 'example-server', via: 'Notify' },
    { what: 'nobody owns the shell\'s interface', app: STARTED, noShell: true, via: 'Notify' },
    { what: 'an id without a service file', app: UNSTARTED, via: 'Notify' },
    { what: 'no id', app: null, via: 'Notify' },
    { what: 'the shell does not know the application: the freedesktop interface', app: STARTED, invalidApp: true,
      via: 'Notify', tried: true },
  ];
  for (const c of cases) {
    await t.test(c.what, async () => {
      await setServer(c.serverName || 'gnome-shell');
      if (c.noShell) await server.send({ cmd: 'shell', own: false });
      if (c.invalidApp) {
        await server.send({ cmd: 'fail', method: 'AddNotification', name: 'org.gtk.Notifications.InvalidApp',
          message: 'The app by ID "org.example.Started" could not be found' });
      }
      try {
        const before = server.calls.length;
        const host = startHost({ app: c.app, post: { id: 'which-way', title: 'Which way', body: 'a <b>body</b>' },
          exitWhenPosted: true });
        await host.exited;
        assert.deepEqual(host.of().find((r) => r.event === 'posted').posted, true);
        const calls = server.calls.slice(before).filter((x) => ['Notify', 'AddNotification'].includes(x.method));
        assert.deepEqual(calls.map((x) => x.method), c.tried ? ['AddNotification', 'Notify'] : [c.via]);
      } finally {
        if (c.noShell) await server.send({ cmd: 'shell', own: true });
        if (c.invalidApp) await server.send({ cmd: 'fail', method: 'AddNotification', name: null });
      }
    });
  }
});

test('through the shell: what is posted, and a click from the shell or from anyone else', async (t) => {
  await setServer('gnome-shell');
  const before = server.calls.length;
  const host = startHost({ app: STARTED, stay: true, handlerAfterMs: 0,
    post: { id: 'build', title: 'Build finished', body: 'a <b>body</b>', actionTitle: 'Open log' } });
  t.after(() => host.stop());
  await until('the post', () => host.of().find((r) => r.event === 'posted'));
  const [added] = server.calls.slice(before).filter((x) => x.method === 'AddNotification');
  const { notification } = added.args;
  assert.equal(added.args.app, STARTED);
  assert.equal(added.args.id, 'build');
  // Plain text: the shell does not read the body as markup.
  assert.equal(notification.title, 'Build finished');
  assert.equal(notification.body, 'a <b>body</b>');
  assert.match(notification['default-action'], /^app\./);
  assert.deepEqual(notification.buttons.map((b) => b.label), ['Open log']);
  // The name is the host's once its delegate is installed.
  await until('the application\'s name owned', async () => (await nameOwner(STARTED)) !== null);
  const responses = () => host.of().filter((r) => r.event === 'response').map((r) => [r.id, r.action]);

  // Any peer can call; only the owner of the shell's interface counts.
  await server.send({ cmd: 'click', app: STARTED, id: 'build', fromOther: true });
  await server.send({ cmd: 'click', app: STARTED, id: 'build', button: 0, fromOther: true });
  await sleep(500);
  assert.deepEqual(responses(), [], 'a click from a stranger');

  await server.send({ cmd: 'click', app: STARTED, id: 'build' });
  await until('the click\'s response', () => responses().length === 1);
  await server.send({ cmd: 'click', app: STARTED, id: 'build', button: 0 });
  await until('the button\'s response', () => responses().length === 2);
  await sleep(500);
  assert.deepEqual(responses(), [['build', 'default'], ['build', 'action']]);

  // A second instance leaves the name to the first: its clicks go there too.
  const owner = await nameOwner(STARTED);
  const second = startHost({ app: STARTED, stay: true, handlerAfterMs: 0, post: { id: 'second', title: 'Second' } });
  t.after(() => second.stop());
  await until('the second post', () => second.of().find((r) => r.event === 'posted'));
  await sleep(300);
  assert.equal(await nameOwner(STARTED), owner);
  await server.send({ cmd: 'click', app: STARTED, id: 'second' });
  await until('the second one\'s click at the first', () => responses().length === 3);
  assert.deepEqual(responses()[2], ['second', 'default']);
  assert.deepEqual(second.of().filter((r) => r.event === 'response'), []);
});

test('a click after the host exited starts the application, whose handler gets it', async (t) => {
  await setServer('gnome-shell');
  const host = startHost({ app: STARTED, post: { id: 'gone', title: 'Posted, then gone', actionTitle: 'Open log' },
    exitWhenPosted: true });
  await host.exited;
  await until('the name free', async () => (await nameOwner(STARTED)) === null);
  const startsBefore = reports().filter((r) => r.event === 'start').length;
  const clicked = Date.now();
  await server.send({ cmd: 'click', app: STARTED, id: 'gone', button: 0 });
  const started = reports().filter((r) => r.event === 'start').slice(startsBefore);
  assert.equal(started.length, 1, 'one application started for the click');
  const response = await until('the response', () => reports().find((r) => r.event === 'response' && r.pid === started[0].pid));
  assert.deepEqual([response.id, response.action], ['gone', 'action']);
  t.diagnostic(`the click answered ${Date.now() - clicked} ms after it was made`);
  await until('the started host gone', async () => reports().some((r) => r.event === 'exit' && r.pid === started[0].pid));
});

// The shell's own interface carries no sound: the host plays the sound the
// shell would have played for a freedesktop notification as it showed the
// banner, on a real sound server, and only when the desktop's settings (a
// keyfile of GNOME's, read through GIO) would have let the shell sound it.
test('a notification through the shell sounds from the host, as the shell would sound it', async (t) => {
  const keyfile = path.join(home, 'config', 'glib-2.0', 'settings', 'keyfile');
  fs.mkdirSync(path.dirname(keyfile), { recursive: true });
  const application = '[org/gnome/desktop/notifications/application/org-example-started]';
  const cases = [
    { what: 'sounds and banners on', streams: 1 },
    { what: 'a sound theme chosen', settings: '[org/gnome/desktop/sound]\ntheme-name=\'freedesktop\'', streams: 1 },
    { what: 'the application\'s sounds off', settings: `${application}\nenable-sound-alerts=false`, streams: 0 },
    { what: 'the application\'s banners off', settings: `${application}\nshow-banners=false`, streams: 0 },
    { what: 'do not disturb', settings: '[org/gnome/desktop/notifications]\nshow-banners=false', streams: 0 },
    { what: 'event sounds off', settings: '[org/gnome/desktop/sound]\nevent-sounds=false', streams: 0 },
    { what: 'KDE Plasma: the server sounds the post\'s sound-name', serverName: 'Plasma', streams: 0, hint: true },
  ];
  t.after(() => fs.rmSync(keyfile, { force: true }));
  for (const c of cases) {
    await t.test(c.what, async () => {
      await setServer(c.serverName || 'gnome-shell');
      fs.writeFileSync(keyfile, `${c.settings || ''}\n`);
      const before = server.calls.length;
      const host = startHost({ app: STARTED, stay: true, post: { id: 'sounded', title: 'Sounded' },
        env: { XDG_RUNTIME_DIR: sound.runtimeDir, GSETTINGS_BACKEND: 'keyfile', XDG_CONFIG_HOME: path.join(home, 'config') } });
      try {
        await until('the post', () => host.of().find((r) => r.event === 'posted'));
        assert.equal(host.of().find((r) => r.event === 'posted').posted, true);
        const [call] = server.calls.slice(before).filter((x) => ['Notify', 'AddNotification'].includes(x.method));
        assert.equal(call.method, c.hint ? 'Notify' : 'AddNotification');
        if (c.hint) assert.equal(call.args.hints['sound-name'], 'message-new-instant');
        if (c.streams) await until('the host\'s sound', () => sound.streamsOf(host.child.pid) > 0);
        await sleep(1000);
        assert.equal(sound.streamsOf(host.child.pid), c.streams);
      } finally {
        await host.stop();
      }
    });
  }
});
