// getLunvery() built against a scripted notification centre: answers and
// failures that no real notification server gives.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');

const ADDON = process.env.LUNVERY_SCRIPTED_ADDON;

// One call in a fresh process (the centre reads its script once).
function reply(script) {
  const code = `
    const lunvery = require(${JSON.stringify(ADDON)});
    const start = process.hrtime.bigint();
    const reply = lunvery.getLunvery();
    const ms = Number(process.hrtime.bigint() - start) / 1e6;
    process.stdout.write(JSON.stringify({ keys: Object.keys(reply), reply, ms }));
  `;
  const out = execFileSync(process.execPath, ['-e', code], {
    env: { ...process.env, LUNVERY_SCRIPT: script }, timeout: 15000,
  });
  return JSON.parse(out);
}

test('answers map to names; values outside the tables give "unknown" with no error', { skip: !ADDON }, () => {
  const cases = [
    ['status=0;style=0', 'notDetermined', 'none'],
    ['status=1;style=1', 'denied', 'banner'],
    ['status=2;style=2', 'authorized', 'alert'],
    ['status=3;style=1', 'provisional', 'banner'],
    ['status=4;style=3', 'unknown', 'unknown'],
    ['status=-1;style=-1', 'unknown', 'unknown'],
    ['status=2;style=9', 'authorized', 'unknown'],
    ['status=2;style=1;delayMs=200', 'authorized', 'banner'],
  ];
  for (const [script, status, alertStyle] of cases) {
    const { keys, reply: r } = reply(script);
    assert.deepEqual(keys, ['status', 'alertStyle', 'error'], script);
    assert.deepEqual(r, { status, alertStyle, error: null }, script);
  }
});

test('an exception of the centre becomes "name: reason" at once, absent parts as "(null)"', { skip: !ADDON }, () => {
  const cases = [
    ['mode=throwCentre;name=NoCentre;reason=the bus is gone', 'NoCentre: the bus is gone'],
    ['mode=throwCentre;name=-;reason=only a reason', '(null): only a reason'],
    ['mode=throwCentre;name=OnlyAName;reason=-', 'OnlyAName: (null)'],
    ['mode=throwRequest;name=Refused;reason=settings refused', 'Refused: settings refused'],
  ];
  for (const [script, error] of cases) {
    const { reply: r, ms } = reply(script);
    assert.deepEqual(r, { status: 'unknown', alertStyle: 'unknown', error }, script);
    assert.ok(ms < 2500, `${script}: waited ${ms} ms`);
  }
});

test('an answer that never comes ends the wait after 3 s', { skip: !ADDON, timeout: 20000 }, () => {
  const { reply: r, ms } = reply('mode=never');
  assert.deepEqual(r, { status: 'unknown', alertStyle: 'unknown', error: 'timeout waiting for UNUserNotificationCenter' });
  assert.ok(ms >= 2900 && ms < 6000, `waited ${ms} ms`);
});
