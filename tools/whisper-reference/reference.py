#!/usr/bin/env python3
"""Greedy token ids of the hub's reference implementation, as a test fixture.

Runs `transformers` (never a dependency of the project: install it in a
scratch environment, see README.md) on the recordings listed below and writes
what it decoded, with a summary of one recording's log-mel features, to
tests/whisper/reference.json. The C++ tests decode the same samples and must
produce the same ids.

    python3 reference.py [--model openai/whisper-tiny] [--revision <commit>] [--out <file>]

An English-only model (openai/whisper-tiny.en) gets the English recordings
only, without a language or task.
"""
import argparse
import hashlib
import json
import pathlib

import numpy as np
import torch
from transformers import WhisperForConditionalGeneration, WhisperProcessor

ROOT = pathlib.Path(__file__).resolve().parents[2]
DEBIAN_DATA = pathlib.Path("/usr/share/pocketsphinx/test/data")

# name, where the samples are (a Debian package's file or one committed
# here), language, and how to decode.
RECORDINGS = [
    ("goforward", DEBIAN_DATA / "goforward.raw", "en", {}),
    ("goforward-timestamps", DEBIAN_DATA / "goforward.raw", "en", {"timestamps": True}),
    ("goforward-prompt", DEBIAN_DATA / "goforward.raw", "en", {"prompt": "Go forward ten meters."}),
    ("numbers", DEBIAN_DATA / "numbers.raw", "en", {}),
    ("something", DEBIAN_DATA / "something.raw", "en", {}),
    ("something-timestamps", DEBIAN_DATA / "something.raw", "en", {"timestamps": True}),
    ("espeak-fr", ROOT / "tests/whisper/data/espeak-fr.raw", "fr", {}),
    ("espeak-de", ROOT / "tests/whisper/data/espeak-de.raw", "de", {}),
    ("espeak-de-timestamps", ROOT / "tests/whisper/data/espeak-de.raw", "de", {"timestamps": True}),
]


def where(path):
    try:
        return str(path.relative_to(ROOT))
    except ValueError:
        return str(path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--model", default="openai/whisper-tiny")
    parser.add_argument("--revision", default="169d4a4341b33bc18d8881c4b69c2e104e1cc0af")
    parser.add_argument("--out", default=str(ROOT / "tests/whisper/reference.json"))
    args = parser.parse_args()

    torch.manual_seed(0)
    processor = WhisperProcessor.from_pretrained(args.model, revision=args.revision)
    model = WhisperForConditionalGeneration.from_pretrained(args.model, revision=args.revision).eval()

    english_only = not model.generation_config.is_multilingual
    cases = []
    mel_summary = None
    for name, path, language, how in RECORDINGS:
        if english_only and language != "en":
            continue
        pcm = path.read_bytes()
        samples = np.frombuffer(pcm, dtype="<i2").astype(np.float32) / 32768.0
        features = processor.feature_extractor(samples, sampling_rate=16000, return_tensors="pt").input_features
        if mel_summary is None:
            mel = features[0].numpy()  # [bins, 3000]
            picks = [(int(f), int(b)) for f, b in zip(range(0, 300, 7), range(0, 80 * 43, 37))]
            mel_summary = {
                "recording": name,
                "frames": mel.shape[1],
                "mean": float(mel.mean()),
                "max": float(mel.max()),
                "min": float(mel.min()),
                "samples": [[f, b % 80, float(mel[b % 80, f])] for f, b in picks],
            }
        kwargs = {} if english_only else {"language": language, "task": "transcribe"}
        prompt_ids = []
        if how.get("timestamps"):
            kwargs["return_timestamps"] = True
        if how.get("prompt"):
            ids = processor.get_prompt_ids(how["prompt"], return_tensors="pt")
            kwargs["prompt_ids"] = ids
            prompt_ids = [int(i) for i in ids]
        with torch.no_grad():
            out = model.generate(features, do_sample=False, num_beams=1, **kwargs)
        seq = [int(t) for t in (out.sequences if hasattr(out, "sequences") else out)[0]]
        text = processor.tokenizer.decode(seq, skip_special_tokens=True)
        cases.append({
            "name": name,
            "pcm": where(path),
            "pcm_sha256": hashlib.sha256(pcm).hexdigest(),
            "language": language,
            "timestamps": bool(how.get("timestamps")),
            "prompt": prompt_ids,
            "sequence": seq,
            "text": text,
        })
        print(name, seq, repr(text))

    out = {
        "model": args.model,
        "revision": args.revision,
        "made_with": {"transformers": __import__("transformers").__version__, "torch": torch.__version__},
        "log_mel": mel_summary,
        "cases": cases,
    }
    pathlib.Path(args.out).write_text(json.dumps(out, indent=1) + "\n")


if __name__ == "__main__":
    main()
