#!/usr/bin/env python3
"""Benchmarks of vocrin's speech path. Prints figures; asserts nothing.

  bench/speed/transcribe.py [--build DIR] [--sections cpu,passes,latency,memory,hotwords,soxr,share,noise]
                      [--minutes N] [--repeat N] [--streams N] [--noise-minutes N,...]

cpu       CPU and word error rate of vocrin against pocketsphinx_continuous
          -infile on Debian's five librivox recordings, pair by pair.
passes    WER and CPU with the decoder's second passes (fwdflat, bestpath) on
          and off, through the speech layer alone.
latency   audio fed at real-time pace (100 ms every 100 ms): first chunk of
          speech to first "partial", end of speech to its "final".
memory    resident memory while N minutes of audio are fed (default 60) as
          fast as the pipe takes them, and paced at 3x real time.
hotwords  hotword weight: names recognised in synthesized sentences, and WER
          on the librivox set with an unrelated hotword list.
soxr      WER after a round trip through 44.1/48 kHz with sox's soxr-based
          resampler at each quality.
share     N vocrin processes side by side (--streams, default 4), each having
          transcribed a recording and waiting for more: resident and
          proportional (PSS) memory of each, and what they share.
noise     N minutes of steady pulsing pink noise (sox: pinknoise, tremolo 4 Hz
          90%, vol 0.4), then "go forward ten meters", fed as fast as the pipe
          takes them: resident memory through the noise, the longest final,
          how many finals and partials, and where the sentence's final starts.
"""
import argparse
import os
import resource
import subprocess
import sys
import tempfile
import threading
import time
import json

from vocrin_pace import edits, feed_paced

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = "/usr/share/pocketsphinx/test/data"
LIBRIVOX = os.path.join(DATA, "librivox")
MODEL = "/usr/share/pocketsphinx/model/en-us"


def words(text):
    return [w for w in text.lower().split() if w not in ("<s>", "</s>") and not w.startswith("(")]




def references():
    refs = {}
    with open(os.path.join(LIBRIVOX, "transcription")) as f:
        for line in f:
            text, _, rest = line.rpartition("(")
            refs[rest.strip().rstrip(")")] = words(text)
    return refs


def child_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def run_measured(cmd, stdin_bytes=None):
    before = child_cpu()
    p = subprocess.run(cmd, input=stdin_bytes, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True)
    return p.stdout.decode(), child_cpu() - before


def finals(out):
    texts = []
    for line in out.splitlines():
        e = json.loads(line)
        if e.get("kind") == "final":
            texts.append(e["text"])
    return " ".join(texts)


def to_raw(wav, tmp, rate=16000, quality="-v"):
    out = os.path.join(tmp, "%s-%d%s.raw" % (os.path.basename(wav), rate, quality))
    if not os.path.exists(out):
        subprocess.run(["sox", wav, "-t", "raw", "-e", "signed", "-b", "16", "-c", "1", out, "rate", quality, str(rate)],
                       check=True)
    return out


def librivox_files():
    with open(os.path.join(LIBRIVOX, "fileids")) as f:
        ids = [l.strip() for l in f if l.strip()]
    return [(i, os.path.join(LIBRIVOX, i + ".wav")) for i in ids]


def section_cpu(args, tmp):
    refs = references()
    print("== CPU and WER: vocrin vs pocketsphinx_continuous -infile (same model, pair by pair, least of %d runs)"
          % args.repeat)
    print("%-44s %9s %9s %6s %8s %8s" % ("recording", "vocrin s", "ps_cont s", "ratio", "WER voc", "WER ps"))
    tv = tp = ev = ep = n = 0
    for fid, wav in librivox_files():
        raw = to_raw(wav, tmp)
        with open(raw, "rb") as f:
            audio = f.read()
        # The least CPU of a few alternating runs: other load on the machine
        # only ever adds to a run's CPU time.
        cpu_v = cpu_p = float("inf")
        for _ in range(args.repeat):
            out_v, c = run_measured([args.vocrin], audio)
            cpu_v = min(cpu_v, c)
            out_p, c = run_measured(["pocketsphinx_continuous", "-infile", wav, "-hmm", MODEL + "/en-us",
                                     "-lm", MODEL + "/en-us.lm.bin", "-dict", MODEL + "/cmudict-en-us.dict",
                                     "-logfn", "/dev/null"])
            cpu_p = min(cpu_p, c)
        ref = refs[fid]
        e_v, e_p = edits(ref, words(finals(out_v))), edits(ref, words(out_p))
        print("%-44s %9.2f %9.2f %6.2f %7.1f%% %7.1f%%" % (fid, cpu_v, cpu_p, cpu_v / cpu_p, 100 * e_v / len(ref),
                                                          100 * e_p / len(ref)))
        tv += cpu_v; tp += cpu_p; ev += e_v; ep += e_p; n += len(ref)
    print("%-44s %9.2f %9.2f %6.2f %7.1f%% %7.1f%%   (goal: ratio <= 0.90, WER no worse)" %
          ("total", tv, tp, tv / tp, 100 * ev / n, 100 * ep / n))


def section_passes(args, tmp):
    refs = references()
    files = librivox_files()
    raws = [to_raw(w, tmp) for _, w in files]
    print("== Decoder second passes (speech layer alone, 5 recordings)")
    for passes in ("yes", "no"):
        out, cpu = run_measured([args.tune, "--passes", passes] + raws)
        hyps = out.splitlines()
        e = sum(edits(refs[fid], words(h)) for (fid, _), h in zip(files, hyps))
        n = sum(len(refs[fid]) for fid, _ in files)
        print("  fwdflat/bestpath %-3s  CPU %5.2f s  WER %5.1f%%" % (passes, cpu, 100 * e / n))


def section_latency(args, tmp):
    print("== Latency at real-time pace (100 ms of audio every 100 ms)")
    inputs = [("goforward", os.path.join(DATA, "goforward.raw"))]
    inputs += [(fid[-4:], to_raw(w, tmp)) for fid, w in librivox_files()]
    firsts, ends = [], []
    for name, raw in inputs:
        with open(raw, "rb") as f:
            audio = f.read() + bytes(2 * 16000 * 3 // 2)  # 1.5 s of silence after the speech
        events, sent = feed_paced(args.vocrin, audio)
        # Utterances: each final, and the partials since the previous final.
        since = None
        for when, e in events:
            if e["kind"] == "partial" and since is None:
                since = (when, e)
            if e["kind"] == "final":
                chunk_start = min(int(e["start"] * 10), len(sent) - 1)
                chunk_end = min(int(e["end"] * 10), len(sent) - 1)
                first = (since[0] - sent[chunk_start]) * 1000 if since else float("nan")
                last = (when - sent[chunk_end]) * 1000
                firsts.append(first)
                ends.append(last)
                print("  %-10s %5.2f-%5.2f s  first partial %6.0f ms  final %6.0f ms  %s" %
                      (name, e["start"], e["end"], first, last, e["text"][:40]))
                since = None
    firsts = sorted(x for x in firsts if x == x)
    ends.sort()
    if firsts and ends:
        print("  first partial: median %.0f ms, max %.0f ms (goal <= 300)" % (firsts[len(firsts) // 2], firsts[-1]))
        print("  final:         median %.0f ms, max %.0f ms (goal <= 600)" % (ends[len(ends) // 2], ends[-1]))


def rss_kb(pid, field="VmRSS"):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        return None


def section_memory(args, tmp):
    print("== Memory over %d minutes of audio" % args.minutes)
    # The model's own footprint: vocrin ready, no audio yet.
    p = subprocess.Popen([args.vocrin], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    p.stdout.readline()
    time.sleep(0.3)
    base = rss_kb(p.pid)
    p.stdin.close(); p.wait()
    print("  model loaded, no audio: %.1f MB" % (base / 1024))
    loop = b"".join(open(to_raw(w, tmp), "rb").read() for _, w in librivox_files())
    total = args.minutes * 60 * 32000
    for label, pace in (("as fast as possible", 0), ("paced at 3x real time", 3)):
        p = subprocess.Popen([args.vocrin], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        samples = []
        done = threading.Event()

        def sampler():
            t0 = time.monotonic()
            while not done.is_set():
                r = rss_kb(p.pid)
                if r:
                    samples.append((time.monotonic() - t0, r))
                time.sleep(0.5)

        s = threading.Thread(target=sampler)
        s.start()
        t0 = time.monotonic()
        cpu0 = child_cpu()
        written = 0
        while written < total:
            chunk = loop[: min(len(loop), total - written)]
            for i in range(0, len(chunk), 32000):
                if pace:
                    delay = t0 + (written + i) / 32000 / pace - time.monotonic()
                    if delay > 0:
                        time.sleep(delay)
                p.stdin.write(chunk[i:i + 32000])
            written += len(chunk)
        p.stdin.close()
        feed = time.monotonic() - t0
        peak = None
        while p.poll() is None:
            peak = rss_kb(p.pid, "VmHWM") or peak
            time.sleep(0.2)
        done.set(); s.join()
        wall = time.monotonic() - t0
        after_minute = [r for t, r in samples if t >= 60 / max(pace, 1)] or [r for _, r in samples]
        print("  %-22s fed in %6.1f s, decoded in %6.1f s (CPU %.1f s): RSS first %.1f MB, after the first "
              "minute %.1f-%.1f MB, peak %.1f MB (%.2fx model)" %
              (label, feed, wall, child_cpu() - cpu0, samples[0][1] / 1024, min(after_minute) / 1024,
               max(after_minute) / 1024, (peak or max(r for _, r in samples)) / 1024,
               (peak or max(r for _, r in samples)) / base))


def synth(text, out, tmp):
    if not os.path.exists(out):
        txt = out + ".txt"
        with open(txt, "w") as f:
            f.write(text + "\n")
        subprocess.run(["text2wave", "-eval", "(voice_cmu_us_slt_arctic_hts)", "-o", out + ".wav", txt], check=True,
                       stderr=subprocess.DEVNULL)
        subprocess.run(["sox", out + ".wav", "-t", "raw", "-r", "16000", "-e", "signed", "-b", "16", "-c", "1", out],
                       check=True)
    return out


def section_hotwords(args, tmp):
    print("== Hotword weight")
    names = ["przybylski", "szczepanski", "nakashima"]
    sentences = [synth("please send the report to %s tomorrow" % n, os.path.join(tmp, "hw-%s.raw" % n), tmp)
                 for n in names]
    refs = references()
    files = librivox_files()
    raws = [to_raw(w, tmp) for _, w in files]
    n = sum(len(refs[fid]) for fid, _ in files)
    for weight in ("0", "0.05", "0.1", "0.2", "0.3", "0.5"):
        hw = [] if weight == "0" else sum((["--hotword", x] for x in names + ["doctor kowalski"]), [])
        out, _ = run_measured([args.tune, "--weight", weight] + hw + sentences)
        hits = sum(1 for name, h in zip(names, out.splitlines()) if name in h.split())
        out, _ = run_measured([args.tune, "--weight", weight] + hw + raws)
        e = sum(edits(refs[fid], words(h)) for (fid, _), h in zip(files, out.splitlines()))
        print("  weight %-5s names recognised %d/%d   librivox WER with the unrelated list %5.1f%%" %
              (weight, hits, len(names), 100 * e / n))


def section_soxr(args, tmp):
    print("== soxr quality: WER after 16 kHz -> 44.1/48 kHz (very high) -> 16 kHz at each quality")
    refs = references()
    files = librivox_files()
    n = sum(len(refs[fid]) for fid, _ in files)
    for rate in (44100, 48000):
        up = [to_raw(w, tmp, rate) for _, w in files]
        for q in ("-q", "-l", "-m", "-h", "-v"):
            down = []
            for u in up:
                d = u + q + ".16k.raw"
                if not os.path.exists(d):
                    subprocess.run(["sox", "-t", "raw", "-r", str(rate), "-e", "signed", "-b", "16", "-c", "1", u,
                                    "-t", "raw", d, "rate", q, "16000"], check=True)
                down.append(d)
            out, _ = run_measured([args.tune] + down)
            e = sum(edits(refs[fid], words(h)) for (fid, _), h in zip(files, out.splitlines()))
            print("  %d Hz, sox rate %s: WER %5.1f%%" % (rate, q, 100 * e / n))


def smaps_kb(pid):
    fields = {}
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3 and parts[2] == "kB":
                fields[parts[0].rstrip(":")] = int(parts[1])
    return fields


def section_share(args, tmp):
    print("== Memory of %d vocrin processes side by side" % args.streams)
    audio = open(os.path.join(DATA, "goforward.raw"), "rb").read()
    procs = []
    for _ in range(args.streams):
        p = subprocess.Popen([args.vocrin], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        p.stdout.readline()
        p.stdin.write(audio)
        p.stdin.flush()
        while json.loads(p.stdout.readline())["kind"] != "final":
            pass
        procs.append(p)
    for i, p in enumerate(procs):
        m = smaps_kb(p.pid)
        print("  process %d: RSS %.1f MB, PSS %.1f MB (of it anonymous %.1f MB), shared %.1f MB" %
              (i + 1, m["Rss"] / 1024, m["Pss"] / 1024, m["Pss_Anon"] / 1024,
               (m["Shared_Clean"] + m["Shared_Dirty"]) / 1024))
    for p in procs:
        p.stdin.close()
        p.wait()


def section_noise(args, tmp):
    print("== Steady pulsing noise, then a sentence (fed as fast as possible)")
    sentence = open(os.path.join(DATA, "goforward.raw"), "rb").read()
    out, _ = run_measured([args.vocrin], sentence)
    first_word = min(json.loads(l)["start"] for l in out.splitlines() if json.loads(l)["kind"] == "final")
    for minutes in [float(m) for m in args.noise_minutes.split(",")]:
        raw = os.path.join(tmp, "noise-%g.raw" % minutes)
        subprocess.run(["sox", "-R", "-n", "-r", "16000", "-b", "16", "-c", "1", "-e", "signed", "-t", "raw", raw,
                        "synth", str(minutes * 60), "pinknoise", "tremolo", "4", "90", "vol", "0.4"], check=True)
        audio = open(raw, "rb").read()
        p = subprocess.Popen([args.vocrin], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        p.stdout.readline()  # ready: the model is loaded
        time.sleep(0.3)
        base = rss_kb(p.pid)
        lines = []
        reader = threading.Thread(target=lambda: lines.extend(p.stdout))
        reader.start()
        samples = []
        for i in range(0, len(audio), 32000):
            p.stdin.write(audio[i:i + 32000])
            if i % (32000 * 10) == 0:
                samples.append(rss_kb(p.pid))
        samples.append(rss_kb(p.pid))
        p.stdin.write(sentence)
        p.stdin.close()
        p.wait()
        reader.join()
        events = [json.loads(l) for l in lines]
        finals = [e for e in events if e["kind"] == "final"]
        partials = sum(1 for e in events if e["kind"] == "partial")
        longest = max((e["end"] - e["start"] for e in finals), default=0)
        start = len(audio) / 32000 + first_word
        last = finals[-1] if finals else {"start": float("nan"), "text": ""}
        print("  %4g min: RSS %.1f MB after loading, %.1f MB at the end of the noise (peak %.1f MB, %+.1f MB); "
              "%d finals (longest %.1f s), %d partials; the sentence's final starts %+.2f s from it: %s" %
              (minutes, base / 1024, samples[-1] / 1024, max(samples) / 1024, (samples[-1] - base) / 1024,
               len(finals), longest, partials, last["start"] - start, last["text"]))
        sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(HERE, "..", "..", "build"))
    ap.add_argument("--sections", default="cpu,passes,latency,memory,hotwords,soxr,share,noise")
    ap.add_argument("--minutes", type=int, default=60)
    ap.add_argument("--repeat", type=int, default=3, help="runs per program and recording in the cpu section")
    ap.add_argument("--streams", type=int, default=4, help="processes in the share section")
    ap.add_argument("--noise-minutes", default="2,5,10", help="lengths of noise in the noise section")
    args = ap.parse_args()
    args.vocrin = os.path.join(args.build, "transcription", "vocrin")
    args.tune = os.path.join(args.build, "bench", "transcribe_tune")
    for exe in (args.vocrin, args.tune):
        if not os.access(exe, os.X_OK):
            sys.exit("build %s first (cmake --build %s --target vocrin transcribe_tune)" % (exe, args.build))
    with tempfile.TemporaryDirectory() as tmp:
        for name in args.sections.split(","):
            globals()["section_" + name](args, tmp)
            sys.stdout.flush()


if __name__ == "__main__":
    main()
