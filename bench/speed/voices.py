#!/usr/bin/env python3
"""Short commands in several synthetic voices. Prints figures; asserts nothing.

  bench/speed/voices.py [--build DIR] [--voices V,...] [--jobs N] [--show]

Twelve short sentences, as a push-to-talk host would send them, are
synthesized with each voice: festival's cmu_us_slt_arctic_hts (and
kal_diphone when festvox-kallpc16k is installed) and espeak-ng's en-us with
a few of its variants (when espeak-ng is installed). Then, per voice:

  stream    1.5 s of near-digital silence (samples -1, 0, 1), the sentence,
            1 s of it, the sentence again and 1 s more, through vocrin:
            word errors of the first and the second occurrence
  alone     the sentence alone, with 0.3 s of near-silence either side,
            through vocrin and through the decoder's own command-line tool
            (pocketsphinx_continuous -infile, same model)

and what a process per command costs before it can hear: vocrin's start to
its "ready" (the model's loading), median and worst over the sentences.

The synthesized audio is cached under bench/out/voices.
"""
import argparse
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

from vocrin_pace import edits

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "out", "voices")
RATE = 16000
MODEL = "/usr/share/pocketsphinx/model/en-us"

SENTENCES = [
    "we need three more chairs",
    "turn off the lights in the kitchen",
    "call my sister on her mobile phone",
    "what time is the next train to boston",
    "set an alarm for seven in the morning",
    "send the report to the whole team",
    "open the window in the living room",
    "remind me to buy milk on the way home",
    "how is the weather going to be tomorrow",
    "play some music in the bedroom",
    "add eggs and bread to the shopping list",
    "book a table for four at eight tonight",
]

FESTIVAL = {"slt": "cmu_us_slt_arctic_hts", "kal": "kal_diphone"}
ESPEAK = {"espeak": "en-us", "espeak-f3": "en-us+f3", "espeak-m3": "en-us+m3", "espeak-f5": "en-us+f5"}


def words(text):
    return [w.split("(")[0] for w in text.lower().split() if not w.startswith(("[", "<"))]


def available_voices():
    voices = []
    if shutil.which("text2wave"):
        voices += [v for v, name in FESTIVAL.items()
                   if any(os.path.isdir(os.path.join(d, name)) for d in
                          ("/usr/share/festival/voices/us", "/usr/share/festival/voices/english"))]
    if shutil.which("espeak-ng"):
        voices += list(ESPEAK)
    return voices


def synthesize(voice, index, text):
    os.makedirs(OUT, exist_ok=True)
    raw = os.path.join(OUT, "%s-%02d.raw" % (voice, index))
    if not os.path.exists(raw):
        wav = raw[:-4] + ".wav"
        if voice in FESTIVAL:
            txt = raw[:-4] + ".txt"
            with open(txt, "w") as f:
                f.write(text + "\n")
            subprocess.run(["text2wave", "-eval", "(voice_%s)" % FESTIVAL[voice], "-o", wav, txt], check=True,
                           stderr=subprocess.DEVNULL)
        else:
            subprocess.run(["espeak-ng", "-v", ESPEAK[voice], "-w", wav, text], check=True)
        # Trimmed of the synthesizer's own silence, so every voice gets the same padding.
        subprocess.run(["sox", wav, "-t", "raw", "-r", str(RATE), "-e", "signed", "-b", "16", "-c", "1", raw,
                        "silence", "1", "0.01", "0.1%", "reverse", "silence", "1", "0.01", "0.1%", "reverse"],
                       check=True)
    with open(raw, "rb") as f:
        data = f.read()
    return list(struct.unpack("<%dh" % (len(data) // 2), data))


def near(n, rng):
    return [rng.choice((-1, 0, 1)) for _ in range(n)]


def pack(samples):
    return struct.pack("<%dh" % len(samples), *[max(-32768, min(32767, int(x))) for x in samples])


def vocrin_finals(vocrin, audio):
    p = subprocess.run([vocrin], input=audio, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True)
    return [(e["start"], e["end"], e["text"]) for e in map(json.loads, p.stdout.decode().splitlines())
            if e["kind"] == "final"]


def continuous(audio, key):
    raw = os.path.join(OUT, "cont-%s.raw" % key)
    wav = raw[:-4] + ".wav"
    with open(raw, "wb") as f:
        f.write(audio)
    subprocess.run(["sox", "-t", "raw", "-r", str(RATE), "-e", "signed", "-b", "16", "-c", "1", raw, wav], check=True)
    out = subprocess.run(["pocketsphinx_continuous", "-infile", wav, "-hmm", MODEL + "/en-us", "-lm",
                          MODEL + "/en-us.lm.bin", "-dict", MODEL + "/cmudict-en-us.dict", "-logfn", "/dev/null"],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True).stdout.decode()
    return " ".join(out.split())


def time_to_ready(vocrin):
    t0 = time.monotonic()
    p = subprocess.Popen([vocrin], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    p.stdout.readline()
    ready = time.monotonic() - t0
    p.stdin.close()
    p.wait()
    return ready


def run_voice(args, voice):
    rng = random.Random(7)
    e1 = e2 = ev = ec = n = 0
    lags = []
    lines = []
    for i, text in enumerate(SENTENCES):
        speech = synthesize(voice, i, text)
        ref = words(text)
        lead, pause, tail = near(RATE * 3 // 2, rng), near(RATE, rng), near(RATE, rng)
        stream = lead + speech + pause + speech + tail
        split = (len(lead) + len(speech) + len(pause) / 2) / RATE
        finals = vocrin_finals(args.vocrin, pack(stream))
        first = " ".join(t for s, _, t in finals if s < split)
        second = " ".join(t for s, _, t in finals if s >= split)
        alone = pack(near(RATE * 3 // 10, rng) + speech + near(RATE * 3 // 10, rng))
        voc = " ".join(t for _, _, t in vocrin_finals(args.vocrin, alone))
        cont = continuous(alone, "%s-%02d" % (voice, i))
        lags.append(time_to_ready(args.vocrin))
        a, b, c, d = (edits(ref, words(x)) for x in (first, second, voc, cont))
        e1 += a; e2 += b; ev += c; ec += d; n += len(ref)
        if args.show and (a or b or c or d):
            lines.append("   %-9s %2d  first: %s | second: %s | alone: %s | tool: %s" %
                         (voice, i, first, second, voc, cont))
    lags.sort()
    return voice, e1, e2, ev, ec, n, lags[len(lags) // 2], lags[-1], lines


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(HERE, "..", "..", "build"))
    ap.add_argument("--voices", default=None)
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--show", action="store_true")
    args = ap.parse_args()
    args.vocrin = os.path.join(args.build, "transcription", "vocrin")
    if not os.access(args.vocrin, os.X_OK):
        sys.exit("build %s first" % args.vocrin)
    voices = args.voices.split(",") if args.voices else available_voices()
    with ThreadPoolExecutor(args.jobs) as pool:
        rows = list(pool.map(lambda v: run_voice(args, v), voices))
    print("== %d short sentences per voice: word errors (of N words)" % len(SENTENCES))
    print("%-10s %5s %7s %7s %7s %7s %17s" % ("voice", "words", "first", "second", "alone", "tool",
                                              "ready med/max"))
    tot = [0] * 5
    for voice, e1, e2, ev, ec, n, med, worst, lines in rows:
        print("%-10s %5d %7d %7d %7d %7d %9.0f/%4.0f ms" % (voice, n, e1, e2, ev, ec, med * 1000, worst * 1000))
        for l in lines:
            print(l)
        for k, x in enumerate((e1, e2, ev, ec, n)):
            tot[k] += x
    print("%-10s %5d %7d %7d %7d %7d   (first: in a stream after 1.5 s of near-silence; second: the same "
          "sentence 1 s later; alone: the sentence by itself; tool: pocketsphinx_continuous -infile on it)" %
          ("all", tot[4], tot[0], tot[1], tot[2], tot[3]))


if __name__ == "__main__":
    main()
