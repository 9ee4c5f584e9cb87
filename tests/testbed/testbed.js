// The test bed for everything that talks to the notification service: a
// private D-Bus session bus and a scripted notification server, each in a
// process of its own, torn down when the test ends (also when it fails).
//
// As a module:
//   const testbed = require('<root>/tests/testbed/testbed.js');
//   const bus = await testbed.startBus();          // { address, pid, stop() }
//     (option anyUser: processes of other users may connect too, for a
//      server that refuses to run as root; option system: a bus of the
//      system type, for a desktop that needs its own system bus; option
//      serviceDirs: folders of D-Bus service files, from which the bus
//      starts a program for a name nobody owns; option env: the bus's
//      environment, which the programs it starts inherit; option
//      include: a file of further configuration, read now and again at
//      each bus.reload(), so that a test can change the bus's policy)
//   const server = await testbed.startServer(bus.address, { capabilities: ['actions'] });
//     (option onLine(text): called with every output line after "ready";
//      option shell: it owns GNOME Shell's own interface as well)
//     server.name                the server's unique name on the bus
//     server.calls               every call received so far ({method, sender, id, args})
//     await server.send({cmd: 'action', id: 1, key: 'default'})   resolves when done
//     await server.waitForCall(c => c.method === 'Notify', 5000)  next/earlier matching call
//     await server.stop()
//   const sound = await testbed.startSoundServer();   // below
//   testbed.noBusAddress()      an address where no bus listens
//   testbed.env(bus.address)    process.env with DBUS_SESSION_BUS_ADDRESS set
//   await testbed.stopAll()     stops everything started (also run at exit)
// Commands and call records are those of notification-server.js.
//
// As a program (for tests written in other languages):
//   node testbed.js [--no-server] [--capabilities a,b] [--lifetime seconds]
// prints {"event":"bus","address":...,"pid":...}, then the server's output lines;
// each line on its standard input is passed to the server. End of input,
// SIGTERM or the lifetime (default 300 s) stops the server and the bus.
'use strict';

const { spawn, execFile } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

const CONFIG = path.join(__dirname, 'session-bus.conf');
const SERVER = path.join(__dirname, 'notification-server.js');
const STARTUP_MS = 10000;

const running = new Set();

function track(child) {
  running.add(child);
  child.on('exit', () => running.delete(child));
  return child;
}

function killNow(child) {
  if (child.exitCode === null && child.signalCode === null) {
    try { child.kill('SIGKILL'); } catch { /* already gone */ }
  }
}

process.on('exit', () => { for (const child of running) killNow(child); });

function stopChild(child, signal = 'SIGTERM') {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve();
    const timer = setTimeout(() => killNow(child), 2000);
    child.once('exit', () => { clearTimeout(timer); resolve(); });
    try { child.kill(signal); } catch { resolve(); }
  });
}

// First line of a child's standard output (or of another of its streams), or
// an error when it ends first.
function firstLine(child, what, stream = child.stdout) {
  return new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: stream });
    const timer = setTimeout(() => reject(new Error(`${what} did not start within ${STARTUP_MS} ms`)), STARTUP_MS);
    lines.once('line', (line) => { clearTimeout(timer); resolve({ line, lines }); });
    child.once('exit', (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`${what} exited (${code ?? signal}) before it was ready`));
    });
    child.once('error', (e) => { clearTimeout(timer); reject(new Error(`${what}: ${e.message}`)); });
  });
}

async function startBus({ anyUser = false, system = false, serviceDirs = [], env: busEnv = process.env,
  include = null } = {}) {
  let config = CONFIG;
  if (anyUser || system || serviceDirs.length || include) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'testbed-bus-'));
    config = path.join(dir, 'session-bus.conf');
    let text = fs.readFileSync(CONFIG, 'utf8');
    if (anyUser) text = text.replace('<policy context="default">', '<policy context="default">\n    <allow user="*"/>');
    if (system) text = text.replace('<type>session</type>', '<type>system</type>');
    for (const dir of serviceDirs) text = text.replace('</busconfig>', `  <servicedir>${dir}</servicedir>\n</busconfig>`);
    if (include) text = text.replace('</busconfig>', `  <include ignore_missing="yes">${include}</include>\n</busconfig>`);
    fs.writeFileSync(config, text);
  }
  const child = track(spawn('dbus-daemon', [`--config-file=${config}`, '--nofork', '--print-address=1'],
                            { env: busEnv, stdio: ['ignore', 'pipe', 'pipe'] }));
  // Unprivileged runs cannot raise the descriptor limit, a test may watch
  // the bus with dbus-monitor or reload its configuration; those notices
  // are noise.
  readline.createInterface({ input: child.stderr }).on('line', (line) => {
    if (!/Failed to set fd limit|became a monitor|Monitoring connection .* closed|Activating service name=|Successfully activated service|Reloaded configuration/.test(line)) {
      process.stderr.write(line + '\n');
    }
  });
  // A configuration that includes a file is kept until the bus ends, for
  // its reloads.
  const removeConfig = () => { if (config !== CONFIG) fs.rmSync(path.dirname(config), { recursive: true, force: true }); };
  const { line, lines } = await firstLine(child, 'dbus-daemon')
    .finally(() => { if (!include) removeConfig(); });
  if (include) child.once('exit', removeConfig);
  lines.close();
  child.stdout.resume();
  const address = line.trim();
  // Answered once the bus has read its configuration again.
  const reload = () => new Promise((resolve, reject) => {
    execFile('dbus-send', [`--bus=${address}`, '--print-reply', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus',
      'org.freedesktop.DBus.ReloadConfig'], (error) => (error ? reject(error) : resolve()));
  });
  return { address, pid: child.pid, process: child, reload, stop: () => stopChild(child) };
}

async function startServer(address, { capabilities = ['actions', 'body'], onLine, shell = false } = {}) {
  const child = track(spawn(process.execPath, [SERVER, '--address', address, '--capabilities', capabilities.join(','),
    ...(shell ? ['--shell'] : [])], { stdio: ['pipe', 'pipe', 'inherit'] }));
  const { line, lines } = await firstLine(child, 'notification server');
  const ready = JSON.parse(line);
  if (ready.event !== 'ready') throw new Error(`notification server: ${line}`);

  const calls = [];
  const callWaiters = [];
  const acks = new Map();
  let nextTag = 1;
  lines.on('line', (text) => {
    if (onLine) onLine(text);
    let event;
    try { event = JSON.parse(text); } catch { return; }
    if (event.event === 'call') {
      calls.push(event);
      for (const waiter of [...callWaiters]) waiter();
    } else if ((event.event === 'ok' || event.event === 'error') && acks.has(event.tag)) {
      const { resolve, reject } = acks.get(event.tag);
      acks.delete(event.tag);
      if (event.event === 'ok') resolve(event); else reject(new Error(event.message));
    }
  });
  child.once('exit', () => {
    for (const { reject } of acks.values()) reject(new Error('notification server exited'));
    acks.clear();
  });

  return {
    name: ready.name,
    process: child,
    calls,
    send(command) {
      const tag = nextTag++;
      return new Promise((resolve, reject) => {
        acks.set(tag, { resolve, reject });
        child.stdin.write(JSON.stringify({ ...command, tag }) + '\n');
      });
    },
    waitForCall(predicate, timeoutMs = 5000) {
      return new Promise((resolve, reject) => {
        const check = () => {
          const found = calls.find(predicate);
          if (!found) return false;
          const index = callWaiters.indexOf(check);
          if (index >= 0) callWaiters.splice(index, 1);
          clearTimeout(timer);
          resolve(found);
          return true;
        };
        const timer = setTimeout(() => {
          const index = callWaiters.indexOf(check);
          if (index >= 0) callWaiters.splice(index, 1);
          reject(new Error(`no matching call within ${timeoutMs} ms; calls: ${JSON.stringify(calls)}`));
        }, timeoutMs);
        if (!check()) callWaiters.push(check);
      });
    },
    stop: () => stopChild(child),
  };
}

// A virtual X display that picks a free number itself (Xvfb -displayfd), so
// that tests can run side by side; stopped with everything else.
async function startDisplay({ width = 640, height = 480, env: childEnv = process.env } = {}) {
  const child = track(spawn('Xvfb', ['-displayfd', '3', '-nolisten', 'tcp', '-screen', '0', `${width}x${height}x24`],
                            { env: childEnv, stdio: ['ignore', 'ignore', 'ignore', 'pipe'] }));
  const { line, lines } = await firstLine(child, 'Xvfb', child.stdio[3]);
  lines.close();
  return { display: `:${line.trim()}`, child };
}

// A sound server of its own, PipeWire with its PulseAudio server beside it,
// as a desktop session runs them, so that a program plays there through
// either protocol (its ALSA plugin is every program's default device once
// pipewire-alsa is installed), and a record of every stream played on it,
// for checking who sounded a notification. A stream is a process's when its
// client's pid is that process's: PipeWire's own record of it
// (pipewire.sec.pid, from the socket) for a client of its own protocol, or
// the pid the PulseAudio client gave (application.process.id) for a
// stream that came through the PulseAudio server.
//   const sound = await testbed.startSoundServer();
//     sound.runtimeDir     its XDG_RUNTIME_DIR: a program in it plays there
//     sound.streamsOf(pid) how many playback streams that process opened
async function startSoundServer({ env: childEnv = process.env } = {}) {
  const runtimeDir = fs.mkdtempSync(path.join(os.tmpdir(), 'testbed-sound-'));
  fs.chmodSync(runtimeDir, 0o700);
  process.on('exit', () => fs.rmSync(runtimeDir, { recursive: true, force: true }));
  const env = { ...childEnv, XDG_RUNTIME_DIR: runtimeDir };
  delete env.DBUS_SESSION_BUS_ADDRESS;  // nothing of it is needed; its absence is only logged
  const deadline = Date.now() + STARTUP_MS;
  const until = async (what, file) => {
    while (!fs.existsSync(path.join(runtimeDir, file))) {
      if (Date.now() > deadline) throw new Error(`${what} did not start within ${STARTUP_MS} ms`);
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  };
  track(spawn('pipewire', [], { env, stdio: 'ignore' }));
  await until('pipewire', 'pipewire-0');
  track(spawn('pipewire', ['-c', 'pipewire-pulse.conf'], { env, stdio: 'ignore' }));
  await until('pipewire-pulse', path.join('pulse', 'native'));
  // pw-mon prints each object as it is added or changed: a header line, its
  // id and type, then its properties as key = "value".
  const objects = new Map();
  const monitor = track(spawn('pw-mon', [], { env, stdio: ['ignore', 'pipe', 'ignore'] }));
  let current = null;
  readline.createInterface({ input: monitor.stdout }).on('line', (line) => {
    if (/^(added|changed):$/.test(line)) { current = {}; return; }
    if (!current) return;
    const id = line.match(/^\tid: (\d+)$/);
    if (id) {
      current = objects.get(id[1]) || { id: id[1], props: {} };
      objects.set(id[1], current);
      return;
    }
    const type = line.match(/^\ttype: PipeWire:Interface:(\w+)/);
    if (type && current.props) current.type = type[1];
    const prop = line.match(/^\s*\*?\s*([\w.-]+) = "(.*)"$/);
    if (prop && current.props) current.props[prop[1]] = prop[2];
  });
  // Connected once it has listed the server's own objects.
  while (![...objects.values()].some((o) => o.type === 'Core')) {
    if (Date.now() > deadline) throw new Error(`pw-mon did not connect within ${STARTUP_MS} ms`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  const streamsOf = (pid) => {
    const clientPid = (client) => client?.props['application.process.id'] === String(pid) ||
      client?.props['pipewire.sec.pid'] === String(pid);
    return [...objects.values()].filter((o) => o.type === 'Node' &&
      o.props['media.class'] === 'Stream/Output/Audio' &&
      (o.props['application.process.id'] === String(pid) || clientPid(objects.get(o.props['client.id'])))).length;
  };
  return { runtimeDir, streamsOf };
}

function noBusAddress() {
  return `unix:path=${path.join('/nonexistent', `no-bus-${process.pid}`, 'bus')}`;
}

function env(address, extra = {}) {
  return { ...process.env, DBUS_SESSION_BUS_ADDRESS: address, ...extra };
}

async function stopAll() {
  await Promise.all([...running].map((child) => stopChild(child)));
}

module.exports = { startBus, startServer, startDisplay, startSoundServer, noBusAddress, env, stopAll };

async function cli(argv) {
  let withServer = true;
  let capabilities;
  let lifetime = 300;
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--no-server') withServer = false;
    else if (argv[i] === '--capabilities') capabilities = argv[++i].split(',').filter(Boolean);
    else if (argv[i] === '--lifetime') lifetime = Number(argv[++i]);
  }
  let finishing = false;
  const finish = async (code) => {
    if (finishing) return;
    finishing = true;
    await stopAll();
    process.exit(code);
  };
  process.on('SIGTERM', () => finish(0));
  process.on('SIGINT', () => finish(0));
  setTimeout(() => finish(0), lifetime * 1000).unref();

  const bus = await startBus();
  process.stdout.write(JSON.stringify({ event: 'bus', address: bus.address, pid: bus.process.pid }) + '\n');
  bus.process.once('exit', () => finish(1));

  if (!withServer) {
    process.stdin.on('end', () => finish(0));
    process.stdin.resume();
    return;
  }
  // Pass every later line of the server through, and every input line to it.
  const onLine = (line) => process.stdout.write(line + '\n');
  const server = await startServer(bus.address, { ...(capabilities ? { capabilities } : {}), onLine });
  process.stdout.write(JSON.stringify({ event: 'ready', name: server.name }) + '\n');
  // Input read only now: lines that came early wait in the pipe.
  const input = readline.createInterface({ input: process.stdin });
  input.on('line', (line) => server.process.stdin.write(line + '\n'));
  input.on('close', () => finish(0));
  server.process.once('exit', () => finish(1));
}

if (require.main === module) {
  cli(process.argv.slice(2)).catch((e) => {
    process.stderr.write(`testbed: ${e.message}\n`);
    stopAll().then(() => process.exit(1));
  });
}
