'use strict';
// What the vocrin client hands its host of a speech asset download's
// progress, with the program built on the scripted speech engine, whose
// installation reports the counts its script gives.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const VOCRIN = process.env.VOCRIN_SCRIPTED;
const CLIENT = path.join(__dirname, '..', '..', 'packages', 'vocrin', 'index.js');
const { Vocrin, VocrinError } = require(CLIENT);

// Runs vocrin with the script to its end: the progress and diagnostics the
// host got, the events, and what ended the iteration.
async function run(script) {
  const progress = [];
  const diagnostics = [];
  const vocrin = new Vocrin({
    path: VOCRIN,
    env: { ...process.env, VOCRIN_SPEECH_SCRIPT: JSON.stringify(script) },
    onDiagnostic: (line) => diagnostics.push(line),
    onProgress: (counts) => progress.push({ ...counts, diagnostics: diagnostics.length }),
  });
  vocrin.end();
  const events = [];
  let error = null;
  try {
    for await (const event of vocrin) events.push(event);
  } catch (e) {
    error = e;
  }
  return { progress, diagnostics, events, error };
}

const installing = (counts, fails = false) => ({
  assets: fails ? 'installFails' : 'install',
  assetsMessage: 'no space left for the speech assets',
  installProgress: counts,
});

test('a download hands the host its progress as numbers, and its lines as diagnostics', async (t) => {
  const mb = 1e6;
  const hundredths = Array.from({ length: 101 }, (_, i) => [i * 1511000, 151100000]);
  const cases = [
    {
      name: 'a first download of 151.1 MB',
      script: installing(hundredths),
      // As near as the line's tenth of a megabyte allows.
      progress: [
        [0, 0], [15100000, 10], [30200000, 20], [45300000, 30], [60400000, 40], [75600000, 50],
        [90700000, 60], [105800000, 70], [120900000, 80], [136000000, 90], [151100000, 100],
      ].map(([received, percent]) => ({ received, total: 151100000, percent })),
    },
    {
      name: 'small counts are exact',
      script: installing([[0, 300], [150, 300], [300, 300]]),
      progress: [
        { received: 0, total: 300, percent: 0 },
        { received: 150, total: 300, percent: 50 },
        { received: 300, total: 300, percent: 100 },
      ],
    },
    {
      name: 'the total unknown at first',
      script: installing([[4000000, 0], [12000000, 0], [12000000, 48000000], [48000000, 48000000]]),
      progress: [
        { received: 4 * mb, total: 0, percent: null },
        { received: 12 * mb, total: 0, percent: null },
        { received: 12 * mb, total: 48 * mb, percent: 25 },
        { received: 48 * mb, total: 48 * mb, percent: 100 },
      ],
    },
    { name: 'assets in place: nothing to report', script: {}, progress: [] },
    // Its "downloading speech assets for en_US…" line is no progress.
    { name: 'a download that reports nothing', script: { assets: 'install' }, progress: [] },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const { progress, diagnostics, events, error } = await run(c.script);
      assert.equal(error, null);
      assert.deepEqual(events.map((e) => e.kind), ['ready']);
      assert.deepEqual(progress.map(({ diagnostics: _, ...counts }) => counts), c.progress);
      // Every progress line reached onDiagnostic too, before its numbers.
      const lines = diagnostics.filter((line) => line.startsWith('[vocrin] downloading speech assets: '));
      assert.equal(lines.length, c.progress.length);
      progress.forEach((p, i) => assert.equal(diagnostics[p.diagnostics - 1], lines[i]));
    });
  }
});

test('a download that fails: the progress it made, then the error', async () => {
  const { progress, diagnostics, events, error } = await run(installing([[0, 300], [100, 300]], true));
  assert.deepEqual(progress.map(({ diagnostics: _, ...counts }) => counts), [
    { received: 0, total: 300, percent: 0 },
    { received: 100, total: 300, percent: 33 },
  ]);
  assert.equal(diagnostics.at(-1),
    '[vocrin] installing speech assets for en_US failed: no space left for the speech assets');
  assert.ok(error instanceof VocrinError);
  assert.equal(error.status, 1);
  assert.deepEqual(events, [{ kind: 'error', code: 'failed', message: 'no space left for the speech assets' }]);
});

test('an onProgress that is not a function is refused at once', () => {
  let started = null;
  try {
    assert.throws(() => { started = new Vocrin({ path: VOCRIN, onProgress: 'bar' }); },
      { name: 'TypeError', message: 'Vocrin: onProgress must be a function' });
  } finally {
    if (started) started.end();  // a client that took it would have started vocrin
  }
});
