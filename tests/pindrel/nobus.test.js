'use strict';
// Without a session bus, then with a bus but no notification server, then
// with a server: the same process throughout, as when the desktop session
// comes up after the application.
const test = require('node:test');
const assert = require('node:assert/strict');
const { testbed, loadPindrel, responseRecorder, postAndRecord } = require('./harness');

process.env.DBUS_SESSION_BUS_ADDRESS = testbed.noBusAddress();
const pindrel = loadPindrel();

test.after(() => testbed.stopAll());

async function rejection(promise) {
  const error = await promise.then((v) => assert.fail(`resolved to ${v}`), (e) => e);
  assert.equal(error.constructor, Error);
  assert.equal(error.code, undefined);
  assert.ok(error.message.length > 0);
  return error.message;
}

test('no bus at all: every call reports why, and nothing is left half done', async () => {
  const reasons = [
    await rejection(pindrel.getAuthorizationStatus()),
    await rejection(pindrel.requestAuthorization()),
    await rejection(pindrel.showNotification({ id: 'nobus' })),
    await rejection(pindrel.showNotification({ id: 'nobus', actionTitle: 'Go' })),
  ];
  // One reason, the layer's, for every call; not the generic fallback.
  assert.equal(new Set(reasons).size, 1, reasons.join(' | '));
  assert.notEqual(reasons[0], 'UserNotifications call failed');

  let thrown;
  assert.throws(() => pindrel.setResponseHandler(() => {}), (e) => { thrown = e; return true; });
  assert.equal(thrown.constructor, Error);
  assert.equal(thrown.message, reasons[0]);
  assert.equal(thrown.code, undefined);
});

test('the reason names the address tried and the variable it came from', async () => {
  const noBus = testbed.noBusAddress();
  const runtime = `/nonexistent/runtime-${process.pid}`;
  const cases = [
    { address: noBus, runtime, says: `cannot connect to the D-Bus session bus at ${noBus} (from DBUS_SESSION_BUS_ADDRESS): ` },
    { runtime, says: `cannot connect to the D-Bus session bus at unix:path=${runtime}/bus (from XDG_RUNTIME_DIR): ` },
    { says: 'cannot connect to the D-Bus session bus: neither DBUS_SESSION_BUS_ADDRESS nor XDG_RUNTIME_DIR is set' },
  ];
  const saved = { address: process.env.DBUS_SESSION_BUS_ADDRESS, runtime: process.env.XDG_RUNTIME_DIR };
  const set = (name, value) => { if (value === undefined) delete process.env[name]; else process.env[name] = value; };
  try {
    for (const c of cases) {
      set('DBUS_SESSION_BUS_ADDRESS', c.address);
      set('XDG_RUNTIME_DIR', c.runtime);
      const reason = await rejection(pindrel.getAuthorizationStatus());
      assert.ok(reason.includes(c.says), `${reason}\nshould contain\n${c.says}`);
    }
  } finally {
    set('DBUS_SESSION_BUS_ADDRESS', saved.address);
    set('XDG_RUNTIME_DIR', saved.runtime);
  }
});

test('a bus without a notification server: denied, not granted, posting refused', async () => {
  const bus = await testbed.startBus();
  process.env.DBUS_SESSION_BUS_ADDRESS = bus.address;
  assert.equal(await pindrel.getAuthorizationStatus(), 'denied');
  assert.equal(await pindrel.requestAuthorization(), false);
  const message = await rejection(pindrel.showNotification({ id: 'noserver' }));
  assert.match(message, /^org\.freedesktop\.DBus\.Error\.ServiceUnknown -?\d+: /);

  // The server arrives; the delegate that could not be installed earlier is now.
  const server = await testbed.startServer(bus.address);
  const recorder = responseRecorder();
  pindrel.setResponseHandler(recorder.handler);
  assert.equal(await pindrel.getAuthorizationStatus(), 'authorized');
  const call = await postAndRecord(pindrel, server, { id: 'late', actionTitle: 'Go' });
  await server.send({ cmd: 'action', id: call.id, key: 'tolvane.action' });
  assert.deepEqual(await recorder.next(), ['late', 'action']);
});
