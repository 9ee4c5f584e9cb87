"""The peers of the neural benchmark, run inside its scratch venv: each
loads one model once, then transcribes the recordings it is given, one at a
time, each whole. Also turns the hub's openai/whisper-* files into the
formats two of the peers read.

  neural_peers.py prepare --system S --hub ID --out PATH
  neural_peers.py run --system S --model PATH --threads N --repeat N < jobs.json
  neural_peers.py speak < lines.json

jobs.json: [{"id": ..., "raw": path of 16 kHz s16 mono PCM, "lang": "en"}, ...].
Prints one JSON line per job (id, text, cpu: the least process CPU seconds
of --repeat runs, after one untimed warm-up on the first job), then one with
the model's load CPU, the peak RSS and whether the model is multilingual.
An English-only model (the .en ones) is given no language: its prompt has
no language token, and each peer refuses or ignores one.

lines.json: [{"voice": a voice's path in rhasspy/piper-voices, without
.onnx, "text": ..., "wav": the file to write}, ...], synthesized with
piper-tts."""
import argparse
import json
import os
import struct
import sys
import time

import numpy as np


def cpu_now():
    # All threads of this process: the peers compute on their own threads.
    return time.process_time()


def peak_rss_kb():
    # VmHWM is this program's own peak; getrusage's maxrss would also count
    # the parent's memory that the process had before its exec.
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])


def load_raw(path):
    return np.fromfile(path, dtype="<i2").astype(np.float32) / 32768.0


# -- whisper.cpp's model file ------------------------------------------------

def byte_decoder():
    """The inverse of the byte-level BPE's byte-to-character table: printable
    Latin-1 bytes stand for themselves, the rest were moved to 256 and up."""
    keep = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100))
    table = {}
    extra = 0
    for b in range(256):
        if b in keep:
            table[chr(b)] = b
        else:
            table[chr(256 + extra)] = b
            extra += 1
    return table


def slaney_mel(n_mels=80, n_fft=400, rate=16000):
    """Mel filter bank on the Slaney scale with area normalisation, the one
    the models were trained with (linear below 1 kHz, logarithmic above)."""
    f_sp = 200.0 / 3
    min_log_hz, min_log_mel, step = 1000.0, 1000.0 / f_sp, np.log(6.4) / 27.0

    def to_mel(f):
        f = np.asarray(f, dtype=np.float64)
        return np.where(f < min_log_hz, f / f_sp, min_log_mel + np.log(np.maximum(f, 1e-10) / min_log_hz) / step)

    def to_hz(m):
        m = np.asarray(m, dtype=np.float64)
        return np.where(m < min_log_mel, m * f_sp, min_log_hz * np.exp(step * (m - min_log_mel)))

    bins = np.linspace(0, rate / 2, n_fft // 2 + 1)
    edges = to_hz(np.linspace(to_mel(0), to_mel(rate / 2), n_mels + 2))
    width = np.diff(edges)
    slopes = edges[:, None] - bins[None, :]
    up = -slopes[:-2] / width[:-1, None]
    down = slopes[2:] / width[1:, None]
    bank = np.maximum(0, np.minimum(up, down))
    bank *= (2.0 / (edges[2:] - edges[:-2]))[:, None]
    return bank.astype(np.float32)


def ggml_name(hf):
    """The tensor's name in whisper.cpp's file, from its name in the hub's
    safetensors; None for a tensor the file does not hold."""
    name = hf[len("model."):] if hf.startswith("model.") else hf
    if name.startswith("proj_out"):
        return None  # tied to the token embedding
    for a, b in (("encoder.embed_positions.weight", "encoder.positional_embedding"),
                 ("decoder.embed_positions.weight", "decoder.positional_embedding"),
                 ("decoder.embed_tokens", "decoder.token_embedding"),
                 ("encoder.layer_norm", "encoder.ln_post"), ("decoder.layer_norm", "decoder.ln"),
                 (".layers.", ".blocks."), (".self_attn_layer_norm", ".attn_ln"),
                 (".encoder_attn_layer_norm", ".cross_attn_ln"), (".final_layer_norm", ".mlp_ln"),
                 (".encoder_attn.", ".cross_attn."), (".self_attn.", ".attn."),
                 (".q_proj", ".query"), (".k_proj", ".key"), (".v_proj", ".value"), (".out_proj", ".out"),
                 (".fc1", ".mlp.0"), (".fc2", ".mlp.2")):
        name = name.replace(a, b)
    return name


def prepare_ggml(hub, out):
    from huggingface_hub import snapshot_download
    from safetensors.numpy import load_file
    d = snapshot_download(hub, allow_patterns=["*.json", "*.txt", "model.safetensors"])
    cfg = json.load(open(os.path.join(d, "config.json")))
    vocab = json.load(open(os.path.join(d, "vocab.json")))
    weights = load_file(os.path.join(d, "model.safetensors"))
    tmp = out + ".tmp"
    with open(tmp, "wb") as f:
        f.write(struct.pack("<I", 0x67676D6C))
        f.write(struct.pack("<11i", cfg["vocab_size"], cfg["max_source_positions"], cfg["d_model"],
                            cfg["encoder_attention_heads"], cfg["encoder_layers"], cfg["max_target_positions"],
                            cfg["d_model"], cfg["decoder_attention_heads"], cfg["decoder_layers"],
                            cfg["num_mel_bins"], 1))
        mel = slaney_mel(cfg["num_mel_bins"])
        f.write(struct.pack("<2i", *mel.shape))
        f.write(mel.tobytes())
        dec = byte_decoder()
        tokens = sorted(vocab.items(), key=lambda kv: kv[1])
        f.write(struct.pack("<i", len(tokens)))
        for text, _ in tokens:
            b = bytes(dec[c] for c in text) if all(c in dec for c in text) else text.encode()
            f.write(struct.pack("<I", len(b)))
            f.write(b)
        for hf, w in weights.items():
            name = ggml_name(hf)
            if name is None:
                continue
            w = w.astype(np.float32)
            if name in ("encoder.conv1.bias", "encoder.conv2.bias"):
                w = w.reshape(-1, 1)
            # f16 for the matrices, f32 for vectors and the positional tables.
            half = w.ndim >= 2 and not name.endswith("positional_embedding") and not name.endswith("conv1.bias") \
                and not name.endswith("conv2.bias")
            data = w.astype(np.float16 if half else np.float32)
            nb = name.encode()
            f.write(struct.pack("<3i", w.ndim, len(nb), 1 if half else 0))
            f.write(struct.pack("<%di" % w.ndim, *reversed(w.shape)))
            f.write(nb)
            f.write(data.tobytes())
    os.replace(tmp, out)


def prepare_ct2(hub, out, quantization):
    import ctranslate2.converters as conv
    conv.TransformersConverter(hub, copy_files=["tokenizer.json", "preprocessor_config.json"]).convert(
        out, quantization=quantization, force=True)


# -- the peers ---------------------------------------------------------------

def whispercpp(model, threads):
    from pywhispercpp.model import Model
    m = Model(model, redirect_whispercpp_logs_to=None, n_threads=threads, print_progress=False,
              print_realtime=False)

    import _pywhispercpp as pw
    multilingual = bool(pw.whisper_is_multilingual(m._ctx))

    def run(audio, lang):
        # whisper.cpp leaves the language token out of an English-only model's prompt, whatever it is told.
        return " ".join(s.text for s in m.transcribe(audio, language=lang if multilingual else "en"))
    return run, multilingual


def faster_whisper(model, threads, compute):
    from faster_whisper import WhisperModel
    m = WhisperModel(model, device="cpu", compute_type=compute, cpu_threads=threads, num_workers=1)

    multilingual = m.model.is_multilingual

    def run(audio, lang):
        segments, _ = m.transcribe(audio, language=lang if multilingual else None, task="transcribe", beam_size=1)
        return " ".join(s.text for s in segments)
    return run, multilingual


def hub_transformers(model, threads):
    import torch
    from transformers import pipeline
    torch.set_num_threads(threads)
    p = pipeline("automatic-speech-recognition", model=model, device="cpu")

    multilingual = bool(getattr(p.model.generation_config, "is_multilingual", True))

    def run(audio, lang):
        # The pipeline refuses a language or a task for an English-only model.
        kwargs = {"language": lang, "task": "transcribe", "num_beams": 1} if multilingual else {"num_beams": 1}
        with torch.inference_mode():
            r = p({"raw": audio, "sampling_rate": 16000}, generate_kwargs=kwargs)
        return r["text"]
    return run, multilingual


def speak(lines):
    import wave
    from huggingface_hub import hf_hub_download
    from piper import PiperVoice
    voices = {}
    for line in lines:
        name = line["voice"]
        if name not in voices:
            model = hf_hub_download("rhasspy/piper-voices", name + ".onnx")
            hf_hub_download("rhasspy/piper-voices", name + ".onnx.json")
            voices[name] = PiperVoice.load(model)
        with wave.open(line["wav"] + ".tmp", "wb") as w:
            voices[name].synthesize_wav(line["text"], w)
        os.replace(line["wav"] + ".tmp", line["wav"])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("what", choices=("prepare", "run", "speak"))
    ap.add_argument("--system")
    ap.add_argument("--hub")
    ap.add_argument("--out")
    ap.add_argument("--model")
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--repeat", type=int, default=1)
    args = ap.parse_args()
    if args.what == "speak":
        speak(json.load(sys.stdin))
        return
    if args.what == "prepare":
        if args.system == "whispercpp":
            prepare_ggml(args.hub, args.out)
        else:
            prepare_ct2(args.hub, args.out, "float16")
        return
    jobs = json.load(sys.stdin)
    c0 = cpu_now()
    if args.system == "whispercpp":
        run, multilingual = whispercpp(args.model, args.threads)
    elif args.system.startswith("faster-whisper"):
        run, multilingual = faster_whisper(args.model, args.threads, args.system.split("-")[-1])
    else:
        run, multilingual = hub_transformers(args.model, args.threads)
    load = cpu_now() - c0
    if jobs:
        run(load_raw(jobs[0]["raw"]), jobs[0]["lang"])  # first-call set-up is the load's, not the first job's
    for job in jobs:
        audio = load_raw(job["raw"])
        best = float("inf")
        for _ in range(args.repeat):
            c = cpu_now()
            text = run(audio, job["lang"])
            best = min(best, cpu_now() - c)
        print(json.dumps({"id": job["id"], "text": text, "cpu": best}), flush=True)
    print(json.dumps({"load_cpu": load, "peak_rss_kb": peak_rss_kb(), "multilingual": multilingual}), flush=True)


if __name__ == "__main__":
    main()
