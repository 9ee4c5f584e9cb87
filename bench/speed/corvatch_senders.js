#!/usr/bin/env node
'use strict';
// How often corvatch knows the sender of a quit request, by the kind of
// sender: /bin/kill (which exits right after kill(2)) and a sender that
// stays alive until the request has been reported (corvatch_sendsig -w,
// copied under a listed name), taking turns, with busy loops beside them if
// asked for. Pin it with taskset to vary the number of cores: the count
// printed is the cores this process may run on.
//
//   node bench/speed/corvatch_senders.js [rounds per sender, default 40] [busy loops, default 2 per core]
//                                        [build directory, default build]
//
// The host lists the senders' ids ("kill", the file name of /bin/kill's
// executable, the copy's name and the scope's id) and also listens with process.on, so a
// quit whose sender is not known (and is therefore passed on) does not end
// it. A round counts as known when the report's sender is the id; the
// figures are known/rounds per sender kind, with the load average.
//
// When this process may create a cgroup in the unified hierarchy (as root,
// say), a third kind takes its turn: /bin/kill run in a desktop application
// scope of the benchmark's own (app-corvatchbench-org.example.Quick-<pid>.scope),
// as a desktop launcher would start it, known by that id while a zombie too.
//
// With corvatch_sender_states built (cmake --build build --target
// corvatch_sender_states), each round also sends a /bin/kill to that
// helper, which makes the signal handler's reads and says whether the
// sender was still running (known by its executable), a zombie (exited, not
// yet reaped: known only by a desktop application id) or gone.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

const root = path.resolve(__dirname, '..', '..');
const cores = os.availableParallelism();
const rounds = Number(process.argv[2] || 40);
const busy = Number(process.argv[3] || 2 * cores);
const build = path.resolve(process.argv[4] || path.join(root, 'build'));
const sendsig = process.env.CORVATCH_SENDSIG || path.join(build, 'tests/corvatch/corvatch_sendsig');
const addon = process.env.CORVATCH_ADDON || path.join(build, 'native/Corvatch/corvatch.node');
const statesHelper = process.env.CORVATCH_SENDER_STATES || path.join(build, 'bench/corvatch_sender_states');
const KILL = '/bin/kill';
const killId = path.basename(fs.realpathSync(KILL));
const stayingId = 'staying-sender';
const scopedId = 'org.example.Quick';
const SCOPED = `${KILL} in an app scope`;

// A desktop application scope beside this process's cgroup, or null when
// none can be made here.
function makeScope() {
  const own = /^0::(\/.*)$/m.exec(fs.readFileSync('/proc/self/cgroup', 'utf8'));
  const mount = fs.readFileSync('/proc/self/mountinfo', 'utf8').split('\n')
    .map((line) => line.split(' ')).find((fields) => fields[fields.indexOf('-') + 1] === 'cgroup2');
  if (!own || !mount) return null;
  const relative = path.posix.relative(mount[3], own[1]);
  if (relative.startsWith('..')) return null;
  const dir = path.join(mount[4], relative, `app-corvatchbench-${scopedId}-${process.pid}.scope`);
  try {
    fs.mkdirSync(dir);
  } catch {
    return null;
  }
  return dir;
}

// Removes the scope once its last process has been reaped.
async function removeScope(dir) {
  for (let tries = 0; tries < 100; tries++) {
    try {
      fs.rmdirSync(dir);
      return;
    } catch (error) {
      if (error.code !== 'EBUSY') throw error;
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
  }
}

// A child whose standard output is read line by line.
function lines(child) {
  const queue = [];
  const waiting = [];
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    if (waiting.length) waiting.shift()(line);
    else queue.push(line);
  });
  const next = () => (queue.length ? Promise.resolve(queue.shift()) : new Promise((r) => waiting.push(r)));
  return { child, next };
}

function startHost() {
  return lines(spawn(process.execPath, ['-e', `
    process.on('SIGTERM', () => {});
    const { interceptQuitEvents } = require(${JSON.stringify(addon)});
    interceptQuitEvents(${JSON.stringify([killId, stayingId, scopedId])},
      (r) => process.stdout.write(JSON.stringify(r) + '\\n'));
    process.stdin.on('end', () => process.exit(0));
    process.stdin.resume();
    process.stdout.write('ready\\n');`], { stdio: ['pipe', 'pipe', 'inherit'] }));
}

const exited = (child) => new Promise((resolve) => (child.exitCode !== null ? resolve() : child.on('exit', resolve)));

async function main() {
  for (const file of [sendsig, addon]) {
    if (!fs.existsSync(file)) throw new Error(`${file} is missing: build corvatch and corvatch_sendsig first`);
  }
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'corvatch-senders-'));
  const staying = path.join(tmp, stayingId);
  fs.copyFileSync(sendsig, staying);
  fs.chmodSync(staying, 0o755);
  const loops = Array.from({ length: busy }, () =>
    spawn(process.execPath, ['-e', 'for (;;) {}'], { stdio: 'ignore' }));
  const host = startHost();
  const scope = makeScope();
  const states = fs.existsSync(statesHelper)
    ? lines(spawn(statesHelper, [], { stdio: ['pipe', 'pipe', 'inherit'] }))
    : null;
  try {
    if ((await host.next()) !== 'ready') throw new Error('the host did not start');
    if (states && (await states.next()) !== 'ready') throw new Error('corvatch_sender_states did not start');
    const known = { [KILL]: 0, [stayingId]: 0, [SCOPED]: 0 };
    const ids = { [KILL]: killId, [stayingId]: stayingId, [SCOPED]: scopedId };
    // The shell moves itself into the scope, then becomes /bin/kill.
    const inScope = `echo $$ > "$0/cgroup.procs" && exec ${KILL} -TERM "$1"`;
    const stood = { alive: 0, zombie: 0, gone: 0 };
    for (let i = 0; i < rounds; i++) {
      for (const kind of scope ? [KILL, stayingId, SCOPED] : [KILL, stayingId]) {
        const target = String(host.child.pid);
        let sender;
        if (kind === KILL) sender = spawn(KILL, ['-TERM', target], { stdio: 'ignore' });
        else if (kind === SCOPED) sender = spawn('/bin/sh', ['-c', inScope, scope, target], { stdio: 'ignore' });
        else sender = spawn(staying, ['-w', 'TERM', target], { stdio: ['pipe', 'ignore', 'inherit'] });
        const report = JSON.parse(await host.next());
        if (report.sender === ids[kind]) known[kind]++;
        if (kind === stayingId) sender.stdin.end();
        await exited(sender);
      }
      if (states) {
        const sender = spawn(KILL, ['-TERM', String(states.child.pid)], { stdio: 'ignore' });
        stood[await states.next()]++;
        await exited(sender);
      }
    }
    const load = os.loadavg()[0].toFixed(1);
    console.log(`${cores} cores (of ${os.cpus().length}), ${busy} busy loops, load average ${load} at the end`);
    console.log(`  ${KILL} -TERM (exits at once):   sender known ${known[KILL]}/${rounds}`);
    console.log(`  a sender that stays alive: sender known ${known[stayingId]}/${rounds}`);
    if (scope) console.log(`  ${SCOPED} (exits at once): sender known ${known[SCOPED]}/${rounds}`);
    else console.log('  (no cgroup could be made here: /bin/kill in an app scope not measured)');
    if (states) {
      console.log(`  ${KILL} -TERM as the handler read it: running ${stood.alive}, ` +
        `a zombie ${stood.zombie}, gone ${stood.gone} (of ${rounds})`);
    } else {
      console.log('  (build corvatch_sender_states to see how the quick senders stood when read)');
    }
  } finally {
    host.child.stdin.end();
    states?.child.stdin.end();
    for (const loop of loops) loop.kill('SIGKILL');
    fs.rmSync(tmp, { recursive: true, force: true });
    if (scope) await removeScope(scope);
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
