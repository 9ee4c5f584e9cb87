'use strict';
// vocrin with the neural engine and the smallest model, really fetched from
// the model hub into a cache of the test's own: the first run on a fresh
// machine, speech in three languages, silence and noise, and the ways the
// model's files fail.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const VOCRIN = process.env.VOCRIN;
const CACHE = process.env.NEURAL_CACHE;  // kept between runs: the download is the first test
const MODEL = 'openai/whisper-tiny';
const GOFORWARD = '/usr/share/pocketsphinx/test/data/goforward.raw';
const RATE = 16000;

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'vocrin-neural-'));
process.on('exit', () => fs.rmSync(work, { recursive: true, force: true }));

// The environment a user's would be, with this engine and model; the HF_*
// variables of the test's own environment (the hub's address, timeouts)
// pass through.
function environment(extra = {}) {
  return { ...process.env, VOCRIN_ENGINE: 'whisper', VOCRIN_MODEL: MODEL, HF_HUB_CACHE: CACHE, ...extra };
}

function run(args, input, extra) {
  return new Promise((resolve, reject) => {
    const child = spawn(VOCRIN, args, { env: environment(extra) });
    const out = [], err = [];
    child.stdout.on('data', (d) => out.push(d));
    child.stderr.on('data', (d) => err.push(d));
    child.on('error', reject);
    child.on('close', (status, signal) => {
      const stdout = Buffer.concat(out).toString();
      resolve({
        status, signal, stderr: Buffer.concat(err).toString(),
        events: stdout.split('\n').filter(Boolean).map((l) => JSON.parse(l)),
      });
    });
    child.stdin.on('error', () => {});
    child.stdin.end(input);
  });
}

// The tools that make the audio run without the sanitizer's runtime that a
// hardening stage preloads into node (espeak-ng hangs under it).
const toolEnv = Object.fromEntries(Object.entries(process.env).filter(([k]) => k !== 'LD_PRELOAD'));
const tool = (file, args) => execFileSync(file, args, { env: toolEnv });

const finals = (r) => r.events.filter((e) => e.kind === 'final');
// Lower case, no punctuation, digits as the model writes them kept: the
// checks below name the words a listener hears.
const words = (text) => text.toLowerCase().replace(/[^\p{L}\p{N}' ]+/gu, ' ').split(/\s+/).filter(Boolean);
const said = (r) => words(finals(r).map((e) => e.text).join(' '));

// sox's input arguments, then its effects.
function pcm(name, input, effects = []) {
  const file = path.join(work, name);
  tool('sox', ['-R', ...input, '-t', 'raw', '-r', String(RATE), '-e', 'signed', '-b', '16', '-c', '1', file,
    ...effects]);
  return fs.readFileSync(file);
}
const noise = (name, ...effects) => pcm(name, ['-n'], ['synth', ...effects]);
const raw = (file) => ['-t', 'raw', '-r', String(RATE), '-e', 'signed', '-b', '16', '-c', '1', file];
function spoken(name, voice, text) {
  const wav = path.join(work, `${name}.wav`);
  tool('espeak-ng', ['-v', voice, '-w', wav, text]);
  return pcm(`${name}.raw`, [wav]);
}

test('the first run fetches the model into the hub cache, then exits 0 on no input', async () => {
  fs.rmSync(CACHE, { recursive: true, force: true });
  const r = await run([], Buffer.alloc(0));
  assert.equal(r.status, 0, r.stderr);
  assert.match(r.stderr, /\[vocrin\] downloading speech assets for en_US\u2026/);
  // Progress on a pipe: at most a line per tenth (a fast download skips
  // some), from the start to the whole.
  const progress = r.stderr.split('\n').filter((l) => l.startsWith('[vocrin] downloading speech assets: '));
  assert.ok(progress.length >= 2 && progress.length <= 11, r.stderr);
  assert.match(progress[0], /\((\d)%\)$/);
  assert.match(progress.at(-1), /: 1\d\d\.\d MB of 1\d\d\.\d MB \(100%\)$/);
  assert.deepEqual(r.events.map((e) => e.kind), ['ready']);
  const repo = path.join(CACHE, 'models--openai--whisper-tiny');
  const [commit] = fs.readdirSync(path.join(repo, 'snapshots'));
  assert.equal(fs.readFileSync(path.join(repo, 'refs', 'main'), 'utf8'), commit);
  const weights = path.join(repo, 'snapshots', commit, 'model.safetensors');
  assert.ok(fs.lstatSync(weights).isSymbolicLink());
  assert.ok(fs.statSync(weights).size > 100e6);
  // Preparing a machine also keeps the encoding of silence beside the
  // weights, so that a later first sentence need not make it.
  const silent = fs.realpathSync(weights) + '.silent-window';
  assert.ok(fs.statSync(silent).size > 20e6, silent);
  assert.deepEqual(fs.readdirSync(path.join(repo, 'blobs')).filter((f) => f.includes('incomplete')), []);

  // A second run finds it there and says nothing of a download.
  const again = await run([], Buffer.alloc(0));
  assert.equal(again.status, 0, again.stderr);
  assert.doesNotMatch(again.stderr, /downloading/);
});

test('a recorded command: ready, a volatile result, then the final with its time range', async () => {
  const r = await run(['--speaker', 'ada'], fs.readFileSync(GOFORWARD));
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.events[0].kind, 'ready');
  assert.equal(r.events[0].locale, 'en_US');
  const [final, ...more] = finals(r);
  assert.equal(more.length, 0, JSON.stringify(r.events));
  assert.deepEqual(words(final.text), ['go', 'forward', '10', 'meters']);
  assert.equal(final.speaker, 'ada');
  // The speech lies between 0.45 s and 2.5 s of the 2.79 s recording.
  assert.ok(final.start >= 0 && final.start < 0.5 && final.end > 2.4 && final.end <= 2.8, JSON.stringify(final));
  const kinds = r.events.map((e) => e.kind);
  assert.ok(kinds.indexOf('partial') > 0 && kinds.indexOf('partial') < kinds.indexOf('final'), kinds.join());
});

test('the language is the locale\'s, never a translation into English', async (t) => {
  const cases = [
    { locale: 'fr_FR', voice: 'fr', text: 'Bonjour, je voudrais réserver une table pour deux personnes ce soir.', expect: ['bonjour', 'soir'] },
    { locale: 'de-DE', voice: 'de', text: 'Erinnere mich morgen früh um neun an den Termin.', expect: ['morgen', 'früh', 'termin'] },
  ];
  for (const c of cases) {
    await t.test(c.locale, async () => {
      const r = await run(['--locale', c.locale], spoken(c.voice, c.voice, c.text));
      assert.equal(r.status, 0, r.stderr);
      assert.equal(r.events[0].locale, c.locale.replace('-', '_'));
      const heard = said(r);
      for (const w of c.expect) assert.ok(heard.includes(w), `${w} in ${heard.join(' ')}`);
    });
  }
});

test('a locale the model has no language for ends with status 2 and one event', async () => {
  const r = await run(['--locale', 'xx_YY'], Buffer.alloc(0));
  assert.equal(r.status, 2);
  assert.deepEqual(r.events, [{ kind: 'error', code: 'locale', message: 'locale xx_YY not supported' }]);
});

test('no text from silence, a quiet room, a fan, or pulsing noise; a sentence heard quiet or over a fan', async (t) => {
  const zeros = Buffer.alloc(RATE * 2 * 3);
  const cases = [
    { name: 'digital silence', input: zeros, sentence: false },
    { name: 'a quiet room', input: noise('room.raw', '4', 'whitenoise', 'vol', '0.002'), sentence: false },
    { name: 'a fan', input: noise('fan.raw', '6', 'brownnoise', 'vol', '0.05'), sentence: false },
    // Ten seconds of noise that swells four times a second, then the command.
    {
      name: 'pulsing noise',
      input: Buffer.concat([noise('pulse.raw', '10', 'pinknoise', 'tremolo', '4', '90', 'vol', '0.4'),
        fs.readFileSync(GOFORWARD)]),
      sentence: true,
    },
    // The recorded command 30 dB down: a speaker far from the microphone.
    { name: 'a quiet speaker', input: pcm('quiet.raw', raw(GOFORWARD), ['vol', '0.03']), sentence: true },
    {
      name: 'a command over a fan',
      input: pcm('fanspeech.raw', ['-m', ...raw(path.join(work, 'fan.raw')),
        ...raw(`|sox -t raw -r 16000 -e signed -b 16 -c 1 ${GOFORWARD} -t raw - pad 2 1.2`)]),
      sentence: true,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const r = await run([], c.input);
      assert.equal(r.status, 0, r.stderr);
      if (!c.sentence) {
        assert.deepEqual(r.events.map((e) => e.kind), ['ready'], JSON.stringify(r.events));
        return;
      }
      const all = finals(r);
      assert.equal(all.length, 1, JSON.stringify(all));
      assert.deepEqual(words(all[0].text), ['go', 'forward', '10', 'meters']);
      if (c.name === 'pulsing noise') assert.ok(all[0].start >= 9.5, JSON.stringify(all[0]));
    });
  }
});

test('a first SIGINT in the middle of a sentence still gives its final', async () => {
  const child = spawn(VOCRIN, [], { env: environment() });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  await new Promise((resolve) => child.stdout.once('data', resolve));  // "ready"
  child.stdin.write(fs.readFileSync(GOFORWARD).subarray(0, RATE * 2 * 2.6));
  await new Promise((resolve) => setTimeout(resolve, 1500));
  child.kill('SIGINT');
  const status = await new Promise((resolve) => child.on('close', resolve));
  assert.equal(status, 0);
  const events = out.split('\n').filter(Boolean).map((l) => JSON.parse(l));
  const last = events.filter((e) => e.kind === 'final').pop();
  assert.ok(last && words(last.text).join(' ').startsWith('go forward'), out);
});

test('model files that fail: a clear "failed", status 1, and a damaged file removed', async (t) => {
  await t.test('offline with an empty cache names the model and what to do', async () => {
    const empty = fs.mkdtempSync(path.join(work, 'empty-'));
    const r = await run([], Buffer.alloc(0), { HF_HUB_CACHE: empty, HF_HUB_OFFLINE: '1' });
    assert.equal(r.status, 1);
    const [error] = r.events;
    assert.equal(error.code, 'failed');
    assert.match(error.message, /openai\/whisper-tiny/);
    assert.match(error.message, /HF_HUB_OFFLINE/);
  });

  // A copy of the cached model whose weights have a damaged header.
  const copy = path.join(work, 'damaged-cache');
  tool('cp', ['-a', CACHE, copy]);
  const repo = path.join(copy, 'models--openai--whisper-tiny');
  const [commit] = fs.readdirSync(path.join(repo, 'snapshots'));
  const weights = path.join(repo, 'snapshots', commit, 'model.safetensors');
  const blob = path.resolve(path.dirname(weights), fs.readlinkSync(weights));
  const header = Buffer.alloc(64, 0x41);
  header.writeBigUInt64LE(56n, 0);  // a length that fits, over text that is not JSON
  fs.writeFileSync(blob, header);

  await t.test('a damaged safetensors header', async () => {
    const r = await run([], fs.readFileSync(GOFORWARD), { HF_HUB_CACHE: copy, HF_HUB_OFFLINE: '1' });
    assert.equal(r.status, 1, r.stderr);
    const error = r.events.find((e) => e.kind === 'error');
    assert.equal(error.code, 'failed');
    assert.match(error.message, /model\.safetensors/);
    assert.match(error.message, /removed/);
    assert.ok(!fs.existsSync(weights), 'the damaged file is gone, so the next run fetches it again');
  });

  await t.test('a damaged tokenizer file', async () => {
    tool('cp', ['-a', path.join(CACHE, 'models--openai--whisper-tiny', 'blobs', '.'), path.join(repo, 'blobs')]);
    fs.rmSync(weights, { force: true });
    fs.symlinkSync(path.relative(path.dirname(weights), blob), weights);
    tool('cp', [fs.realpathSync(path.join(CACHE, 'models--openai--whisper-tiny', 'snapshots', commit, 'model.safetensors')), blob]);
    const vocab = path.join(repo, 'snapshots', commit, 'vocab.json');
    const vocabBlob = path.resolve(path.dirname(vocab), fs.readlinkSync(vocab));
    fs.rmSync(vocabBlob);
    fs.writeFileSync(vocabBlob, '{"!": 0, "\\"": ');
    const r = await run([], Buffer.alloc(0), { HF_HUB_CACHE: copy, HF_HUB_OFFLINE: '1' });
    assert.equal(r.status, 1, r.stderr);
    const error = r.events.find((e) => e.kind === 'error');
    assert.equal(error.code, 'failed');
    assert.match(error.message, /vocab\.json/);
    assert.ok(!fs.existsSync(vocab));
  });
});

test('hotwords are the decoder\'s prompt: a made-up name heard right only when it is in the list', async (t) => {
  const text = path.join(work, 'name.txt');
  const wav = path.join(work, 'name.wav');
  fs.writeFileSync(text, 'please send the report to vexmorant tomorrow\n');
  tool('text2wave', ['-eval', '(voice_cmu_us_slt_arctic_hts)', '-o', wav, text]);
  const sentence = pcm('name.raw', [wav]);
  // Ordinary names that fill the prompt's budget many times over.
  const fillers = Array.from({ length: 400 }, (_, i) => `Name${i}`);
  const cases = [
    { name: 'no list', list: null, heard: false },
    { name: 'the name among others', list: ['Anna', 'Vexmorant', 'Boris'], heard: true },
    { name: 'the name first, a long list after it', list: ['Vexmorant', ...fillers], heard: true },
    // Only as many phrases as fit the budget, in the list's order.
    { name: 'the name past the budget', list: [...fillers, 'Vexmorant'], heard: false },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const args = [];
      if (c.list) {
        const file = path.join(work, 'hotwords.txt');
        fs.writeFileSync(file, c.list.join('\n') + '\n');
        args.push('--hotwords', file);
      }
      const r = await run(args, sentence);
      assert.equal(r.status, 0, r.stderr);
      const heard = said(r);
      assert.equal(heard.includes('vexmorant'), c.heard, heard.join(' '));
      assert.ok(heard.includes('report'), heard.join(' '));
    });
  }
});

test('a sentence that runs on past 20 s is cut at a pause, every word kept once', async () => {
  const text = path.join(work, 'long.txt');
  const wav = path.join(work, 'long.wav');
  fs.writeFileSync(text, 'yesterday morning we walked down to the old market by the river and bought apples and pears ' +
    'and fresh bread and then my sister wanted to visit the bookshop on the corner where she found a lovely atlas of ' +
    'the northern islands and a cookbook full of recipes from her childhood and after lunch we took the slow train ' +
    'along the coast to see our grandparents who live in a small white house with a garden full of roses and ' +
    'tomatoes and a tired old dog named biscuit who sleeps all day in the sun\n');
  tool('text2wave', ['-eval', '(voice_cmu_us_slt_arctic_hts)', '-o', wav, text]);
  const r = await run([], pcm('long.raw', [wav]));
  assert.equal(r.status, 0, r.stderr);
  const all = finals(r);
  assert.ok(all.length >= 2, JSON.stringify(all));
  for (const [i, f] of all.entries()) {
    assert.ok(f.end - f.start <= 20.01, JSON.stringify(f));
    if (i > 0) assert.equal(f.start, all[i - 1].end, 'the pieces meet');
  }
  const heard = said(r);
  for (const w of ['yesterday', 'market', 'atlas', 'childhood', 'grandparents', 'biscuit'])
    assert.equal(heard.filter((x) => x === w).length, 1, `${w} once in ${heard.join(' ')}`);
});
