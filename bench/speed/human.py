#!/usr/bin/env python3
"""Recorded human speech, first utterance against later ones. Prints figures;
asserts nothing.

  bench/speed/human.py [--build DIR] [--vocrin PATH,...] [--variants V,...]
                       [--jobs N] [--paced N] [--show]

Every recording of Debian's pocketsphinx-testdata that has a reference
transcript (the five librivox sentences, goforward, the five cards
commands, one tidigits number) in five variants made with sox:

  orig      as recorded
  slow      tempo 0.85 (pitch kept)
  fast      tempo 1.2
  tilt      spectral tilt: bass -8 dB, treble +8 dB
  phone     telephone band: 300-3400 Hz (two-pole filters; a brick-wall
            band at 8 kHz leaves nothing that this model or its tool hears)

Each of these streams is run through vocrin, each run its own process:

  first     1.5 s of near-digital silence (samples -1, 0, 1), the
            recording, 1 s of it, the recording again and 1 s more: word
            errors of the first occurrence
  later     the second occurrence in that stream
  alone     the recording alone, 0.3 s of near-silence either side
  tool      the decoder's own command-line tool (pocketsphinx_continuous
            -infile, same model) on that same audio

as word error rates, and the CPU of vocrin's "alone" runs against the tool's
on the same audio. With --paced N, the first N streams alone are also fed at
real-time pace (100 ms every 100 ms): from the chunk that holds the first
word to the first "partial", and from the chunk that holds the last word's
end to the "final" (median and worst).

--vocrin takes several builds (before/after); their runs are interleaved
stream by stream so that a noisy machine weighs on each alike.
The variants are cached under bench/out/human.
"""
import argparse
import os
import random
import struct
import subprocess
from concurrent.futures import ThreadPoolExecutor

from vocrin_pace import add_build_options, edits, feed_paced, vocrin_builds
from voices import continuous_text, near, pack, vocrin_finals

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "out", "human")
DATA = "/usr/share/pocketsphinx/test/data"
RATE = 16000

VARIANTS = {
    "orig": [],
    "slow": ["tempo", "-s", "0.85"],
    "fast": ["tempo", "-s", "1.2"],
    "tilt": ["bass", "-8", "treble", "+8"],
    "phone": ["highpass", "300", "lowpass", "3400"],
}


def words(text):
    return [w.split("(")[0] for w in text.lower().split() if not w.startswith(("[", "<"))]


def recordings():
    """(name, path, is raw, reference words) of every recording with a reference."""
    recs = []
    with open(os.path.join(DATA, "librivox", "transcription")) as f:
        for line in f:
            text, _, rest = line.rpartition("(")
            fid = rest.strip().rstrip(")")
            recs.append(("libri-" + fid[-4:], os.path.join(DATA, "librivox", fid + ".wav"), False, words(text)))
    recs.append(("goforward", os.path.join(DATA, "goforward.raw"), True, "go forward ten meters".split()))
    with open(os.path.join(DATA, "cards", "cards.transcription")) as f:
        for line in f:
            text, _, rest = line.rpartition("(")
            fid = rest.strip().rstrip(")")
            recs.append(("cards-" + fid, os.path.join(DATA, "cards", fid + ".wav"), False, words(text)))
    # The file's name is its digits: 2934z.
    recs.append(("tidigits", os.path.join(DATA, "tidigits", "dhd.2934z.raw"), True,
                 "two nine three four zero".split()))
    return recs


def variant(name, path, raw, effect):
    os.makedirs(OUT, exist_ok=True)
    out = os.path.join(OUT, "%s-%s.raw" % (name, effect))
    if not os.path.exists(out):
        src = (["-t", "raw", "-r", str(RATE), "-e", "signed", "-b", "16", "-c", "1"] if raw else []) + [path]
        # -G: the level is lowered only where an effect would clip.
        subprocess.run(["sox", "-G"] + src + ["-t", "raw", "-r", str(RATE), "-e", "signed", "-b", "16", "-c", "1",
                                        out + ".tmp"] + VARIANTS[effect], check=True)
        os.replace(out + ".tmp", out)
    with open(out, "rb") as f:
        data = f.read()
    return list(struct.unpack("<%dh" % (len(data) // 2), data))


def run_stream(args, stream):
    name, effect, samples, ref = stream
    rng = random.Random(hash((name, effect)) & 0xffff)
    lead, pause, tail = near(RATE * 3 // 2, rng), near(RATE, rng), near(RATE, rng)
    split = (len(lead) + len(samples) + len(pause) / 2) / RATE
    both = pack(lead + samples + pause + samples + tail)
    alone = pack(near(RATE * 3 // 10, rng) + samples + near(RATE * 3 // 10, rng))
    row = {"stream": "%s-%s" % (name, effect), "n": len(ref), "by": []}
    for vocrin in args.vocrins:
        finals = vocrin_finals(vocrin, both)
        first = " ".join(t for s, _, t in finals if s < split)
        later = " ".join(t for s, _, t in finals if s >= split)
        voc, cpu = vocrin_finals(vocrin, alone, with_cpu=True)
        voc = " ".join(t for _, _, t in voc)
        row["by"].append({"first": edits(ref, words(first)), "later": edits(ref, words(later)),
                          "alone": edits(ref, words(voc)), "cpu": cpu, "texts": (first, later, voc)})
    tool, tool_cpu = continuous_text(alone, "human-%s-%s" % (name, effect), OUT, with_cpu=True)
    row["tool"] = edits(ref, words(tool))
    row["tool_cpu"] = tool_cpu
    row["tool_text"] = tool
    return row


def paced(args, streams):
    print("== At real-time pace, alone (first word to first partial; last word's end to final)")
    print("%-28s %22s %22s" % ("build", "first partial med/max", "final med/max"))
    results = {v: ([], []) for v in args.vocrins}
    for name, effect, samples, ref in streams[:args.paced]:
        rng = random.Random(5)
        audio = pack(near(RATE * 3 // 10, rng) + samples + near(RATE * 3 // 2, rng))
        for vocrin in args.vocrins:
            events, sent = feed_paced(vocrin, audio)
            partial = None
            for when, e in events:
                if e["kind"] == "partial" and partial is None:
                    partial = when
                if e["kind"] == "final":
                    cs = min(int(e["start"] * 10), len(sent) - 1)
                    ce = min(int(e["end"] * 10), len(sent) - 1)
                    if partial is not None:
                        results[vocrin][0].append((partial - sent[cs]) * 1000)
                    results[vocrin][1].append((when - sent[ce]) * 1000)
                    partial = None
    for vocrin in args.vocrins:
        firsts, ends = (sorted(x) for x in results[vocrin])
        if firsts and ends:
            print("%-28s %10.0f / %5.0f ms %10.0f / %5.0f ms" % (
                label(vocrin), firsts[len(firsts) // 2], firsts[-1], ends[len(ends) // 2], ends[-1]))


def label(path):
    return "/".join(os.path.abspath(path).split("/")[-3:])[-28:]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    add_build_options(ap, HERE)
    ap.add_argument("--variants", default=",".join(VARIANTS))
    ap.add_argument("--paced", type=int, default=0)
    args = ap.parse_args()
    args.vocrins = vocrin_builds(args)
    streams = [(name, effect, variant(name, path, raw, effect), ref)
               for effect in args.variants.split(",") for name, path, raw, ref in recordings()]
    with ThreadPoolExecutor(args.jobs) as pool:
        rows = list(pool.map(lambda s: run_stream(args, s), streams))
    n = sum(r["n"] for r in rows)
    print("== %d streams, %d words: word error rate (each run its own process)" % (len(rows), n))
    print("%-28s %7s %7s %7s %7s %12s" % ("build", "first", "later", "alone", "tool", "CPU vs tool"))
    tool = sum(r["tool"] for r in rows)
    tool_cpu = sum(r["tool_cpu"] for r in rows)
    for k, vocrin in enumerate(args.vocrins):
        e = {key: sum(r["by"][k][key] for r in rows) for key in ("first", "later", "alone")}
        cpu = sum(r["by"][k]["cpu"] for r in rows)
        print("%-28s %6.1f%% %6.1f%% %6.1f%% %6.1f%% %12.2f" % (
            label(vocrin), 100.0 * e["first"] / n, 100.0 * e["later"] / n, 100.0 * e["alone"] / n,
            100.0 * tool / n, cpu / tool_cpu if tool_cpu else float("nan")))
        print("%-28s %7d %7d %7d %7d   (word errors)" % ("", e["first"], e["later"], e["alone"], tool))
    print("  per variant, first utterance errors (%s):" % ", ".join(label(v) for v in args.vocrins))
    for effect in args.variants.split(","):
        sel = [r for r in rows if r["stream"].endswith("-" + effect)]
        print("    %-6s %4d words: %s; tool %d" % (effect, sum(r["n"] for r in sel),
              " / ".join(str(sum(r["by"][k]["first"] for r in sel)) for k in range(len(args.vocrins))),
              sum(r["tool"] for r in sel)))
    if args.show:
        for r in rows:
            for k, b in enumerate(r["by"]):
                if b["first"] or b["later"] or b["alone"]:
                    print("   %-16s %d first: %s | later: %s | alone: %s" % ((r["stream"], k) + b["texts"]))
            if r["tool"]:
                print("   %-16s tool: %s" % (r["stream"], r["tool_text"]))
    if args.paced:
        paced(args, streams)


if __name__ == "__main__":
    main()
