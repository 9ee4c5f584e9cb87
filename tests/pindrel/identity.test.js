'use strict';
// Which application a host is on the desktop, and what the user set there:
// each host is a real Node process with the addons, started the way a
// desktop starts applications (in a unit of its own, or with the launcher's
// variables), against a private bus and the scripted server, which says what
// it received and which desktop it claims to be.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, execFile } = require('node:child_process');
const { promisify } = require('node:util');
const testbed = require('../testbed/testbed.js');

const PINDREL = path.resolve(process.env.PINDREL_ADDON);
const LUNVERY = path.resolve(process.env.LUNVERY_ADDON);
const SCHEMA = '/usr/share/glib-2.0/schemas/org.gnome.desktop.notifications.gschema.xml';

let bus;
let server;
let home;

// What a host reports: its status, the post's outcome, lunvery's snapshot.
const HOST = `
const pindrel = require(${JSON.stringify(PINDREL)});
const lunvery = require(${JSON.stringify(LUNVERY)});
(async () => {
  const status = await pindrel.getAuthorizationStatus();
  const granted = await pindrel.requestAuthorization();
  const posted = await pindrel.showNotification({ id: 'who', title: 'Who am I' }).catch((e) => e.message);
  const { status: snapshot, alertStyle } = lunvery.getLunvery();
  process.stdout.write(JSON.stringify({ status, granted, posted, snapshot, alertStyle }));
})();
`;

// A shell puts the host where the test wants it, then becomes the host, so
// that the pid it wrote is the host's.
const LAUNCH = `
if [ -n "$IDENTITY_CGROUP" ]; then echo $$ > "$IDENTITY_CGROUP/cgroup.procs" || exit 97; fi
if [ -n "$IDENTITY_OWN_PID" ]; then export GIO_LAUNCHED_DESKTOP_FILE_PID=$$; fi
unset IDENTITY_CGROUP IDENTITY_OWN_PID
exec "$@"
`;

// The writable unified cgroup hierarchy, where a test may make a unit's
// group as the service manager would; none when not root.
function cgroupRoot() {
  if (process.getuid() !== 0) return null;
  for (const line of fs.readFileSync('/proc/self/mountinfo', 'utf8').split('\n')) {
    const [mount, rest] = line.split(' - ');
    if (rest && rest.startsWith('cgroup2 ')) {
      const point = mount.split(' ')[4];
      try { fs.accessSync(point, fs.constants.W_OK); return point; } catch { /* read-only */ }
    }
  }
  return null;
}

async function runHost({ env = {}, unit, ownPid = false } = {}) {
  const clean = { ...process.env };
  for (const name of ['GIO_LAUNCHED_DESKTOP_FILE', 'GIO_LAUNCHED_DESKTOP_FILE_PID', 'CHROME_DESKTOP',
    'GSETTINGS_BACKEND', 'LANGUAGE', 'LC_ALL', 'LC_MESSAGES', 'LANG', 'NODE_TEST_CONTEXT']) delete clean[name];
  let group = null;
  if (unit) {
    group = path.join(cgroupRoot(), `pindrel-identity-${process.pid}`, unit);
    fs.mkdirSync(group, { recursive: true });
  }
  const before = server.calls.length;
  const child = spawn('/bin/sh', ['-c', LAUNCH, 'sh', process.execPath, '-e', HOST], {
    env: {
      ...clean, DBUS_SESSION_BUS_ADDRESS: bus.address, HOME: home,
      XDG_DATA_HOME: path.join(home, 'data'), XDG_CONFIG_HOME: path.join(home, 'config'),
      ...(group ? { IDENTITY_CGROUP: group } : {}), ...(ownPid ? { IDENTITY_OWN_PID: '1' } : {}), ...env,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  let err = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { err += d; });
  const code = await new Promise((resolve) => child.on('exit', resolve));
  if (group) {
    fs.rmdirSync(group);
    fs.rmdirSync(path.dirname(group));
  }
  assert.equal(code, 0, `host failed: ${err}`);
  const report = JSON.parse(out);
  const notify = server.calls.slice(before).find((c) => c.method === 'Notify');
  report.notify = notify ? { appName: notify.args.appName, appIcon: notify.args.appIcon,
    entry: notify.args.hints['desktop-entry'], sound: notify.args.hints['sound-name'] !== undefined } : null;
  return report;
}

function writeEntry(relative, text) {
  const file = path.join(home, 'data', 'applications', relative);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text);
  return file;
}

const setServer = (name) => server.send({ cmd: 'information', value: [name, 'Example', '1.0', '1.2'] });

test.before(async () => {
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'pindrel-identity-'));
  writeEntry('org.example.Notes.desktop', [
    '[Desktop Entry]', 'Type=Application', 'Name=Example Notes', 'Name[de]=Beispielnotizen',
    'Icon=org.example.Notes', 'Exec=true', '',
  ].join('\n'));
  writeEntry('example/sub.desktop', ['[Desktop Entry]', 'Type=Application', 'Name=Sub Folder App',
    'Icon=/opt/sub/icon.png', 'Exec=true', ''].join('\n'));
  bus = await testbed.startBus();
  server = await testbed.startServer(bus.address, { capabilities: ['actions', 'body', 'sound'] });
});
test.after(async () => {
  await testbed.stopAll();
  fs.rmSync(home, { recursive: true, force: true });
});

test('where the application id comes from, in order', async (t) => {
  await setServer('example-server');
  const notes = { appName: 'Example Notes', appIcon: 'org.example.Notes', entry: 'org.example.Notes', sound: true };
  const launched = path.join(home, 'data', 'applications', 'org.example.Notes.desktop');
  const cases = [
    { what: 'nothing names it: the executable, no hint', host: {},
      notify: { appName: 'node', appIcon: '', entry: undefined, sound: true } },
    { what: 'a browser runtime\'s own variable', host: { env: { CHROME_DESKTOP: 'org.example.Notes.desktop' } },
      notify: notes },
    { what: 'the entry\'s localized name', host: { env: { CHROME_DESKTOP: 'org.example.Notes.desktop', LANGUAGE: 'de' } },
      notify: { ...notes, appName: 'Beispielnotizen' } },
    { what: 'the GLib launcher\'s variables, for this very process', host: { ownPid: true,
      env: { GIO_LAUNCHED_DESKTOP_FILE: launched, CHROME_DESKTOP: 'org.example.Other.desktop' } }, notify: notes },
    { what: 'an entry in a subfolder: its id joins the folders with "-"', host: { ownPid: true,
      env: { GIO_LAUNCHED_DESKTOP_FILE: path.join(home, 'data', 'applications', 'example', 'sub.desktop') } },
      notify: { appName: 'Sub Folder App', appIcon: '/opt/sub/icon.png', entry: 'example-sub', sound: true } },
    { what: 'the launcher\'s variables inherited from a parent: not ours', host: {
      env: { GIO_LAUNCHED_DESKTOP_FILE: launched, GIO_LAUNCHED_DESKTOP_FILE_PID: '1' } },
      notify: { appName: 'node', appIcon: '', entry: undefined, sound: true } },
    { what: 'an id whose entry is not installed: the hint alone',
      host: { env: { CHROME_DESKTOP: 'org.example.Missing.desktop' } },
      notify: { appName: 'node', appIcon: '', entry: 'org.example.Missing', sound: true } },
    { what: 'a variable that is no file name is ignored', host: { env: { CHROME_DESKTOP: '../../etc/passwd' } },
      notify: { appName: 'node', appIcon: '', entry: undefined, sound: true } },
  ];
  for (const c of cases) {
    await t.test(c.what, async () => {
      const report = await runHost(c.host);
      assert.deepEqual(report.notify, c.notify);
      assert.equal(report.posted, true);
      assert.equal(report.status, 'authorized');
    });
  }

  const root = cgroupRoot();
  const units = [
    ['GNOME Shell\'s scope', 'app-gnome-org.example.Notes-4242.scope'],
    ['Plasma\'s scope', 'app-org.example.Notes-0c1f3e5a9b7d4f00a1b2c3d4e5f60718.scope'],
    ['a service unit', 'app-org.example.Notes@0c1f3e5a9b7d4f00a1b2c3d4e5f60718.service'],
  ];
  for (const [what, unit] of units) {
    await t.test(`the process's own unit: ${what}, ahead of the variables`,
      { skip: root ? false : 'no writable cgroup2 hierarchy (needs root)' }, async () => {
        const report = await runHost({ unit, env: { CHROME_DESKTOP: 'org.example.Other.desktop' } });
        assert.deepEqual(report.notify, notes);
      });
  }
});

test('GNOME Shell: the application\'s settings decide', { skip: fs.existsSync(SCHEMA) ? false : `no ${SCHEMA}` },
  async (t) => {
    const keyfile = path.join(home, 'config', 'glib-2.0', 'settings', 'keyfile');
    fs.mkdirSync(path.dirname(keyfile), { recursive: true });
    const withSettings = (settings) => {
      // GNOME's canonical form of org.example.Notes.
      fs.writeFileSync(keyfile, `[org/gnome/desktop/notifications/application/org-example-notes]\n${settings}\n`);
      return { env: { CHROME_DESKTOP: 'org.example.Notes.desktop', GSETTINGS_BACKEND: 'keyfile' } };
    };
    t.after(() => fs.rmSync(keyfile, { force: true }));
    await setServer('gnome-shell');

    await t.test('notifications off: denied everywhere, and nothing is posted', async () => {
      const report = await runHost(withSettings('enable=false'));
      assert.equal(report.status, 'denied');
      assert.equal(report.granted, false);
      assert.equal(report.snapshot, 'denied');
      assert.equal(report.alertStyle, 'none');
      assert.equal(report.notify, null);
      assert.equal(report.posted, 'UNErrorDomain 1: Notifications are turned off for Example Notes in the desktop\'s settings');
    });
    await t.test('banners off: alert style none, still posted', async () => {
      const report = await runHost(withSettings('show-banners=false'));
      assert.deepEqual([report.status, report.snapshot, report.alertStyle, report.posted], ['authorized', 'authorized', 'none', true]);
      assert.equal(report.notify.sound, true);
    });
    await t.test('sounds off: posted without a sound', async () => {
      const report = await runHost(withSettings('enable-sound-alerts=false'));
      assert.equal(report.posted, true);
      assert.equal(report.notify.sound, false);
      assert.equal(report.alertStyle, 'banner');
    });
    await t.test('another application\'s settings change nothing', async () => {
      fs.writeFileSync(keyfile, '[org/gnome/desktop/notifications/application/org-example-other]\nenable=false\n');
      const report = await runHost({ env: { CHROME_DESKTOP: 'org.example.Notes.desktop', GSETTINGS_BACKEND: 'keyfile' } });
      assert.deepEqual([report.status, report.posted, report.alertStyle], ['authorized', true, 'banner']);
    });
    await t.test('a server that is not GNOME Shell: GNOME\'s settings do not apply', async () => {
      await setServer('example-server');
      t.after(() => setServer('gnome-shell'));
      const report = await runHost(withSettings('enable=false'));
      assert.deepEqual([report.status, report.posted], ['authorized', true]);
    });
    await t.test('no application id: no settings are read', async () => {
      const report = await runHost({ env: { GSETTINGS_BACKEND: 'keyfile' } });
      assert.deepEqual([report.status, report.posted], ['authorized', true]);
    });
  });

test('GNOME Shell without its settings schema installed: the host goes on as before', async () => {
  await setServer('gnome-shell');
  // An empty schema folder stands in for a machine without GNOME's schemas.
  const schemas = fs.mkdtempSync(path.join(home, 'schemas-'));
  const report = await runHost({ env: { CHROME_DESKTOP: 'org.example.Notes.desktop',
    XDG_DATA_DIRS: schemas } });
  assert.deepEqual([report.status, report.posted, report.snapshot], ['authorized', true, 'authorized']);
});

test('KDE Plasma: the application\'s group of plasmanotifyrc', async (t) => {
  const rc = path.join(home, 'config', 'plasmanotifyrc');
  fs.mkdirSync(path.dirname(rc), { recursive: true });
  t.after(() => fs.rmSync(rc, { force: true }));
  await setServer('Plasma');
  const env = { CHROME_DESKTOP: 'org.example.Notes.desktop' };
  const cases = [
    { what: 'popups off: alert style none', rc: '[Applications][org.example.Notes]\nShowPopups=false\n', style: 'none' },
    { what: 'popups on', rc: '[Applications][org.example.Notes]\nShowPopups=true\nShowInHistory=false\n', style: 'banner' },
    { what: 'another application\'s group', rc: '[Applications][org.example.Other]\nShowPopups=false\n', style: 'banner' },
    { what: 'a group nested deeper', rc: '[Applications][org.example.Notes][More]\nShowPopups=false\n', style: 'banner' },
    { what: 'no file', rc: null, style: 'banner' },
  ];
  for (const c of cases) {
    await t.test(c.what, async () => {
      if (c.rc === null) fs.rmSync(rc, { force: true }); else fs.writeFileSync(rc, c.rc);
      const report = await runHost({ env });
      assert.deepEqual([report.status, report.snapshot, report.alertStyle, report.posted], ['authorized', 'authorized', c.style, true]);
    });
  }
  // A change while the host runs counts from the next question: the file is
  // kept only while it stays as it was.
  await t.test('a change while the host runs', async () => {
    const group = (popups) => `[Applications][org.example.Notes]\nShowPopups=${popups}\n`;
    fs.writeFileSync(rc, group(true));
    const script = `
      const fs = require('fs');
      const lunvery = require(${JSON.stringify(LUNVERY)});
      const styles = [lunvery.getLunvery().alertStyle, lunvery.getLunvery().alertStyle];
      fs.writeFileSync(process.env.RC, ${JSON.stringify(group(false))});
      styles.push(lunvery.getLunvery().alertStyle);
      fs.writeFileSync(process.env.RC, ${JSON.stringify(group(true))});
      styles.push(lunvery.getLunvery().alertStyle);
      process.stdout.write(JSON.stringify(styles));`;
    const clean = { ...process.env };
    delete clean.NODE_TEST_CONTEXT;
    const { stdout } = await promisify(execFile)(process.execPath, ['-e', script], { env: { ...clean,
      DBUS_SESSION_BUS_ADDRESS: bus.address, HOME: home, XDG_CONFIG_HOME: path.join(home, 'config'), RC: rc, ...env } });
    assert.deepEqual(JSON.parse(stdout), ['banner', 'banner', 'none', 'banner']);
  });
});
