'use strict';
// pindrel built against a scripted notification centre: every authorization
// status by name, and failures that no real notification server gives.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');

const ADDON = process.env.PINDREL_SCRIPTED_ADDON;

// Both permission calls in a fresh process (the centre reads its script once);
// each settles to {value} or {error}.
function answers(script) {
  const code = `
    const pindrel = require(${JSON.stringify(ADDON)});
    const settle = (p) => p.then((value) => ({ value }), (e) => ({ error: e.message, code: e.code ?? null }));
    Promise.all([settle(pindrel.getAuthorizationStatus()), settle(pindrel.requestAuthorization())])
      .then(([status, request]) => process.stdout.write(JSON.stringify({ status, request })));
  `;
  const out = execFileSync(process.execPath, ['-e', code], {
    env: { ...process.env, PINDREL_SCRIPT: script }, timeout: 15000,
  });
  return JSON.parse(out);
}

test('every authorization status resolves to its own name', { skip: !ADDON }, () => {
  const cases = [
    ['status=0', 'not-determined'],
    ['status=1', 'denied'],
    ['status=2', 'authorized'],
    ['status=3', 'provisional'],
    ['status=4', 'unknown'],
    ['status=-1', 'unknown'],
    ['status=9223372036854775807', 'unknown'],
  ];
  for (const [script, name] of cases) {
    assert.deepEqual(answers(script).status, { value: name }, script);
  }
});

test('requestAuthorization resolves to the answer, or rejects with the error', { skip: !ADDON }, () => {
  assert.deepEqual(answers('granted=1').request, { value: true });
  assert.deepEqual(answers('granted=0').request, { value: false });
  assert.deepEqual(answers('granted=1;error=org.example.Refused,-5,no permission here').request,
    { error: 'org.example.Refused -5: no permission here', code: null });
});

test('an exception of the centre rejects with its reason, or the fallback text without one', { skip: !ADDON }, () => {
  const fallback = { error: 'UserNotifications call failed', code: null };
  const cases = [
    ['throw=centre', fallback, fallback],
    ['throw=centre;reason=the bus is gone', { error: 'the bus is gone', code: null }, { error: 'the bus is gone', code: null }],
    ['throw=settings', fallback, { value: true }],
    ['throw=request;reason=refused', { value: 'authorized' }, { error: 'refused', code: null }],
    ['throw=request', { value: 'authorized' }, fallback],
  ];
  for (const [script, status, request] of cases) {
    assert.deepEqual(answers(script), { status, request }, script);
  }
});
