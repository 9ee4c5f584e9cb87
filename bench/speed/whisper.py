#!/usr/bin/env python3
"""The neural recognizer's figures. Prints them; asserts nothing.

  bench/speed/whisper.py accuracy [--model DIR] [--build DIR] [--jobs N]
  bench/speed/whisper.py speed [--model DIR ...] [--build DIR] [--cores 0,1] [--repeat N]

accuracy: the same recordings decoded greedily with the encoder on a padded
  30 s window, on the utterance's own frames (plus some silence), and on its
  own frames with a silent window's encoding past them (--tail). Per way: the
  word error rate against the sentences spoken, against the padded window's
  own words, how many transcriptions have exactly the padded window's ids,
  and how many never reach the end of text (a loop). "enc ms" is one run per
  process, so the silent window's one-time encoding is in it. The recordings: the
  twelve short commands of voices.py in each synthetic voice, alone (0.3 s of
  silence either side) and run together four and eight at a time (about 10
  and 20 s, 0.4 s between sentences), and the recorded speech of Debian's
  pocketsphinx-testdata.

speed: on the given cores (2 by default, as a desktop would leave them),
  the encoder's time for 5, 10 and 30 s of audio (its own frames, and a
  padded window), and the decoder's time per token with single- and
  half-precision logits, per model; minimum and median of --repeat runs.

Needs build/bench/whisper_transcribe (cmake --build build --target
whisper_transcribe) and the models in the hub cache (tests/whisper/fetch-model).
"""
import argparse
import json
import os
import random
import re
import statistics
import struct
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

from vocrin_pace import edits
from voices import SENTENCES, available_voices, synthesize

HERE = os.path.dirname(os.path.abspath(__file__))
RATE = 16000
OUT = os.path.join(HERE, "..", "out", "whisper")
TESTDATA = "/usr/share/pocketsphinx/test/data"


def snapshot(repo):
    home = os.environ.get("HF_HOME") or os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "huggingface")
    cache = os.environ.get("HF_HUB_CACHE") or os.path.join(home, "hub")
    root = os.path.join(cache, "models--" + repo.replace("/", "--"))
    with open(os.path.join(root, "refs", "main")) as f:
        return os.path.join(root, "snapshots", f.read().strip())


def byte_decoder():
    """The byte-level vocabulary's characters back to bytes: printable bytes
    stand for themselves, the others for 256 upwards in order."""
    keep = list(range(33, 127)) + list(range(161, 173)) + list(range(174, 256))
    table = {chr(b): b for b in keep}
    n = 0
    for b in range(256):
        if b not in table.values():
            table[chr(256 + n)] = b
            n += 1
    return table


class Text:
    def __init__(self, model_dir):
        with open(os.path.join(model_dir, "vocab.json")) as f:
            self.tokens = {i: t for t, i in json.load(f).items()}
        self.bytes = byte_decoder()

    def __call__(self, ids):
        chars = "".join(self.tokens.get(i, "") for i in ids if i < 50257)
        return bytes(self.bytes[c] for c in chars if c in self.bytes).decode("utf-8", "replace")


ONES = "zero one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen sixteen " \
       "seventeen eighteen nineteen".split()
TENS = "_ _ twenty thirty forty fifty sixty seventy eighty ninety".split()


def number_words(n):
    if n < 20:
        return ONES[n]
    if n < 100:
        return TENS[n // 10] + ("" if n % 10 == 0 else " " + ONES[n % 10])
    if n < 1000:
        return ONES[n // 100] + " hundred" + ("" if n % 100 == 0 else " " + number_words(n % 100))
    return str(n)


def norm(text):
    text = text.lower().replace("-", " ")
    text = re.sub(r"\d+", lambda m: " " + number_words(int(m.group())) + " ", text)
    text = re.sub(r"[^a-z' ]", " ", text)
    return text.split()


def pcm_file(name, samples):
    os.makedirs(OUT, exist_ok=True)
    path = os.path.join(OUT, name + ".raw")
    if not os.path.exists(path):
        with open(path, "wb") as f:
            f.write(struct.pack("<%dh" % len(samples), *samples))
    return path


def recordings():
    """(name, raw file, words spoken or None)."""
    rng = random.Random(1)
    quiet = lambda s: [rng.choice((-1, 0, 1)) for _ in range(int(s * RATE))]
    out = []
    for voice in available_voices():
        speech = [synthesize(voice, i, s) for i, s in enumerate(SENTENCES)]
        for i, s in enumerate(SENTENCES):
            out.append(("%s-%02d" % (voice, i), pcm_file("%s-%02d" % (voice, i), quiet(0.3) + speech[i] + quiet(0.3)),
                        s.split()))
        for size in (4, 8):
            for first in range(0, len(SENTENCES) - size + 1, size):
                samples, words = quiet(0.3), []
                for i in range(first, first + size):
                    samples += speech[i] + quiet(0.4)
                    words += SENTENCES[i].split()
                name = "%s-run%d-%02d" % (voice, size, first)
                out.append((name, pcm_file(name, samples), words))
    for f in ("goforward.raw", "something.raw", "numbers.raw", "tidigits/dhd.2934z.raw"):
        path = os.path.join(TESTDATA, f)
        if os.path.exists(path):
            out.append((f, path, "go forward ten meters".split() if f == "goforward.raw" else None))
    return out


def transcribe(tool, model, path, extra, cores=None):
    cmd = [tool, model, path, "--threads", "1"] + extra
    if cores:
        cmd = ["taskset", "-c", cores] + cmd
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    ids = [int(x) for x in re.search(r"^ids:(.*)$", out, re.M).group(1).split()]
    end = int(re.search(r"end_of_text (\d)", out).group(1))
    enc = float(re.search(r"encoder ms: min ([\d.]+)", out).group(1))
    return ids, end, enc


def accuracy(args):
    model = args.model or snapshot("openai/whisper-tiny")
    text = Text(model)
    recs = recordings()
    ways = [("padded 30 s", []), ("own length", ["--real"]), ("own length + 1 s", ["--real", "1"]),
            ("own length, silent tail", ["--real", "--tail"]), ("own length + 1 s, silent tail", ["--real", "1", "--tail"]),
            ("own length + 2 s, silent tail", ["--real", "2", "--tail"])]
    results = {}
    with ThreadPoolExecutor(args.jobs) as pool:
        for way, extra in ways:
            results[way] = list(pool.map(lambda r: transcribe(args.tool, model, r[1], extra), recs))
    padded = results[ways[0][0]]
    print("model %s, %d recordings (%d with known words)" % (model, len(recs), sum(1 for r in recs if r[2])))
    print("%-32s %8s %10s %10s %6s %8s" % ("encoder on", "WER %", "vs padded", "same ids", "loops", "enc ms"))
    for way, _ in ways:
        errs = words = perrs = pwords = same = loops = 0
        for rec, (ids, end, _), (pids, _, _) in zip(recs, results[way], padded):
            hyp = norm(text(ids))
            if rec[2]:
                errs += edits(norm(" ".join(rec[2])), hyp)
                words += len(rec[2])
            ref = norm(text(pids))
            perrs += edits(ref, hyp)
            pwords += max(1, len(ref))
            same += ids == pids
            loops += not end
            if args.show and ids != pids:
                print("   %s: %r / padded %r" % (rec[0], text(ids), text(pids)))
        enc = statistics.mean(e for _, _, e in results[way])
        print("%-32s %8.2f %10.2f %6d/%-3d %6d %8.1f" % (way, 100.0 * errs / max(1, words), 100.0 * perrs / pwords,
                                                      same, len(recs), loops, enc))


def speed(args):
    models = args.models or [snapshot("openai/whisper-tiny"), snapshot("openai/whisper-base")]
    long = os.path.join(OUT, "slt-run8-00.raw")
    if not os.path.exists(long):
        recordings()
    print("cores %s, threads %d, min / median of %d runs (ms)" % (args.cores, args.threads, args.repeat))
    for model in models:
        name = os.path.basename(os.path.dirname(os.path.dirname(model)))
        for seconds in (5, 10, 30):
            row = []
            for extra in (["--real"], []):
                t = []
                for _ in range(args.repeat):
                    out = subprocess.run(["taskset", "-c", args.cores, args.tool, model, long, "--threads",
                                          str(args.threads), "--seconds", str(seconds), "--repeat", "3"] + extra,
                                         capture_output=True, text=True, check=True).stdout
                    t.append(float(re.search(r"encoder ms: min ([\d.]+)", out).group(1)))
                row.append("%.0f / %.0f" % (min(t), statistics.median(t)))
            print("%-36s encoder %2d s: own length %s, padded window %s" % (name, seconds, row[0], row[1]))
        for logits, extra in (("single", []), ("half", ["--half"])):
            t = []
            for _ in range(args.repeat):
                out = subprocess.run(["taskset", "-c", args.cores, args.tool, model, long, "--threads",
                                      str(args.threads), "--real", "--tail", "--repeat", "3"] + extra,
                                     capture_output=True, text=True, check=True).stdout
                tokens = int(re.search(r"tokens (\d+)", out).group(1))
                t.append(float(re.search(r"decode ms: min ([\d.]+)", out).group(1)) / (tokens + 1))
            print("%-36s decoder, %s-precision logits: %.2f / %.2f ms per token (%d tokens)" %
                  (name, logits, min(t), statistics.median(t), tokens))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("what", choices=("accuracy", "speed"))
    ap.add_argument("--build", default=os.path.join(HERE, "..", "..", "build"))
    ap.add_argument("--model", default=None)
    ap.add_argument("--models", nargs="*", default=None)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--cores", default="0,1")
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--show", action="store_true")
    args = ap.parse_args()
    args.tool = os.path.join(args.build, "bench", "whisper_transcribe")
    if not os.path.exists(args.tool):
        sys.exit("build it first: cmake --build %s --target whisper_transcribe" % args.build)
    accuracy(args) if args.what == "accuracy" else speed(args)


if __name__ == "__main__":
    main()
