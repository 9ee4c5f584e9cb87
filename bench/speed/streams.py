#!/usr/bin/env python3
"""vocrin under the streams real hosts give it. Prints figures; asserts nothing.

  bench/speed/streams.py [--build DIR] [--vocrin PATH] [--scripted PATH]
                   [--sections tail,hotwords] [--lines N]

tail      frames that reach the analyzer for 10 s of input at 8, 11.025,
          44.1 and 48 kHz (analyzer at 16 kHz), against the nominal count:
          the converter's tail at the end of input. Uses the test build
          vocrin-scripted, whose analyzer reports the frames it received.
hotwords  a hotword list of N lines (default 5,000,000 lines, about 56 MB) of
          dictionary words: peak resident memory (/usr/bin/time -v) and
          wall time from start to "ready", against no list at all. The
          program exits right after "ready" (empty standard input).

--vocrin and --scripted name other builds (for before/after figures).
"""
import argparse
import json
import os
import random
import re
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DICT = "/usr/share/pocketsphinx/model/en-us/cmudict-en-us.dict"


def tail(scripted):
    print("tail: 10 s of input -> frames that reach the 16 kHz analyzer")
    print(f"{'input rate':>12} {'frames in':>10} {'nominal out':>12} {'out':>10} {'missing':>8} {'missing ms':>10}")
    script = json.dumps({"echoInput": True})
    for rate in (8000, 11025, 44100, 48000):
        frames = 10 * rate
        data = bytes(2 * frames)
        r = subprocess.run([scripted, "--rate", str(rate)], input=data, capture_output=True,
                           env=dict(os.environ, VOCRIN_SPEECH_SCRIPT=script), check=False)
        out = None
        for line in r.stdout.decode().splitlines():
            m = re.match(r"received (\d+) frames", json.loads(line).get("text", ""))
            if m:
                out = int(m.group(1))
        nominal = 160000
        if out is None:
            print(f"{rate:>12} {frames:>10} {nominal:>12} {'?':>10}  (status {r.returncode})")
            continue
        print(f"{rate:>12} {frames:>10} {nominal:>12} {out:>10} {nominal - out:>8} {(nominal - out) / 16:>10.1f}")


def hotword_file(path, lines):
    words = []
    with open(DICT, encoding="utf-8", errors="replace") as d:
        for line in d:
            w = line.split(" ", 1)[0]
            if w.isalpha() and 2 <= len(w) <= 6:
                words.append(w)
    rnd = random.Random(12)
    with open(path, "w", encoding="utf-8") as f:
        chunk = []
        for i in range(lines):
            chunk.append(rnd.choice(words) + " " + rnd.choice(words) if i % 2 else rnd.choice(words) + "s")
            if len(chunk) == 100000:
                f.write("\n".join(chunk) + "\n")
                chunk = []
        if chunk:
            f.write("\n".join(chunk) + "\n")


def run_to_ready(vocrin, args):
    start = time.monotonic()
    p = subprocess.Popen(["/usr/bin/time", "-v", vocrin] + args, stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    p.stdin.close()
    first = p.stdout.readline()
    ready = time.monotonic() - start
    p.stdout.read()
    err = p.stderr.read().decode(errors="replace")
    p.wait()
    rss = re.search(r"Maximum resident set size \(kbytes\): (\d+)", err)
    diag = [l for l in err.splitlines() if l.startswith("[vocrin]")]
    kind = json.loads(first).get("kind") if first else None
    return ready, int(rss.group(1)) / 1024 if rss else float("nan"), kind, diag


def hotwords(vocrin, lines):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "hotwords.txt")
        hotword_file(path, lines)
        size = os.path.getsize(path)
        print(f"hotwords: {lines} lines, {size / 1e6:.1f} MB; {vocrin}")
        print(f"{'list':>10} {'to ready s':>11} {'peak RSS MB':>12}  first event / diagnostics")
        for name, args in (("none", []), ("file", ["--hotwords", path])):
            ready, rss, kind, diag = run_to_ready(vocrin, args)
            print(f"{name:>10} {ready:>11.2f} {rss:>12.0f}  {kind} {' | '.join(diag)}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(HERE, "..", "..", "build"))
    ap.add_argument("--vocrin")
    ap.add_argument("--scripted")
    ap.add_argument("--sections", default="tail,hotwords")
    ap.add_argument("--lines", type=int, default=5_000_000)
    a = ap.parse_args()
    vocrin = a.vocrin or os.path.join(a.build, "transcription", "vocrin")
    scripted = a.scripted or os.path.join(a.build, "tests", "vocrin", "vocrin-scripted")
    sections = a.sections.split(",")
    if "tail" in sections:
        tail(scripted)
    if "hotwords" in sections:
        hotwords(vocrin, a.lines)


if __name__ == "__main__":
    sys.exit(main())
