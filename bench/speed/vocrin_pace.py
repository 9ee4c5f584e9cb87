"""What the speech benchmarks share: the word edit distance, the builds
they compare, and vocrin fed at real-time pace (100 ms of 16 kHz audio every
100 ms)."""
import json
import os
import subprocess
import sys
import threading
import time


def edits(ref, hyp):
    """Word-level Levenshtein distance between two lists of words."""
    prev = list(range(len(hyp) + 1))
    for i, r in enumerate(ref, 1):
        cur = [i] + [0] * len(hyp)
        for j, h in enumerate(hyp, 1):
            cur[j] = min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (r != h))
        prev = cur
    return prev[-1]


def add_build_options(ap, here):
    """The options of a benchmark that compares builds of vocrin."""
    ap.add_argument("--build", default=os.path.join(here, "..", "..", "build"))
    ap.add_argument("--vocrin", default=None, help="builds to compare, separated by commas")
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--show", action="store_true")


def vocrin_builds(args):
    """The vocrin programs the options name; exits when one is not built."""
    builds = args.vocrin.split(",") if args.vocrin else [os.path.join(args.build, "transcription", "vocrin")]
    for v in builds:
        if not os.access(v, os.X_OK):
            sys.exit("build %s first" % v)
    return builds


def feed_paced(vocrin, audio, chunk=3200, period=0.1, args=(), env=None):
    """Runs vocrin (with args, in env) on raw 16-bit audio, one chunk every
    period seconds from its "ready" on. Returns (events, sent): each event
    with the monotonic time it arrived, and the time each chunk was written."""
    p = subprocess.Popen([vocrin, *args], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    events = []
    ready = threading.Event()

    def reader():
        for line in p.stdout:
            e = json.loads(line)
            events.append((time.monotonic(), e))
            if e["kind"] == "ready":
                ready.set()
        ready.set()  # an early end must not leave the feeder waiting

    t = threading.Thread(target=reader)
    t.start()
    ready.wait()
    sent = []
    start = time.monotonic()
    for i in range(0, len(audio), chunk):
        delay = start + len(sent) * period - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        p.stdin.write(audio[i:i + chunk])
        p.stdin.flush()
        sent.append(time.monotonic())
    p.stdin.close()
    t.join()
    p.wait()
    return events, sent
