'use strict';
// Which way a post goes, and the application's own object on the bus, with
// the scripted server standing in for GNOME Shell: a private bus with a
// service folder, so that the bus really starts an application for a click,
// and a data folder with the applications' desktop entries; every host is a
// real Node process with the real addon (clickhost.js). The real shell
// plays the same clicks in servers.test.js.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, execFile } = require('node:child_process');
const { promisify } = require('node:util');
const testbed = require('../testbed/testbed.js');
const dbus = require('../testbed/node_modules/dbus-next');

const PINDREL = path.resolve(process.env.PINDREL_ADDON);
const CLICKHOST = path.join(__dirname, 'clickhost.js');
// An id the bus can start (it has a service file), and one it cannot; both
// have desktop entries.
const STARTED = 'org.example.Started';
const UNSTARTED = 'org.example.Unstarted';
// Ids that must never become the host's name, though the bus has a service
// file for each: the desktop's own services, and an application without a
// desktop entry.
const NOT_OURS = [
  { what: 'the portal', id: 'org.freedesktop.portal.Desktop' },
  { what: 'a freedesktop.org service', id: 'org.freedesktop.ScreenSaver' },
  { what: 'a service in GTK\'s namespace', id: 'org.gtk.vfs.Daemon' },
  { what: 'an application without a desktop entry', id: 'org.example.NoEntry', noEntry: true },
];
const FAIL_EXPORT = path.resolve(process.env.PINDREL_FAIL_EXPORT_LIBRARY);
const WAIT_MS = 20000;

const run = promisify(execFile);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

let home;
let data;
let policy;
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
// What the bus and every host run with: the applications' entries in a
// data folder of their own.
function sessionEnv(extra = {}) {
  const env = { ...process.env, XDG_DATA_HOME: data, ...extra };
  for (const name of ['CHROME_DESKTOP', 'GIO_LAUNCHED_DESKTOP_FILE', 'GIO_LAUNCHED_DESKTOP_FILE_PID', 'NODE_TEST_CONTEXT']) {
    delete env[name];
  }
  return env;
}

// A host the suite starts; it leaves as its configuration says, or when
// its standard input closes (a staying host posts each line written there:
// host.post({...})).
function startHost(config, extraEnv = {}) {
  const env = sessionEnv({ DBUS_SESSION_BUS_ADDRESS: bus.address, ...extraEnv });
  const child = spawn(process.execPath, [CLICKHOST, hostConfig(config)], { env, stdio: ['pipe', 'ignore', 'inherit'] });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const of = () => reports().filter((r) => r.pid === child.pid);
  const post = async (notification) => {
    child.stdin.write(JSON.stringify(notification) + '\n');
    return until(`the post ${notification.id}`, () => of().find((r) => r.event === 'posted' && r.id === notification.id));
  };
  return { child, exited, of, post, stop: async () => { child.stdin.end(); await exited; } };
}

// The bus's policy beyond its own: rules given as XML, read again at once.
async function setPolicy(rules) {
  if (rules) {
    fs.writeFileSync(policy, '<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN" ' +
      `"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n<busconfig><policy context="default">${rules}` +
      '</policy></busconfig>\n');
  } else {
    fs.rmSync(policy, { force: true });
  }
  await bus.reload();
}

// The methods of a host's application object, called as a launcher or the
// shell would call them, on a connection of the suite's own.
async function callApplication(id, member, signature, body) {
  const client = dbus.sessionBus({ busAddress: bus.address });
  try {
    return await client.call(new dbus.Message({
      destination: id, path: '/' + id.replace(/\./g, '/').replace(/-/g, '_'), interface: 'org.freedesktop.Application',
      member, signature, body,
    }));
  } finally {
    client.disconnect();
  }
}

// The kernel's record of a process's memory, in kB: now (VmRSS) and at
// its peak (VmHWM).
function memoryOf(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number(status.match(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm'))[1]);
  return { rss: field('VmRSS'), peak: field('VmHWM') };
}

async function nameOwner(name) {
  try {
    const { stdout } = await run('dbus-send', [`--bus=${bus.address}`, '--print-reply', '--dest=org.freedesktop.DBus',
      '/org/freedesktop/DBus', 'org.freedesktop.DBus.GetNameOwner', `string:${name}`]);
    return stdout.match(/string "([^"]*)"/)[1];
  } catch { return null; }
}

// The server's records of posts made since `before`, once there are
// `count` of them: its output may come in after the host's own report.
async function postCalls(before, count = 1) {
  const calls = () => server.calls.slice(before).filter((x) => ['Notify', 'AddNotification'].includes(x.method));
  await until(`${count} posts at the server`, () => calls().length >= count);
  return calls();
}

const setServer = (name) => server.send({ cmd: 'information', value: [name, 'Example', '1.0', '1.2'] });

test.before(async () => {
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'pindrel-relaunch-'));
  const services = path.join(home, 'services');
  fs.mkdirSync(services);
  data = path.join(home, 'data');
  const applications = path.join(data, 'applications');
  fs.mkdirSync(applications, { recursive: true });
  policy = path.join(home, 'policy.conf');
  const entry = (id) => fs.writeFileSync(path.join(applications, `${id}.desktop`),
    `[Desktop Entry]\nType=Application\nName=${id}\nExec=true\n`);
  // What the bus runs for a click once no host owns the name: a host that
  // sets its handler a while after it starts, as a real application does.
  const relaunched = hostConfig({ app: STARTED, handlerAfterMs: 2000, exitAfterMs: 20000 });
  fs.writeFileSync(path.join(services, `${STARTED}.service`),
    `[D-BUS Service]\nName=${STARTED}\nExec=${process.execPath} ${CLICKHOST} ${relaunched}\n`);
  entry(STARTED);
  entry(UNSTARTED);
  // Nothing may ever start these.
  for (const { id, noEntry } of NOT_OURS) {
    fs.writeFileSync(path.join(services, `${id}.service`), `[D-BUS Service]\nName=${id}\nExec=/bin/false\n`);
    if (!noEntry) entry(id);
  }
  bus = await testbed.startBus({ serviceDirs: [services], env: sessionEnv(), include: policy });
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
        const calls = await postCalls(before, c.tried ? 2 : 1);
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
  const [added] = (await postCalls(before)).filter((x) => x.method === 'AddNotification');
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
  const refusals = [];
  for (const button of [undefined, 0]) {
    refusals.push((await server.send({ cmd: 'click', app: STARTED, id: 'build', button, fromOther: true })).refused);
  }
  await sleep(500);
  assert.deepEqual(responses(), [], 'a click from a stranger');
  assert.deepEqual(refusals, Array(2).fill('org.freedesktop.DBus.Error.AccessDenied'));

  await server.send({ cmd: 'click', app: STARTED, id: 'build' });
  await until('the click\'s response', () => responses().length === 1);
  await server.send({ cmd: 'click', app: STARTED, id: 'build', button: 0 });
  await until('the button\'s response', () => responses().length === 2);
  await sleep(500);
  assert.deepEqual(responses(), [['build', 'default'], ['build', 'action']]);

  // A second instance leaves the name to the first, and posts the
  // freedesktop way: a click on its notification comes back to it.
  const owner = await nameOwner(STARTED);
  const second = startHost({ app: STARTED, stay: true, handlerAfterMs: 0 });
  t.after(() => second.stop());
  const secondCalls = server.calls.length;
  await second.post({ id: 'second', title: 'Second' });
  assert.equal(await nameOwner(STARTED), owner);
  const posted = await postCalls(secondCalls);
  assert.deepEqual(posted.map((x) => x.method), ['Notify']);
  await server.send({ cmd: 'action', id: posted[0].id, key: 'default' });
  await until('the second one\'s click at the second', () => second.of().some((r) => r.event === 'response'));
  assert.deepEqual(second.of().filter((r) => r.event === 'response').map((r) => [r.id, r.action]),
    [['second', 'default']]);
  await sleep(300);
  assert.equal(responses().length, 2, 'the first host got no response of the second\'s');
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
      // The host of the case before (or of the test before) has exited, but
      // the bus may not have let its name go yet: this host would then find
      // it owned by another and post the freedesktop way.
      await until('the name free', async () => (await nameOwner(STARTED)) === null);
      fs.writeFileSync(keyfile, `${c.settings || ''}\n`);
      const before = server.calls.length;
      const host = startHost({ app: STARTED, stay: true, post: { id: 'sounded', title: 'Sounded' },
        env: { XDG_RUNTIME_DIR: sound.runtimeDir, GSETTINGS_BACKEND: 'keyfile', XDG_CONFIG_HOME: path.join(home, 'config') } });
      try {
        await until('the post', () => host.of().find((r) => r.event === 'posted'));
        assert.equal(host.of().find((r) => r.event === 'posted').posted, true);
        const [call] = await postCalls(before);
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

test('a launcher\'s Activate and Open are answered', async (t) => {
  await setServer('gnome-shell');
  const host = startHost({ app: STARTED, stay: true, handlerAfterMs: 0 });
  t.after(() => host.stop());
  await host.post({ id: 'launched', title: 'Launched' });
  await until('the application\'s name owned', async () => (await nameOwner(STARTED)) !== null);
  const platformData = { 'desktop-startup-id': new dbus.Variant('s', 'test-1') };
  await callApplication(STARTED, 'Activate', 'a{sv}', [platformData]);
  await callApplication(STARTED, 'Open', 'asa{sv}', [['file:///tmp/notes.txt'], platformData]);
  assert.deepEqual(host.of().filter((r) => r.event === 'response'), [], 'neither is a click');
});

// Each failure on the way to the name leaves the host posting the
// freedesktop way without the name, and the next post tries again: the
// bus's own refusals (a policy read again between the posts), and an
// export that fails in the host.
test('a claim that fails is tried again by the next post', async (t) => {
  const cases = [
    { what: 'ListActivatableNames fails once, then answers',
      policy: '<deny send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus" ' +
        'send_member="ListActivatableNames"/>' },
    { what: 'the bus refuses the name once, then gives it', policy: `<deny own="${STARTED}"/>` },
    { what: 'the export fails once, then succeeds', failExport: true },
  ];
  await setServer('gnome-shell');
  for (const c of cases) {
    await t.test(c.what, async () => {
      const flag = path.join(home, 'fail-export');
      if (c.policy) await setPolicy(c.policy);
      if (c.failExport) fs.writeFileSync(flag, '');
      // After whatever the suite itself runs with (the address sanitizer's
      // runtime must come first).
      const preload = [process.env.LD_PRELOAD, FAIL_EXPORT].filter(Boolean).join(':');
      const host = startHost({ app: STARTED, stay: true, handlerAfterMs: 0 },
        { LD_PRELOAD: preload, PINDREL_FAIL_EXPORT: flag });
      try {
        const way = async (id) => {
          const before = server.calls.length;
          assert.equal((await host.post({ id, title: id })).posted, true);
          return (await postCalls(before)).map((x) => x.method);
        };
        assert.deepEqual(await way('while failing'), ['Notify']);
        assert.equal(await nameOwner(STARTED), null);
        await setPolicy(null);
        fs.rmSync(flag, { force: true });
        assert.deepEqual(await way('once it works'), ['AddNotification']);
        assert.notEqual(await nameOwner(STARTED), null);
        // And the name is the host's: the shell's click comes back to it.
        await server.send({ cmd: 'click', app: STARTED, id: 'once it works' });
        await until('the click', () => host.of().some((r) => r.event === 'response'));
      } finally {
        await setPolicy(null);
        fs.rmSync(flag, { force: true });
        await host.stop();
        await until('the name free', async () => (await nameOwner(STARTED)) === null);
      }
    });
  }
});

// Only the owner of the shell's interface when a call arrives makes a
// click: a stranger that takes the name right after its call is refused,
// and the shell that gives the name up right after its call is heard.
// Nobody owns the name at first, as the suite's bus allows.
test('a click counts by who owned the shell\'s name when it came', async (t) => {
  await setServer('gnome-shell');
  const host = startHost({ app: STARTED, stay: true, handlerAfterMs: 0 });
  t.after(() => host.stop());
  await host.post({ id: 'raced', title: 'Raced' });
  await until('the application\'s name owned', async () => (await nameOwner(STARTED)) !== null);
  const responses = () => host.of().filter((r) => r.event === 'response');
  const ROUNDS = 20;
  try {
    const refusals = [];
    for (let round = 0; round < ROUNDS; round++) {
      await server.send({ cmd: 'shell', own: false });
      refusals.push((await server.send({ cmd: 'click', app: STARTED, id: 'raced', fromOther: true, thenTake: true })).refused);
      await server.send({ cmd: 'shell', own: false, fromOther: true });
      await server.send({ cmd: 'shell', own: true });
    }
    await sleep(300);
    assert.deepEqual(responses(), [], 'a stranger\'s clicks');
    assert.deepEqual(refusals, Array(ROUNDS).fill('org.freedesktop.DBus.Error.AccessDenied'));
    for (let round = 0; round < ROUNDS; round++) {
      const { refused } = await server.send({ cmd: 'click', app: STARTED, id: 'raced', thenRelease: true });
      assert.equal(refused, null, `round ${round}: the shell's click`);
      await until(`round ${round}'s response`, () => responses().length === round + 1);
      await server.send({ cmd: 'shell', own: true });
    }
  } finally {
    await server.send({ cmd: 'shell', own: true }).catch(() => {});
  }
});

// The kernel's record of the host's memory before and after: its peak may
// grow by a few of the calls at most, not by the flood.
test('a stranger\'s flood of large clicks leaves the host\'s memory flat', async (t) => {
  await setServer('gnome-shell');
  const host = startHost({ app: STARTED, stay: true, handlerAfterMs: 0 });
  t.after(() => host.stop());
  await host.post({ id: 'flooded', title: 'Flooded' });
  await until('the application\'s name owned', async () => (await nameOwner(STARTED)) !== null);
  const COUNT = 300;
  const BYTES = 4 * 1024 * 1024;
  const before = memoryOf(host.child.pid);
  const { refused } = await server.send({ cmd: 'flood', app: STARTED, count: COUNT, bytes: BYTES });
  const after = memoryOf(host.child.pid);
  t.diagnostic(`host memory: ${before.rss} kB before, peak ${after.peak} kB, ${after.rss} kB after ` +
    `${COUNT} calls of ${BYTES} bytes`);
  // The address sanitizer keeps freed memory aside on purpose (256 MB by
  // default): under it the host's memory says nothing of the host's code.
  if (!/libasan/.test(process.env.LD_PRELOAD || '')) {
    assert.ok(after.peak - before.rss < 64 * 1024, `peak ${after.peak} kB from ${before.rss} kB`);
    assert.ok(after.rss - before.rss < 32 * 1024, `${after.rss} kB after, from ${before.rss} kB`);
  }
  assert.equal(refused, COUNT);
  assert.deepEqual(host.of().filter((r) => r.event === 'response'), []);
  // And the host still answers the shell.
  await server.send({ cmd: 'click', app: STARTED, id: 'flooded' });
  await until('the shell\'s click', () => host.of().some((r) => r.event === 'response'));
});

test('an id that is not an application\'s own takes no name, and posts the freedesktop way', async (t) => {
  await setServer('gnome-shell');
  for (const c of NOT_OURS) {
    await t.test(c.what, async () => {
      const before = server.calls.length;
      const host = startHost({ app: c.id, stay: true, handlerAfterMs: 0 });
      try {
        assert.equal((await host.post({ id: 'which-name', title: 'Which name' })).posted, true);
        await sleep(300);
        assert.equal(await nameOwner(c.id), null);
        const calls = await postCalls(before);
        assert.deepEqual(calls.map((x) => x.method), ['Notify']);
      } finally {
        await host.stop();
      }
    });
  }
});
