'use strict';
// What holds without any notification service: the module's shape, argument
// checks, and how promises settle.
const test = require('node:test');
const assert = require('node:assert/strict');
const loadPindrel = require('./addon');

const pindrel = loadPindrel();
const NAMES = ['getAuthorizationStatus', 'requestAuthorization', 'showNotification', 'setResponseHandler'];

test('exports four functions that are neither enumerable nor replaceable', () => {
  assert.deepEqual(Object.keys(pindrel), []);
  assert.deepEqual(Object.getOwnPropertyNames(pindrel).sort(), [...NAMES].sort());
  for (const name of NAMES) {
    const d = Object.getOwnPropertyDescriptor(pindrel, name);
    assert.equal(typeof d.value, 'function', name);
    assert.equal(d.writable, false, name);
    assert.equal(d.enumerable, false, name);
    assert.equal(d.configurable, false, name);
    const original = pindrel[name];
    assert.throws(() => { pindrel[name] = () => 'replaced'; }, TypeError, name);
    assert.equal(Reflect.deleteProperty(pindrel, name), false, name);
    assert.equal(pindrel[name], original, name);
  }
});

test('showNotification without a usable id rejects with a plain Error', async (t) => {
  const cases = [
    ['no argument', []],
    ['a string', ['id']],
    ['an empty object', [{}]],
    ['an empty id', [{ id: '' }]],
    ['a numeric id', [{ id: 5 }]],
    ['a String object as id', [{ id: new String('x') }]],
    ['null', [null]],
    ['a function with an id', [Object.assign(() => {}, { id: 'x' })]],
    ['an id getter that throws', [{ get id() { throw new Error('boom'); } }]],
  ];
  for (const [name, args] of cases) {
    await t.test(name, async () => {
      const error = await pindrel.showNotification(...args).then(
        () => assert.fail('resolved'), (e) => e);
      assert.ok(error instanceof Error);
      assert.equal(error.constructor, Error);
      assert.equal(error.message, 'showNotification needs an id');
      assert.equal(error.code, undefined);
      assert.equal(Object.hasOwn(error, 'code'), false);
    });
  }
});

test('a call that fails at once still settles on a later turn of the event loop', async () => {
  const order = [];
  const p = pindrel.showNotification().catch(() => order.push('settled'));
  order.push('returned');
  await Promise.resolve();
  await new Promise((resolve) => process.nextTick(resolve));
  order.push('microtasks done');
  await p;
  assert.deepEqual(order, ['returned', 'microtasks done', 'settled']);
});

test('setResponseHandler refuses anything but a function and returns nothing else', () => {
  const cases = [[], [null], [undefined], ['handler'], [{}], [42]];
  for (const args of cases) {
    assert.throws(() => pindrel.setResponseHandler(...args), (e) => {
      assert.equal(e.constructor, TypeError);
      assert.equal(e.message, 'setResponseHandler expects a function');
      assert.equal(e.code, undefined);
      return true;
    }, `args ${JSON.stringify(args)}`);
  }
});
