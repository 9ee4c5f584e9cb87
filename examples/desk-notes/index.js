#!/usr/bin/env node
'use strict';
// desk-notes: live meeting notes. Speech goes into vocrin; every settled
// sentence is printed and posted as a notification with a "Copy" button;
// a quit from a listed application, or Ctrl-C, finishes the notes first.
// A click on a note after desk-notes has ended starts it again with
// --clicks (on GNOME Shell, with org.example.DeskNotes.service installed),
// and it says which note was clicked.
//
//   node examples/desk-notes [--recording FILE.raw] [--rate HZ] [--speaker LABEL]
//        [--hotwords FILE] [--locale LOCALE] [--hold-quits-from ID[,ID...]] [--vocrin PATH]
//   node examples/desk-notes --clicks
const fs = require('node:fs');
const path = require('node:path');
const { Vocrin } = require('../../packages/vocrin');
const { playRecording, recordMicrophone } = require('./audio');

const ROOT = path.resolve(__dirname, '..', '..');
// Its desktop-entry id (org.example.DeskNotes.desktop): the desktop's
// settings and a click that starts it again hang on it. The bus starts
// desk-notes for a click without saying it, so it says it itself.
const APP_ID = 'org.example.DeskNotes';
process.env.CHROME_DESKTOP ||= `${APP_ID}.desktop`;
// The test suites point these at the modules of the build under test.
const pindrel = require(process.env.PINDREL_ADDON || path.join(ROOT, 'native/Pindrel'));
const { getLunvery } = require(process.env.LUNVERY_ADDON || path.join(ROOT, 'native/Lunvery'));
const { interceptQuitEvents } = require(process.env.CORVATCH_ADDON || path.join(ROOT, 'native/Corvatch'));

const USAGE = `usage: node examples/desk-notes [options]
  --recording FILE.raw       raw 16-bit mono PCM, played at real-time pace (default: the microphone, through arecord)
  --rate HZ                  sample rate of the audio (default 16000)
  --speaker LABEL            speaker label passed to vocrin
  --hotwords FILE            phrases to favour, one a line
  --locale LOCALE            speech locale (default en_US)
  --hold-quits-from ID[,ID]  applications whose quit requests finish the notes instead of ending at once
  --vocrin PATH              the vocrin program (default: ${path.relative(process.cwd(), path.join(ROOT, 'build/transcription/vocrin')) || '.'})
  --clicks                   only answer clicks on notes of an earlier run (what the bus starts it with for a click)`;
const EXIT_USAGE = 64;
const POST_WAIT_MS = 5000;  // how long to wait for the service to accept the last notifications

function parseOptions(argv) {
  const options = { rate: 16000, holdQuitsFrom: [], vocrin: path.join(ROOT, 'build/transcription/vocrin') };
  const takesValue = {
    '--recording': (v) => { options.recording = v; },
    '--rate': (v) => {
      const rate = Number(v);
      if (!(rate > 0) || !Number.isFinite(rate)) throw new Error(`--rate needs a positive number of Hz, not "${v}"`);
      options.rate = rate;
    },
    '--speaker': (v) => { options.speaker = v; },
    '--hotwords': (v) => { options.hotwords = v; },
    '--locale': (v) => { options.locale = v; },
    '--hold-quits-from': (v) => { options.holdQuitsFrom.push(...v.split(',').map((s) => s.trim()).filter(Boolean)); },
    '--vocrin': (v) => { options.vocrin = path.resolve(v); },
  };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === '--help' || arg === '-h') {
      options.help = true;
      continue;
    }
    if (arg === '--clicks') {
      options.clicks = true;
      continue;
    }
    const set = takesValue[arg];
    if (!set) throw new Error(`unknown option ${arg}`);
    if (i + 1 >= argv.length) throw new Error(`${arg} needs a value`);
    set(argv[++i]);
  }
  return options;
}

// Terminal output. On a terminal the running partial overwrites one line;
// elsewhere each partial is a line of its own, marked with "…".
class Screen {
  #partialShown = false;
  #tty = Boolean(process.stdout.isTTY);

  partial(text) {
    if (!this.#tty) {
      process.stdout.write(`  … ${text}\n`);
      return;
    }
    // Only the tail fits on one line; a wrapped line could not be overwritten.
    const width = Math.max(10, (process.stdout.columns || 80) - 3);
    const shown = text.length > width ? '…' + text.slice(text.length - width + 1) : text;
    process.stdout.write(`\r\x1b[K… ${shown}`);
    this.#partialShown = true;
  }

  #clearPartial() {
    if (this.#partialShown) process.stdout.write('\r\x1b[K');
    this.#partialShown = false;
  }

  line(text) {
    this.#clearPartial();
    process.stdout.write(text + '\n');
  }

  warn(text) {
    this.#clearPartial();
    process.stderr.write(`desk-notes: ${text}\n`);
  }
}

const screen = new Screen();

// A reader that went away (`| head`) is not a reason to crash.
for (const stream of [process.stdout, process.stderr]) {
  stream.on('error', (error) => { if (error.code !== 'EPIPE') throw error; });
}

const STYLE_WORDS = {
  banner: 'shown as banners',
  alert: 'shown as alerts that stay until dismissed',
  none: 'shown without alerts',
  unknown: 'alert style unknown',
};

// Reads the permission, asks for it when it is not determined yet, prints it
// in one line and says whether notifications are to be posted.
async function notificationPermission() {
  let { status, alertStyle, error } = getLunvery();
  let asked = false;
  if (status === 'notDetermined') {
    asked = true;
    try {
      await pindrel.requestAuthorization();
    } catch (e) {
      screen.warn(`asking for notification permission failed: ${e.message}`);
    }
    ({ status, alertStyle, error } = getLunvery());
  }
  const allowed = status === 'authorized' || status === 'provisional';
  const how = asked ? ' (asked just now)' : '';
  const why = error ? ` (${error})` : '';
  if (allowed) {
    screen.line(`Notifications: ${status}${how}, ${STYLE_WORDS[alertStyle] || STYLE_WORDS.unknown}.`);
  } else {
    screen.line(`Notifications: ${status}${how}${why}; notes are printed here only.`);
  }
  return allowed;
}

// Started again for a click on a note of a run that has ended: the handler,
// set within the 25 s the desktop waits, gets the click; the note's text
// ended with that run.
const CLICKS_IDLE_MS = 10000;
function answerClicks() {
  return new Promise((resolve) => {
    let idle;
    const wait = () => {
      clearTimeout(idle);
      idle = setTimeout(() => resolve(0), CLICKS_IDLE_MS);
    };
    pindrel.setResponseHandler((id, action) => {
      if (id === 'clicked') return;
      // Started by the bus, it has no terminal: the answer is a notification too.
      const text = action === 'action' ? `Copy ${id}: its text ended with its run.` : `Opened ${id}, a note of a run that has ended.`;
      screen.line(text);
      pindrel.showNotification({ id: 'clicked', title: 'Desk Notes', body: text })
        .catch((e) => screen.warn(`posting failed: ${e.message}`));
      wait();
    });
    wait();
  });
}

function clock(seconds) {
  if (typeof seconds !== 'number') return '-:--';
  const s = Math.floor(seconds);
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

async function main() {
  let options;
  try {
    options = parseOptions(process.argv.slice(2));
  } catch (e) {
    process.stderr.write(`desk-notes: ${e.message}\n${USAGE}\n`);
    return EXIT_USAGE;
  }
  if (options.help) {
    process.stdout.write(USAGE + '\n');
    return 0;
  }
  if (options.clicks) return answerClicks();
  if (options.recording) {
    try {
      fs.accessSync(options.recording, fs.constants.R_OK);
    } catch (e) {
      screen.warn(`cannot read the recording ${options.recording}: ${e.code || e.message}`);
      return 1;
    }
  }

  const notify = await notificationPermission();
  const notes = new Map();   // notification id -> text
  const posting = new Set(); // notifications not yet accepted by the service
  if (notify) {
    pindrel.setResponseHandler((id, action) => {
      const text = notes.get(id);
      if (action === 'action') screen.line(`Copy ${id}: ${JSON.stringify(text ?? '')}`);
      else if (action === 'default') screen.line(`Opened ${id}.`);
      else if (action === 'dismiss') screen.line(`Dismissed ${id}.`);
      else screen.line(`Response to ${id}: ${action}.`);
    });
  }

  // The microphone records at a whole number of Hz; vocrin gets the same.
  const rate = options.recording ? options.rate : Math.round(options.rate);
  const vocrin = new Vocrin({
    path: options.vocrin,
    speaker: options.speaker,
    locale: options.locale,
    hotwords: options.hotwords,
    rate,
    onDiagnostic: (line) => screen.warn(line),
  });

  // Finishing: stop the audio and close vocrin's input; vocrin then reports
  // what it still heard and exits, which ends the event loop below. Further
  // held quits change nothing; a Ctrl-C while finishing stops at once.
  const stopAudio = new AbortController();
  let finishing = false;
  let microphone = null;
  const finish = (why) => {
    if (finishing) return;
    finishing = true;
    screen.line(`${why}: finishing the notes…`);
    stopAudio.abort();
    if (microphone) microphone.stop();
    vocrin.end();
  };
  // Installed before interceptQuitEvents, which keeps listeners it finds:
  // a Ctrl-C (and any SIGINT it passes on) arrives here.
  process.on('SIGINT', () => {
    if (!finishing) {
      finish('Interrupted');
      return;
    }
    screen.warn('interrupted again: stopping without the last notes');
    vocrin.kill('SIGKILL');
    if (microphone) microphone.stop();
    process.exit(130);
  });
  const installed = interceptQuitEvents(options.holdQuitsFrom, ({ reason, sender, intercepted }) => {
    if (intercepted) finish(`Quit requested by ${sender} (${reason})`);
  });
  if (!installed) screen.warn('quit requests cannot be held back on this system');

  // Audio starts once vocrin is ready to read it.
  let audioResult = Promise.resolve(null);
  const startAudio = () => {
    if (finishing) return;
    const write = (chunk) => vocrin.write(chunk);
    if (options.recording) {
      screen.line(`Playing ${options.recording} at ${rate} Hz. Ctrl-C finishes.`);
      audioResult = playRecording(options.recording, { rate, write, signal: stopAudio.signal })
        .then((played) => {
          if (!played.stopped) screen.line('End of the recording.');
          return null;
        }, (e) => `reading the recording failed: ${e.message}`)
        .finally(() => vocrin.end());
    } else {
      screen.line(`Listening on the microphone at ${rate} Hz. Ctrl-C finishes.`);
      microphone = recordMicrophone({ rate, write });
      audioResult = microphone.done.then(({ status, signal, error, diagnostics }) => {
        if (error) {
          return error.code === 'ENOENT'
            ? 'arecord was not found: install alsa-utils, or use --recording FILE.raw'
            : `arecord could not be started: ${error.message}`;
        }
        if (finishing || status === 0) return null;
        // arecord's own last line says why; the ALSA library's lines before it are detail.
        const how = signal ? `arecord was ended by ${signal}` : `arecord status ${status}`;
        return `the microphone could not be recorded (${how})${diagnostics.length ? ': ' + diagnostics.at(-1) : ''}`;
      }).finally(() => vocrin.end());
    }
  };

  let count = 0;
  let exitStatus = 0;
  try {
    for await (const event of vocrin.events()) {
      switch (event.kind) {
        case 'ready':
          startAudio();
          break;
        case 'partial':
          screen.partial(event.text);
          break;
        case 'final': {
          count += 1;
          const id = `note-${count}`;
          screen.line(`${id} [${clock(event.start)}] ${event.text}`);
          if (!notify) break;
          notes.set(id, event.text);
          const title = options.speaker ? `${options.speaker}, note ${count}` : `Note ${count}`;
          const post = pindrel.showNotification({ id, title, body: event.text, actionTitle: 'Copy' })
            .catch((e) => screen.warn(`${id} was not posted: ${e.message}`))
            .finally(() => posting.delete(post));
          posting.add(post);
          break;
        }
        case 'error':
          screen.warn(`vocrin reports ${event.code}: ${event.message}`);
          break;
        default:
          break;  // kinds this host does not know
      }
    }
  } catch (e) {
    if (e.name !== 'VocrinError') throw e;
    if (e.code) {
      screen.warn(`${e.message}\n  Build it with: cmake -S . -B build && cmake --build build --target vocrin` +
        '\n  or give its path with --vocrin PATH.');
    } else {
      screen.warn(e.message);
    }
    exitStatus = e.status >= 1 && e.status <= 3 ? e.status : 1;
  }
  stopAudio.abort();
  if (microphone) microphone.stop();
  const audioProblem = await audioResult;
  if (audioProblem) {
    screen.warn(audioProblem);
    if (exitStatus === 0) exitStatus = 1;
  }

  // The last notes are posted before the host goes.
  if (posting.size > 0) {
    const timeout = new Promise((resolve) => setTimeout(resolve, POST_WAIT_MS, 'timeout'));
    if (await Promise.race([Promise.all(posting).then(() => 'done'), timeout]) === 'timeout') {
      screen.warn(`${posting.size} notification(s) still not accepted after ${POST_WAIT_MS / 1000} s`);
    }
  }
  screen.line(`${count} note${count === 1 ? '' : 's'}.`);
  return exitStatus;
}

main().then((status) => process.exit(status), (e) => {
  process.stderr.write(`desk-notes: ${e && e.stack ? e.stack : e}\n`);
  process.exit(1);
});
