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
