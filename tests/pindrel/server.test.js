'use strict';
// Against a private session bus and the scripted notification server. The
// tests share one addon instance and run in order: the first one needs a
// process in which no handler was ever set.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const {
  testbed, loadPindrel, responseRecorder, postAndRecord, settleLayer, sleep, actionKeys, actionLabel, addonPath,
} = require('./harness');

let bus;
let server;
let pindrel;

test.before(async () => {
  bus = await testbed.startBus();
  server = await testbed.startServer(bus.address, { capabilities: ['actions', 'body'] });
  // The addon connects on first use, to the bus named here.
  process.env.DBUS_SESSION_BUS_ADDRESS = bus.address;
  pindrel = loadPindrel();
});
test.after(() => testbed.stopAll());

async function restartServer(capabilities) {
  await server.stop();
  server = await testbed.startServer(bus.address, { capabilities });
  await settleLayer(pindrel);
}

// The addon holds at most this many responses while no handler is set.
const HELD_RESPONSES = 64;

test('responses before any handler is set are held, in order, and handed to the first handler', async () => {
  // Two more than are held: the oldest two go. Clicks and dismissals mixed,
  // so that the order is the order they came in, not one per kind.
  const count = HELD_RESPONSES + 2;
  const expected = [];
  for (let i = 0; i < count; i++) {
    const call = await postAndRecord(pindrel, server, { id: `early-${i}`, title: 'Early' });
    if (i % 3 === 2) {
      await server.send({ cmd: 'close', id: call.id, reason: 2 });
      expected.push([`early-${i}`, 'dismiss']);
    } else {
      await server.send({ cmd: 'action', id: call.id, key: 'default' });
      expected.push([`early-${i}`, 'default']);
    }
  }
  await settleLayer(pindrel);
  await sleep(50);

  const recorder = responseRecorder();
  pindrel.setResponseHandler(recorder.handler);
  const held = [];
  for (let i = 0; i < HELD_RESPONSES; i++) held.push(await recorder.next());
  assert.deepEqual(held, expected.slice(count - HELD_RESPONSES));
  await sleep(50);
  assert.deepEqual(recorder.seen, [], 'nothing beyond the bound');

  // From now on responses go straight to the handler, and nothing is held twice.
  const later = await postAndRecord(pindrel, server, { id: 'later' });
  await server.send({ cmd: 'close', id: later.id, reason: 2 });
  assert.deepEqual(await recorder.next(), ['later', 'dismiss']);
  await settleLayer(pindrel);
  await sleep(50);
  assert.deepEqual(recorder.seen, []);
});

test('permission: authorized and granted while a server answers', async () => {
  assert.equal(await pindrel.getAuthorizationStatus(), 'authorized');
  assert.equal(await pindrel.requestAuthorization(), true);
  // Arguments change nothing; many open calls settle independently.
  const answers = await Promise.all(Array.from({ length: 20 }, (_, i) =>
    (i % 2 ? pindrel.requestAuthorization({ badge: true }) : pindrel.getAuthorizationStatus('x'))));
  assert.deepEqual(answers, Array.from({ length: 20 }, (_, i) => (i % 2 ? true : 'authorized')));
});

test('permission: a server error reply', async (t) => {
  t.after(() => server.send({ cmd: 'fail', method: 'GetCapabilities', name: null }));
  await server.send({ cmd: 'fail', method: 'GetCapabilities', name: 'org.example.Broken', message: 'exploded' });
  const error = await pindrel.requestAuthorization().then(() => assert.fail('resolved'), (e) => e);
  // Unknown error names carry EIO as their code.
  assert.equal(error.message, 'org.example.Broken 5: exploded');
  assert.equal(error.code, undefined);
  assert.equal(error.constructor, Error);
  // Reading the status has no error path: a server that cannot answer is no permission.
  assert.equal(await pindrel.getAuthorizationStatus(), 'denied');
});

test('what the server receives for each kind of post', async (t) => {
  const hasSound = (call) => call.args.hints['sound-name'] !== undefined;

  await t.test('id only: empty title and body, the sound, no action but the click', async () => {
    const call = await postAndRecord(pindrel, server, { id: 'only-id' });
    assert.equal(call.args.summary, '');
    assert.equal(call.args.body, '');
    assert.ok(hasSound(call), JSON.stringify(call.args.hints));
    assert.deepEqual(actionKeys(call), ['default']);
    assert.equal(call.args.replacesId, 0);
  });

  await t.test('values of the wrong type count as absent; nothing is converted', async () => {
    const call = await postAndRecord(pindrel, server, {
      id: 'wrong-types', title: 5, body: null, actionTitle: 7, actionInBackground: 1,
    });
    assert.equal(call.args.summary, '');
    assert.equal(call.args.body, '');
    assert.deepEqual(actionKeys(call), ['default']);
  });

  await t.test('an empty action title is no action', async () => {
    const call = await postAndRecord(pindrel, server, { id: 'empty-action', actionTitle: '', actionInBackground: true });
    assert.deepEqual(actionKeys(call), ['default']);
  });

  await t.test('getters that throw count as absent', async () => {
    const call = await postAndRecord(pindrel, server, {
      id: 'getters', get title() { throw new Error('no title'); }, body: 'kept',
    });
    assert.equal(call.args.summary, '');
    assert.equal(call.args.body, 'kept');
  });

  await t.test('text arrives whole: markup characters, non-ASCII, long', async () => {
    const body = `a < b && c > d 'q' "qq" ✓ ${'long '.repeat(4000)}`;
    const title = 'Größe 🎉 <b>not bold</b>';
    const call = await postAndRecord(pindrel, server, { id: 'text', title, body });
    assert.equal(call.args.summary, title);
    assert.equal(call.args.body, body);
  });

  await t.test('an action title, in the foreground and in the background', async () => {
    for (const actionInBackground of [false, true]) {
      const call = await postAndRecord(pindrel, server, { id: `reply-${actionInBackground}`, actionTitle: 'Reply', actionInBackground });
      assert.deepEqual(actionKeys(call), ['default', 'tolvane.action']);
      assert.equal(actionLabel(call, 'tolvane.action'), 'Reply');
    }
  });

  await t.test('the same action twice: both posted with it', async () => {
    const calls = await Promise.all(['twice-1', 'twice-2'].map(async (id) => {
      await pindrel.showNotification({ id, title: id, actionTitle: 'Snooze' });
      return server.waitForCall((c) => c.method === 'Notify' && c.args.summary === id);
    }));
    for (const call of calls) {
      assert.deepEqual(actionKeys(call), ['default', 'tolvane.action']);
      assert.equal(actionLabel(call, 'tolvane.action'), 'Snooze');
    }
  });

  await t.test('a foreground title that reads like a background one keeps its own button', async () => {
    const background = await postAndRecord(pindrel, server, { id: 'bg-x', actionTitle: 'Archive', actionInBackground: true });
    const foreground = await postAndRecord(pindrel, server, { id: 'fg-x', actionTitle: 'background.Archive' });
    assert.equal(actionLabel(background, 'tolvane.action'), 'Archive');
    assert.equal(actionLabel(foreground, 'tolvane.action'), 'background.Archive');
  });

  await t.test('an id posted again replaces the shown notification', async () => {
    const first = await postAndRecord(pindrel, server, { id: 'again', title: 'one' });
    const second = await postAndRecord(pindrel, server, { id: 'again', title: 'two' });
    assert.equal(first.args.replacesId, 0);
    assert.equal(second.args.replacesId, first.id);
    assert.equal(second.id, first.id);
  });

  await t.test('a body is escaped for a server that reads markup', async () => {
    await restartServer(['actions', 'body', 'body-markup']);
    const call = await postAndRecord(pindrel, server, { id: 'markup', title: 'a<b', body: 'x < y & z > w' });
    assert.equal(call.args.body, 'x &lt; y &amp; z &gt; w');
    assert.equal(call.args.summary, 'a<b');
    await restartServer(['actions', 'body']);
  });
});

test('posting: a server error reply rejects, with and without an action', async (t) => {
  t.after(() => server.send({ cmd: 'fail', method: 'Notify', name: null }));
  await server.send({ cmd: 'fail', method: 'Notify', name: 'org.freedesktop.Notifications.Error.Full', message: 'too many' });
  for (const options of [{ id: 'full' }, { id: 'full-action', actionTitle: 'Retry' }]) {
    const error = await pindrel.showNotification(options).then(() => assert.fail('resolved'), (e) => e);
    assert.equal(error.message, 'org.freedesktop.Notifications.Error.Full 5: too many');
    assert.equal(error.code, undefined);
  }
});

// Many calls open at once: the posts settle in the order the server
// answered them, whatever share of them is ready when the JavaScript thread
// wakes, and the status queries among them settle too. (A status query is
// not tied to one GetCapabilities call: a post may ask for the capabilities
// itself, so the queries' place among the posts is not the server's.)
test('a burst of posts and status queries settles in the order the server answered', async () => {
  const before = server.calls.length;
  const settled = [];
  const calls = [];
  for (let i = 0; i < 300; i++) {
    const title = `burst ${i}`;
    calls.push(i % 10 === 5
      ? pindrel.getAuthorizationStatus().then((status) => settled.push(status))
      : pindrel.showNotification({ id: `burst-${i % 7}`, title }).then(() => settled.push(title)));
  }
  await Promise.all(calls);
  // The server's log of calls reaches this process on a pipe of its own, so
  // an answer can settle here before its call is in the log: wait for it.
  for (const title of settled.filter((what) => what !== 'authorized')) {
    await server.waitForCall((c) => c.method === 'Notify' && c.args.summary === title && server.calls.indexOf(c) >= before);
  }
  const answered = server.calls.slice(before).filter((c) => c.method === 'Notify').map((c) => c.args.summary);
  assert.equal(settled.length, 300);
  assert.equal(settled.filter((what) => what === 'authorized').length, 30);
  assert.deepEqual(settled.filter((what) => what !== 'authorized'), answered);
});

test('responses reach the handler with the id and what the user did', async (t) => {
  const recorder = responseRecorder();
  pindrel.setResponseHandler(recorder.handler);
  t.after(() => pindrel.setResponseHandler(() => {}));

  const cases = [
    ['click on the body', { cmd: 'action', key: 'default' }, 'default'],
    ['the action button', { cmd: 'action', key: 'tolvane.action' }, 'action'],
    ['dismissed', { cmd: 'close', reason: 2 }, 'dismiss'],
    ['an action the addon never made', { cmd: 'action', key: 'elsewhere' }, 'unknown'],
  ];
  for (const [name, command, expected] of cases) {
    const id = `response ${name}`;
    const call = await postAndRecord(pindrel, server, { id, actionTitle: 'Open' });
    await server.send({ ...command, id: call.id });
    assert.deepEqual(await recorder.next(), [id, expected], name);
  }

  // Expiry is no response, and a click followed by the server's close is one.
  const expired = await postAndRecord(pindrel, server, { id: 'expired' });
  await server.send({ cmd: 'close', id: expired.id, reason: 1 });
  const clicked = await postAndRecord(pindrel, server, { id: 'clicked' });
  await server.send({ cmd: 'action', id: clicked.id, key: 'default' });
  await server.send({ cmd: 'close', id: clicked.id, reason: 2 });
  assert.deepEqual(await recorder.next(), ['clicked', 'default']);
  await settleLayer(pindrel);
  await sleep(50);
  assert.deepEqual(recorder.seen, []);
});

test('a server that reports its close control as an expiry: an early one is a dismissal', async (t) => {
  const recorder = responseRecorder();
  pindrel.setResponseHandler(recorder.handler);
  t.after(async () => {
    pindrel.setResponseHandler(() => {});
    await server.send({ cmd: 'information', value: ['scripted', 'tests', '1.0', '1.2'] });
  });

  // Any other server's expiry is an expiry, however early.
  const other = await postAndRecord(pindrel, server, { id: 'other server' });
  const asked = server.calls.length;
  await server.send({ cmd: 'close', id: other.id, reason: 1 });
  // The centre asks who closed it; the answer must be the old name.
  await server.waitForCall((c) => c.method === 'GetServerInformation' && server.calls.indexOf(c) >= asked);
  await server.send({ cmd: 'information', value: ['Notification Daemon', 'MATE', '1.26.0', '1.1'] });
  // After a click the close is part of the same interaction.
  const clicked = await postAndRecord(pindrel, server, { id: 'clicked first' });
  await server.send({ cmd: 'action', id: clicked.id, key: 'default' });
  await server.send({ cmd: 'close', id: clicked.id, reason: 1 });
  assert.deepEqual(await recorder.next(), ['clicked first', 'default']);
  const closed = await postAndRecord(pindrel, server, { id: 'closed' });
  await server.send({ cmd: 'close', id: closed.id, reason: 1 });
  assert.deepEqual(await recorder.next(), ['closed', 'dismiss']);
  await settleLayer(pindrel);
  await sleep(50);
  assert.deepEqual(recorder.seen, []);
});

test('a handler that throws is isolated and keeps receiving', async (t) => {
  const thrown = [];
  const onUncaught = (e) => thrown.push(e);
  process.on('uncaughtException', onUncaught);
  t.after(() => process.off('uncaughtException', onUncaught));

  const recorder = responseRecorder();
  let receiver = 'unset';
  pindrel.setResponseHandler(function (...args) {
    receiver = this;
    recorder.handler(...args);
    throw new Error('handler failed');
  });
  for (const id of ['throw-1', 'throw-2']) {
    const call = await postAndRecord(pindrel, server, { id });
    await server.send({ cmd: 'action', id: call.id, key: 'default' });
    assert.deepEqual(await recorder.next(), [id, 'default']);
  }
  assert.equal(receiver, undefined);
  await sleep(20);
  assert.deepEqual(thrown, []);
});

test('a replaced handler receives nothing more; a refused one changes nothing', async () => {
  const first = responseRecorder();
  const second = responseRecorder();
  pindrel.setResponseHandler(first.handler);
  pindrel.setResponseHandler(second.handler);
  assert.throws(() => pindrel.setResponseHandler('not a function'), TypeError);

  const call = await postAndRecord(pindrel, server, { id: 'replaced' });
  await server.send({ cmd: 'action', id: call.id, key: 'default' });
  assert.deepEqual(await second.next(), ['replaced', 'default']);
  await settleLayer(pindrel);
  assert.deepEqual(first.seen, []);
});

async function runChild(script) {
  const child = spawn(process.execPath, ['-e', `const pindrel = require(${JSON.stringify(addonPath)});\n${script}`], {
    env: testbed.env(bus.address), stdio: ['ignore', 'pipe', 'inherit'],
  });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
  const [code, signal] = await new Promise((resolve) => child.on('exit', (c, s) => resolve([c, s])));
  clearTimeout(timer);
  assert.equal(signal, null, 'the child had to be killed: something kept it alive');
  return { code, output: output.trim() };
}

test('a response handler alone does not keep the process alive', async () => {
  const { code, output } = await runChild(`
    pindrel.setResponseHandler(() => {});
    pindrel.showNotification({ id: 'child', actionTitle: 'Go' }).then((v) => console.log('posted', v));
  `);
  assert.equal(code, 0);
  assert.equal(output, 'posted true');
});

test('an open call keeps the process alive until it settles', async (t) => {
  t.after(() => server.send({ cmd: 'delay', method: 'Notify', ms: 0 }));
  await server.send({ cmd: 'delay', method: 'Notify', ms: 800 });
  const { code, output } = await runChild(`
    const start = Date.now();
    pindrel.showNotification({ id: 'slow' }).then((v) => console.log('posted', v, Date.now() - start >= 700));
  `);
  assert.equal(code, 0);
  assert.equal(output, 'posted true true');
});

test('a process that ends while responses keep arriving ends cleanly', async () => {
  // The handler stalls once so that responses pile up while the process
  // winds down; the server keeps clicking until it is gone.
  for (let round = 0; round < 3; round++) {
    const before = server.calls.length;
    const child = spawn(process.execPath, ['-e', `
      const pindrel = require(${JSON.stringify(addonPath)});
      let seen = 0;
      pindrel.setResponseHandler(() => {
        if (++seen === 20) { const end = Date.now() + 50; while (Date.now() < end); }
      });
      pindrel.showNotification({ id: 'ending' }).then(() => setTimeout(() => {}, 200));
    `], { env: testbed.env(bus.address), stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (d) => { stderr += d; });
    let running = true;
    const exited = new Promise((resolve) => child.on('exit', (code, signal) => { running = false; resolve([code, signal]); }));
    const call = await server.waitForCall((c) => c.method === 'Notify' && server.calls.indexOf(c) >= before);
    while (running) {
      await Promise.all(Array.from({ length: 20 }, () =>
        server.send({ cmd: 'action', id: call.id, key: 'default' }).catch(() => {})));
    }
    assert.deepEqual(await exited, [0, null], stderr);
  }
});
