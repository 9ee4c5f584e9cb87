#!/usr/bin/env python3
"""Short commands in several synthetic voices. Prints figures; asserts nothing.

  bench/speed/voices.py [--build DIR] [--vocrin PATH,...] [--voices V,...] [--jobs N] [--show]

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
its "ready" (the model's loading), median and worst over the sentences; and
the CPU of vocrin's "alone" runs against the tool's.

--vocrin takes several builds (before/after); they run in turn, sentence by
sentence.

The synthesized audio is cached under bench/out/voices.
"""
import argparse
import json
import os
import random
import shutil
import struct
import subprocess
import threading
import time
from concurrent.futures import ThreadPoolExecutor

from vocrin_pace import add_build_options, edits, vocrin_builds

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


def run_cpu(cmd, stdin_bytes=None):
    """The command's standard output and the CPU seconds its own process used."""
    p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    writer = threading.Thread(target=lambda: (p.stdin.write(stdin_bytes or b""), p.stdin.close()))
    writer.start()
    out = p.stdout.read()
    writer.join()
    _, status, usage = os.wait4(p.pid, 0)  # reaped here, for its own usage
    p.returncode = os.waitstatus_to_exitcode(status)
    if p.returncode != 0:
        raise subprocess.CalledProcessError(p.returncode, cmd)
    return out, usage.ru_utime + usage.ru_stime


def vocrin_finals(vocrin, audio, with_cpu=False):
    out, cpu = run_cpu([vocrin], audio)
    finals = [(e["start"], e["end"], e["text"]) for e in map(json.loads, out.decode().splitlines())
              if e["kind"] == "final"]
    return (finals, cpu) if with_cpu else finals


def continuous_text(audio, key, outdir=OUT, with_cpu=False):
    raw = os.path.join(outdir, "cont-%s.raw" % key)
    wav = raw[:-4] + ".wav"
    with open(raw, "wb") as f:
        f.write(audio)
    subprocess.run(["sox", "-t", "raw", "-r", str(RATE), "-e", "signed", "-b", "16", "-c", "1", raw, wav], check=True)
    out, cpu = run_cpu(["pocketsphinx_continuous", "-infile", wav, "-hmm", MODEL + "/en-us", "-lm",
                        MODEL + "/en-us.lm.bin", "-dict", MODEL + "/cmudict-en-us.dict", "-logfn", "/dev/null"])
    text = " ".join(out.decode().split())
    return (text, cpu) if with_cpu else text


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
    # Per build: errors first, second, alone; CPU alone; ready times. The tool once.
    per = [{"e": [0, 0, 0], "cpu": 0.0, "lags": [], "lines": []} for _ in args.vocrins]
    ec = n = 0
    tool_cpu = 0.0
    for i, text in enumerate(SENTENCES):
        speech = synthesize(voice, i, text)
        ref = words(text)
        lead, pause, tail = near(RATE * 3 // 2, rng), near(RATE, rng), near(RATE, rng)
        stream = pack(lead + speech + pause + speech + tail)
        split = (len(lead) + len(speech) + len(pause) / 2) / RATE
        alone = pack(near(RATE * 3 // 10, rng) + speech + near(RATE * 3 // 10, rng))
        cont, cpu = continuous_text(alone, "%s-%02d" % (voice, i), with_cpu=True)
        d = edits(ref, words(cont))
        ec += d; n += len(ref); tool_cpu += cpu
        # The builds in turn, sentence by sentence: a noisy machine weighs on each alike.
        for vocrin, p in zip(args.vocrins, per):
            finals = vocrin_finals(vocrin, stream)
            first = " ".join(t for s, _, t in finals if s < split)
            second = " ".join(t for s, _, t in finals if s >= split)
            voc, cpu = vocrin_finals(vocrin, alone, with_cpu=True)
            voc = " ".join(t for _, _, t in voc)
            p["cpu"] += cpu
            p["lags"].append(time_to_ready(vocrin))
            errs = [edits(ref, words(x)) for x in (first, second, voc)]
            p["e"] = [x + y for x, y in zip(p["e"], errs)]
            if args.show and (any(errs) or d):
                p["lines"].append("   %-9s %2d  first: %s | second: %s | alone: %s | tool: %s" %
                                  (voice, i, first, second, voc, cont))
    for p in per:
        p["lags"].sort()
    return voice, per, ec, tool_cpu, n


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    add_build_options(ap, HERE)
    ap.add_argument("--voices", default=None)
    args = ap.parse_args()
    args.vocrins = vocrin_builds(args)
    voices = args.voices.split(",") if args.voices else available_voices()
    with ThreadPoolExecutor(args.jobs) as pool:
        rows = list(pool.map(lambda v: run_voice(args, v), voices))
    print("== %d short sentences per voice: word errors (of N words)" % len(SENTENCES))
    for k, vocrin in enumerate(args.vocrins):
        if len(args.vocrins) > 1:
            print("-- %s" % vocrin)
        print("%-10s %5s %7s %7s %7s %7s %17s %12s" % ("voice", "words", "first", "second", "alone", "tool",
                                                       "ready med/max", "CPU vs tool"))
        tot = [0] * 5
        cpu = tool_cpu = 0.0
        for voice, per, ec, tcpu, n in rows:
            p = per[k]
            med, worst = p["lags"][len(p["lags"]) // 2], p["lags"][-1]
            print("%-10s %5d %7d %7d %7d %7d %9.0f/%4.0f ms %12.2f" % (
                voice, n, p["e"][0], p["e"][1], p["e"][2], ec, med * 1000, worst * 1000, p["cpu"] / tcpu))
            for line in p["lines"]:
                print(line)
            for j, x in enumerate(p["e"] + [ec, n]):
                tot[j] += x
            cpu += p["cpu"]
            tool_cpu += tcpu
        print("%-10s %5d %7d %7d %7d %7d %17s %12.2f" % ("all", tot[4], tot[0], tot[1], tot[2], tot[3], "",
                                                        cpu / tool_cpu))
    print("(first: in a stream after 1.5 s of near-silence; second: the same sentence 1 s later; alone: the "
          "sentence by itself; tool: pocketsphinx_continuous -infile on it; CPU: vocrin alone against the tool)")


if __name__ == "__main__":
    main()
