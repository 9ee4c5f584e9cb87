#!/usr/bin/env python3
"""First utterance after a quiet lead-in. Prints figures; asserts nothing.

  bench/speed/leadin.py [--build DIR] [--kinds K,...] [--sentences N] [--jobs N]
                  [--tune] [--option NAME VALUE]... [--paced N] [--librivox]

Each of a dozen sentences synthesized with festival's HTS voice is put into
a stream for each kind of lead-in:

  none    the sentence right at the start (a reference)
  zeros   1.5 s of exact zeros
  near    1.5 s of near-digital silence: samples -1, 0 or 1
  pink    1.5 s of low pink noise (about -66 dBFS RMS) that goes on under
          the whole stream
  click   1.5 s of zeros with one click (a 3 ms burst) at 0.5 s
  dc      a constant offset of +400 under the whole stream

then the sentence, a 1 s pause of the same background, the sentence again
and 1 s more. Word errors are counted per 100 reference words for the first
and the second occurrence (finals are assigned by their start time), per
kind. Streams go through the real program (build/transcription/vocrin) as
fast as the pipe takes them; with --tune through the speech layer alone
(transcribe_tune) with extra decoder options (--option fwdflat yes gives
the decoder -fwdflat yes), to choose them.

--paced N   also feeds the first N streams of each kind at real-time pace
            (100 ms every 100 ms) and prints speech onset to first partial
            and speech end to final.
--librivox  also prints the word error rate on Debian's librivox set.
--continuous  also runs the decoder's own command-line tool
            (pocketsphinx_continuous -infile) on the same streams.

The synthesized audio is cached under bench/out/leadin.
"""
import argparse
import json
import math
import os
import random
import struct
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

from vocrin_pace import edits, feed_paced

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "out", "leadin")
RATE = 16000
LIBRIVOX = "/usr/share/pocketsphinx/test/data/librivox"

SENTENCES = [
    "the meeting will start at ten in the morning in the main conference room",
    "please remember to bring your laptop and the latest sales figures",
    "the weather tomorrow will be cold and windy with rain in the afternoon",
    "we need to finish the report before the end of the week",
    "can you call me back when you have a few minutes to talk",
    "the train to the city leaves every hour from the north station",
    "my brother bought a new car last month and drove it to the coast",
    "the children played in the garden until it was time for dinner",
    "she opened the window to let some fresh air into the room",
    "our team will review the budget at the next board meeting",
    "the doctor said that he should drink more water and sleep longer",
    "i would like to order a large pizza with cheese and mushrooms",
]
KINDS = ["none", "zeros", "near", "pink", "click", "dc"]


def words(text):
    return [w for w in text.lower().split() if not w.startswith("[") and not w.startswith("<")]




def synthesize(index, text):
    os.makedirs(OUT, exist_ok=True)
    raw = os.path.join(OUT, "s%02d.raw" % index)
    if not os.path.exists(raw):
        txt, wav = raw[:-4] + ".txt", raw[:-4] + ".wav"
        with open(txt, "w") as f:
            f.write(text + "\n")
        subprocess.run(["text2wave", "-eval", "(voice_cmu_us_slt_arctic_hts)", "-o", wav, txt], check=True,
                       stderr=subprocess.DEVNULL)
        subprocess.run(["sox", wav, "-t", "raw", "-r", str(RATE), "-e", "signed", "-b", "16", "-c", "1", raw],
                       check=True)
    with open(raw, "rb") as f:
        data = f.read()
    return list(struct.unpack("<%dh" % (len(data) // 2), data))


def pink(n, rms, rng):
    # White noise through a sum of one-pole filters: about -3 dB per octave.
    poles = [(0.99886, 0.0555179), (0.99332, 0.0750759), (0.96900, 0.1538520), (0.86650, 0.3104856),
             (0.55000, 0.5329522), (-0.7616, -0.0168980)]
    state = [0.0] * len(poles)
    out = []
    for _ in range(n):
        w = rng.gauss(0, 1)
        s = 0.0
        for k, (a, b) in enumerate(poles):
            state[k] = a * state[k] + b * w
            s += state[k]
        out.append(s + 0.5362 * w)
    scale = rms / math.sqrt(sum(x * x for x in out) / n)
    return [x * scale for x in out]


def background(kind, n, rng, lead):
    """n samples of the kind's background; lead marks the lead-in (the click is only there)."""
    if kind == "near":
        return [rng.choice((-1, 0, 1)) for _ in range(n)]
    if kind == "pink":
        return pink(n, 16.0, rng)
    if kind == "click" and lead:
        out = [0] * n
        at = RATE // 2
        for i in range(48):  # 3 ms, decaying
            out[at + i] = int(12000 * math.exp(-i / 8.0) * (1 if i % 2 == 0 else -1))
        return out
    return [0] * n


def stream(kind, speech, seed):
    """The stream's samples, and the time (s) between the two occurrences."""
    rng = random.Random(seed)
    lead = background(kind, int(1.5 * RATE) if kind != "none" else 0, rng, True)
    pause = background(kind, RATE, rng, False)
    tail = background(kind, RATE, rng, False)
    under = background(kind, len(speech), rng, False) if kind in ("pink", "near") else [0] * len(speech)
    first = [s + u for s, u in zip(speech, under)]
    under = background(kind, len(speech), rng, False) if kind in ("pink", "near") else [0] * len(speech)
    second = [s + u for s, u in zip(speech, under)]
    samples = lead + first + pause + second + tail
    if kind == "dc":
        samples = [x + 400 for x in samples]
    samples = [max(-32768, min(32767, int(round(x)))) for x in samples]
    split = (len(lead) + len(first) + len(pause) / 2) / RATE
    return struct.pack("<%dh" % len(samples), *samples), split


def run_vocrin(args, audio):
    p = subprocess.run([args.vocrin], input=audio, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True)
    finals = []
    for line in p.stdout.decode().splitlines():
        e = json.loads(line)
        if e.get("kind") == "final":
            finals.append((e.get("start", 0.0), e["text"]))
    return finals


def run_tune(args, paths):
    cmd = [args.tune, "--timed"] + sum((["--option", "-" + n, v] for n, v in args.option), []) + paths
    out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True).stdout.decode()
    per_file, cur = [], []
    for line in out.split("\n")[: -1]:
        if not line:
            per_file.append(cur)
            cur = []
        else:
            start, _, text = line.split(" ", 2)
            cur.append((float(start), text))
    return per_file


MODEL = "/usr/share/pocketsphinx/model/en-us"


def run_continuous(key, audio):
    raw = os.path.join(OUT, "cont-%s-%02d.raw" % key)
    wav = raw[:-4] + ".wav"
    with open(raw, "wb") as f:
        f.write(audio)
    subprocess.run(["sox", "-t", "raw", "-r", str(RATE), "-e", "signed", "-b", "16", "-c", "1", raw, wav], check=True)
    out = subprocess.run(["pocketsphinx_continuous", "-infile", wav, "-hmm", MODEL + "/en-us", "-lm",
                          MODEL + "/en-us.lm.bin", "-dict", MODEL + "/cmudict-en-us.dict", "-logfn", "/dev/null",
                          "-time", "yes"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True).stdout
    found = []
    for line in out.decode().splitlines():
        # Word lines are "WORD START END PROBABILITY"; the others are hypotheses.
        f = line.split()
        try:
            start = float(f[1]) if len(f) == 4 else None
            float(f[2]), float(f[3])
        except (ValueError, IndexError):
            start = None
        if start is not None and not f[0].startswith(("<", "[")):
            found.append((start, f[0].split("(")[0]))
    return found


def report(title, kinds, sentences, streams, results, show):
    print(title)
    print("%-6s %7s %7s %7s" % ("kind", "first", "second", "diff"))
    total = [0, 0, 0]
    for k in kinds:
        e1 = e2 = n = 0
        for i, text in enumerate(sentences):
            ref = words(text)
            split = streams[(k, i)][1]
            first = " ".join(t for s, t in results[(k, i)] if s < split)
            second = " ".join(t for s, t in results[(k, i)] if s >= split)
            a, b = edits(ref, words(first)), edits(ref, words(second))
            e1 += a; e2 += b; n += len(ref)
            if show and (a or b):
                print("   %-5s %2d first : %s" % (k, i, first))
                print("   %-5s %2d second: %s" % (k, i, second))
        print("%-6s %7.1f %7.1f %+7.1f" % (k, 100 * e1 / n, 100 * e2 / n, 100 * (e1 - e2) / n))
        total[0] += e1; total[1] += e2; total[2] += n
    print("%-6s %7.1f %7.1f %+7.1f   (goal: first within 2 of second for every kind)" %
          ("all", 100 * total[0] / total[2], 100 * total[1] / total[2], 100 * (total[0] - total[1]) / total[2]))


def paced(args, audio, split):
    """Onset-to-first-partial and end-to-final (ms) of both occurrences at real-time pace."""
    events, sent = feed_paced(args.vocrin, audio)
    out = []
    since = None
    for when, e in events:
        if e["kind"] == "partial" and since is None:
            since = when
        if e["kind"] == "final":
            a = min(int(e["start"] * 10), len(sent) - 1)
            b = min(int(e["end"] * 10), len(sent) - 1)
            out.append(((since - sent[a]) * 1000 if since else float("nan"), (when - sent[b]) * 1000))
            since = None
    return out


def librivox(args):
    with open(os.path.join(LIBRIVOX, "fileids")) as f:
        ids = [l.strip() for l in f if l.strip()]
    refs = {}
    with open(os.path.join(LIBRIVOX, "transcription")) as f:
        for line in f:
            text, _, rest = line.rpartition("(")
            refs[rest.strip().rstrip(")")] = words(text)
    e = n = 0
    for fid in ids:
        audio = subprocess.run(["sox", os.path.join(LIBRIVOX, fid + ".wav"), "-t", "raw", "-r", str(RATE), "-e",
                                "signed", "-b", "16", "-c", "1", "-"], stdout=subprocess.PIPE, check=True).stdout
        if args.tune_mode:
            path = os.path.join(OUT, fid + ".raw")
            with open(path, "wb") as f:
                f.write(audio)
            hyp = " ".join(t for _, t in run_tune(args, [path])[0])
        else:
            hyp = " ".join(t for _, t in run_vocrin(args, audio))
        e += edits(refs[fid], words(hyp))
        n += len(refs[fid])
    print("librivox (%d recordings, %d words): WER %.1f%%" % (len(ids), n, 100 * e / n))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(HERE, "..", "..", "build"))
    ap.add_argument("--kinds", default=",".join(KINDS))
    ap.add_argument("--sentences", type=int, default=len(SENTENCES))
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--tune", dest="tune_mode", action="store_true")
    ap.add_argument("--option", nargs=2, action="append", default=[], metavar=("NAME", "VALUE"))
    ap.add_argument("--paced", type=int, default=0)
    ap.add_argument("--librivox", action="store_true")
    ap.add_argument("--continuous", action="store_true")
    ap.add_argument("--show", action="store_true", help="print each first occurrence's text")
    args = ap.parse_args()
    args.vocrin = os.path.join(args.build, "transcription", "vocrin")
    args.tune = os.path.join(args.build, "bench", "transcribe_tune")
    exe = args.tune if args.tune_mode else args.vocrin
    if not os.access(exe, os.X_OK):
        sys.exit("build %s first" % exe)

    sentences = SENTENCES[: args.sentences]
    speech = [synthesize(i, s) for i, s in enumerate(sentences)]
    kinds = args.kinds.split(",")
    jobs = [(k, i) for k in kinds for i in range(len(sentences))]
    streams = {(k, i): stream(k, speech[i], 1000 * KINDS.index(k) + i) for k, i in jobs}

    cpu0 = os.times()
    if args.tune_mode:
        # One helper process per kind, each over all the sentences.
        paths = {}
        for (k, i), (audio, _) in streams.items():
            paths[(k, i)] = os.path.join(OUT, "stream-%s-%02d.raw" % (k, i))
            with open(paths[(k, i)], "wb") as f:
                f.write(audio)
        with ThreadPoolExecutor(args.jobs) as pool:
            per_kind = dict(zip(kinds, pool.map(
                lambda k: run_tune(args, [paths[(k, i)] for i in range(len(sentences))]), kinds)))
        results = {(k, i): per_kind[k][i] for k, i in jobs}
    else:
        with ThreadPoolExecutor(args.jobs) as pool:
            results = dict(zip(jobs, pool.map(lambda j: run_vocrin(args, streams[j][0]), jobs)))
    cpu1 = os.times()

    report("== First utterance after a lead-in: word errors per 100 words, %d sentences (%s%s)" %
           (len(sentences), "speech layer " + " ".join("-%s %s" % tuple(o) for o in args.option) if args.tune_mode
            else "vocrin", ", as fast as possible"), kinds, sentences, streams, results, args.show)
    print("CPU of the decoding processes: %.1f s" % ((cpu1[2] + cpu1[3]) - (cpu0[2] + cpu0[3])))
    sys.stdout.flush()

    if args.paced and not args.tune_mode:
        firsts, ends = [], []
        for k in kinds:
            for i in range(min(args.paced, len(sentences))):
                for f, e in paced(args, *streams[(k, i)]):
                    if f == f:
                        firsts.append(f)
                    ends.append(e)
        firsts.sort(); ends.sort()
        print("== Real-time pace, %d streams per kind" % args.paced)
        print("  speech onset to first partial: median %.0f ms, max %.0f ms (goal <= 300)" %
              (firsts[len(firsts) // 2], firsts[-1]))
        print("  speech end to final:           median %.0f ms, max %.0f ms (goal <= 600)" %
              (ends[len(ends) // 2], ends[-1]))
    if args.continuous:
        with ThreadPoolExecutor(args.jobs) as pool:
            cont = dict(zip(jobs, pool.map(lambda j: run_continuous(j, streams[j][0]), jobs)))
        report("== The same streams through pocketsphinx_continuous -infile", kinds, sentences, streams, cont,
               args.show)
    if args.librivox:
        librivox(args)


if __name__ == "__main__":
    main()
