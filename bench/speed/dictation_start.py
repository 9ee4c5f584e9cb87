#!/usr/bin/env python3
"""From a dictation's start to vocrin's "ready" and to its first words, with
a process started for the dictation and with one started ahead and waiting.
Prints figures; asserts nothing.

  bench/speed/dictation_start.py [--build DIR] [--runs N] [--load N]

A host that starts vocrin when the user starts dictating captures audio
from that moment on and writes it into the pipe at once; vocrin reads it
after its "ready", so the model's loading delays the first words. A standby
process started ahead (after the previous dictation) has loaded its model
already. Each run starts a dictation of goforward (0.3 s of near-silence
first) fed at real-time pace from the dictation's start:

  cold      vocrin started at the dictation's start
  standby   vocrin started 2 s before, "ready" by then

and prints, median and worst over the runs: start to "ready", start to the
first "partial", and start to the "final". --load N runs N busy loops (one
per core by default) beside it, as a loaded machine; the two kinds of run
are interleaved.
"""
import argparse
import json
import os
import random
import subprocess
import sys
import threading
import time

from voices import near, pack

HERE = os.path.dirname(os.path.abspath(__file__))
GOFORWARD = "/usr/share/pocketsphinx/test/data/goforward.raw"
RATE = 16000


def dictate(vocrin, audio, ahead):
    """Seconds from the dictation's start to ready, first partial and final."""
    p = None
    if ahead:
        p = subprocess.Popen([vocrin], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        time.sleep(ahead)
    start = time.monotonic()
    if p is None:
        p = subprocess.Popen([vocrin], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    times = {}

    def reader():
        for line in p.stdout:
            kind = json.loads(line)["kind"]
            times.setdefault(kind, time.monotonic() - start)

    t = threading.Thread(target=reader)
    t.start()
    chunk = 2 * RATE // 10
    for i, at in enumerate(range(0, len(audio), chunk)):
        delay = start + i * 0.1 - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        p.stdin.write(audio[at:at + chunk])
        p.stdin.flush()
    p.stdin.close()
    t.join()
    p.wait()
    if ahead:
        times["ready"] = 0.0  # it was ready before the dictation started
    return times.get("ready"), times.get("partial"), times.get("final")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(HERE, "..", "..", "build"))
    ap.add_argument("--runs", type=int, default=8)
    ap.add_argument("--load", type=int, default=os.cpu_count())
    args = ap.parse_args()
    vocrin = os.path.join(args.build, "transcription", "vocrin")
    if not os.access(vocrin, os.X_OK):
        sys.exit("build %s first" % vocrin)
    with open(GOFORWARD, "rb") as f:
        audio = pack(near(RATE * 3 // 10, random.Random(1))) + f.read() + pack([0] * RATE)
    # Busy loops in processes of their own: threads would share this one's lock.
    hogs = [subprocess.Popen([sys.executable, "-c", "while True: sum(range(10000))"]) for _ in range(args.load)]
    try:
        rows = {"cold": [], "standby": []}
        for _ in range(args.runs):
            rows["cold"].append(dictate(vocrin, audio, 0))
            rows["standby"].append(dictate(vocrin, audio, 2.0))
    finally:
        for h in hogs:
            h.kill()
            h.wait()
    print("== goforward dictated at real-time pace, %d busy loops beside it, %d runs; from the dictation's start"
          % (args.load, args.runs))
    print("%-8s %20s %20s %20s" % ("", "ready med/max", "first partial med/max", "final med/max"))
    for kind, runs in rows.items():
        cols = []
        for k in range(3):
            xs = sorted(r[k] for r in runs if r[k] is not None)
            cols.append("%8.0f / %5.0f ms" % (xs[len(xs) // 2] * 1000, xs[-1] * 1000) if xs else "-")
        print("%-8s %20s %20s %20s" % (kind, *cols))


if __name__ == "__main__":
    main()
