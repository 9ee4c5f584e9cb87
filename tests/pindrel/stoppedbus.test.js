'use strict';
// A session bus daemon that is stopped (SIGSTOP): its socket still takes
// connections and messages, but nothing ever answers. Every call must still
// settle, as it does when no notification service can be asked, and once
// the daemon runs again the next calls reach the server.
const { describe, test, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const readline = require('node:readline');
const { testbed, addonPath } = require('./harness');

after(() => testbed.stopAll());

// Far above the bound the calls promise, far below what they took without
// one (25 s on a connection already made, 90 s on a fresh one).
const SETTLED_WITHIN_MS = 20000;

// The host asks on every line of input: "warm" connects and posts once, "ask"
// makes both calls at once and reports how they settled and how long it took.
function startHost(env) {
  const script = `
    const pindrel = require(${JSON.stringify(addonPath)});
    const say = (v) => process.stdout.write(JSON.stringify(v) + '\\n');
    const outcome = (p) => p.then((value) => ({ value }), (e) => ({ error: e.message }));
    require('node:readline').createInterface({ input: process.stdin }).on('line', async (line) => {
      if (line === 'warm') {
        say({ warm: [await pindrel.getAuthorizationStatus(), await pindrel.showNotification({ id: 'warm' })] });
        return;
      }
      const started = Date.now();
      const [status, shown] = await Promise.all([
        outcome(pindrel.getAuthorizationStatus()), outcome(pindrel.showNotification({ id: 'n', title: 'T' }))]);
      say({ status, shown, ms: Date.now() - started });
    });
  `;
  const child = spawn(process.execPath, ['-e', script], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  return {
    async ask(line) {
      child.stdin.write(line + '\n');
      const { value, done } = await lines.next();
      assert.equal(done, false, 'the host ended');
      return JSON.parse(value);
    },
    kill() { child.kill('SIGKILL'); },
  };
}

const CASES = [
  // The connection is made while the daemon is stopped: it never gets in,
  // and is closed at its deadline, before the post could go out.
  { name: 'stopped before the first call', warm: false,
    shown: { error: 'org.freedesktop.DBus.Error.Disconnected 104: The bus connection closed before the notification was posted' } },
  // Connected and known to the server, then the daemon stops.
  { name: 'stopped on an established connection', warm: true,
    shown: { error: 'org.freedesktop.DBus.Error.NoReply 110: Method call timed out' } },
];

describe('a stopped session bus daemon', () => {
  for (const c of CASES) {
    test(c.name, { timeout: 90000 }, async () => {
      const bus = await testbed.startBus();
      await testbed.startServer(bus.address);
      const host = startHost(testbed.env(bus.address));
      let stopped = false;
      try {
        if (c.warm) assert.deepEqual((await host.ask('warm')).warm, ['authorized', true]);
        process.kill(bus.pid, 'SIGSTOP');
        stopped = true;
        const stuck = await host.ask('ask');
        assert.deepEqual(stuck.status, { value: 'denied' });
        assert.deepEqual(stuck.shown, c.shown);
        assert.ok(stuck.ms < SETTLED_WITHIN_MS, `settled after ${stuck.ms} ms`);

        process.kill(bus.pid, 'SIGCONT');
        stopped = false;
        const again = await host.ask('ask');
        assert.deepEqual([again.status, again.shown], [{ value: 'authorized' }, { value: true }]);
      } finally {
        if (stopped) process.kill(bus.pid, 'SIGCONT');
        host.kill();
      }
    });
  }
});
