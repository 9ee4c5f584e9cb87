#!/usr/bin/env python3
"""Writes the tokenizer's reference fixture: token ids and decoded texts as
the hub's own Whisper tokenizer gives them, for tests/whisper_tokenizer.

Run it in a scratch environment, never the project's:
    python3 -m venv /work/scratch/tokenizer/venv
    /work/scratch/tokenizer/venv/bin/pip install transformers   # no torch needed
    /work/scratch/tokenizer/venv/bin/python tools/whisper-reference/tokenizer_fixture.py \
        [--model openai/whisper-tiny] [--revision <commit>] [--out <file>]
    (the two committed fixtures: --model openai/whisper-tiny, and
    --model openai/whisper-tiny.en --out tests/whisper_tokenizer/tokenizer_fixture_en.json)

The revision is pinned to a commit: vocab.json has changed between revisions,
and the C++ test loads the same commit's files.
"""
import argparse
import codecs
import json
import sys

# The commits the fixtures pin, by model: a multilingual vocabulary and
# the English-only one, whose text tokens differ.
REVISIONS = {
    "openai/whisper-tiny": "169d4a4341b33bc18d8881c4b69c2e104e1cc0af",
    "openai/whisper-tiny.en": "87c7102498dcde7456f24cfd30239ca606ed9063",
}

# Each string goes through encode, and its ids through decode whole and cut.
# None holds a special token's string: the reference encodes those as the
# special token, the C++ tokenizer as the plain text they are.
TEXTS = [
    "Hello world",
    " Hello world",
    "Go forward ten meters, then turn left.",
    "The quick brown fox jumps over the lazy dog.",
    "I'm sure it's fine, we'll see; they'd've done it. DON'T you'RE",
    "’tis the season's end''s",
    "Où est la bibliothèque ? J'ai déjà mangé à Noël.",
    "Größenwahn über Äpfel, Öl und Übermut auf der Straße.",
    "我们今天去公园散步吧。",
    "東京は日本の首都です。カタカナとひらがな、漢字。",
    "서울에서 만나요",
    "Привет, как дела?",
    "مرحبا بالعالم",
    "नमस्ते दुनिया",
    "I ❤️ pizza 🍕🇫🇷 and 👩‍👩‍👧 too",
    "12345 3.14159 1,000,000 2027-01-04 007",
    "Ⅻ ½ ٣٤ ²³ ⑦",
    "   leading spaces",
    "trailing spaces   ",
    "line one\nline two\n\n\tindented\r\nend",
    "a\u00a0b\u3000c\u2009d",
    "a\u0085b\u1680c\u200bd\ufeffe\u000bf\u001cg\u2028h  \u00a0 i",
    "abc123def 4five6 ٣abc",
    "Hello... world?! (yes) — “quoted” «guillemets» ¿qué? ¡sí! #tag @name $5 50%",
    "Przybylski met Vocrin and Zorblatt at Quixotl-on-Thames.",
    "e\u0301te\u0301 cafe\u0301",
    "supercalifragilisticexpialidocious" * 3,
    "x",
    " ",
    "",
    "😀",
]

SPECIAL = [
    "<|endoftext|>", "<|startoftranscript|>", "<|en|>", "<|fr|>", "<|de|>", "<|zh|>",
    "<|haw|>", "<|jw|>", "<|translate|>", "<|transcribe|>", "<|startoflm|>",
    "<|startofprev|>", "<|nocaptions|>", "<|notimestamps|>", "<|0.00|>", "<|30.00|>",
    "Ġhello", "Ġthe", "!", "Ġ", "no such token",
]


def byte_decoder():
    """The byte-level alphabet: printable Latin-1 bytes stand for themselves,
    the others are moved to code points from U+0100 on, in byte order."""
    kept = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAC + 1)) + list(range(0xAE, 0xFF + 1))
    table = {}
    extra = 0
    for b in range(256):
        if b in kept:
            table[chr(b)] = b
        else:
            table[chr(256 + extra)] = b
            extra += 1
    return table


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--model", default="openai/whisper-tiny", choices=sorted(REVISIONS))
    ap.add_argument("--revision")
    ap.add_argument("--out", default="tests/whisper_tokenizer/tokenizer_fixture.json")
    args = ap.parse_args()
    revision = args.revision or REVISIONS[args.model]

    import transformers
    from transformers import WhisperTokenizer

    tok = WhisperTokenizer.from_pretrained(args.model, revision=revision)
    decoder = byte_decoder()
    first_special = tok.convert_tokens_to_ids("<|endoftext|>")

    def raw_bytes(ids):
        out = bytearray()
        for t in tok.convert_ids_to_tokens([i for i in ids if i < first_special]):
            out += bytes(decoder[c] for c in t)
        return bytes(out)

    def decode_case(ids, kind):
        text = tok.decode(ids, skip_special_tokens=True, clean_up_tokenization_spaces=False)
        raw = raw_bytes(ids)
        # The byte alphabet above must be the reference's: its lossy decode of
        # the same bytes is its own decode.
        if raw.decode("utf-8", errors="replace") != text:
            sys.exit(f"byte alphabet disagrees with the reference on {ids}")
        # What a decoder gives before the rest of a cut character arrives.
        partial = codecs.getincrementaldecoder("utf-8")("replace").decode(raw, final=False)
        return {"kind": kind, "ids": ids, "text": text, "partial": partial}

    encode_cases = []
    decode_cases = []
    for text in TEXTS:
        ids = tok.encode(text, add_special_tokens=False)
        encode_cases.append({"text": text, "ids": ids})
        decode_cases.append(decode_case(ids, "whole"))
        # Every cut of the ids that falls inside a character, from either end.
        for k in range(1, len(ids)):
            head, tail = raw_bytes(ids[:k]), raw_bytes(ids[k:])
            try:
                head.decode("utf-8")
            except UnicodeDecodeError:
                decode_cases.append(decode_case(ids[:k], "cut-end"))
                try:
                    tail.decode("utf-8")
                except UnicodeDecodeError:
                    decode_cases.append(decode_case(ids[k:], "cut-start"))

    sot = tok.convert_tokens_to_ids("<|startoftranscript|>")
    lang = tok.convert_tokens_to_ids("<|fr|>")
    task = tok.convert_tokens_to_ids("<|transcribe|>")
    nots = tok.convert_tokens_to_ids("<|notimestamps|>")
    t0 = tok.convert_tokens_to_ids("<|0.00|>")
    t1 = tok.convert_tokens_to_ids("<|1.00|>")
    body = tok.encode(TEXTS[6], add_special_tokens=False)
    decode_cases.append(decode_case([sot, lang, task, nots] + body + [first_special], "special"))
    decode_cases.append(decode_case([sot, lang, task, t0] + body + [t1, first_special], "special"))
    decode_cases.append(decode_case([first_special, first_special], "special"))

    # By the vocabulary itself: the converter answers the unknown token's id
    # for a string it does not have.
    vocab = tok.get_vocab()
    tokens = {t: vocab.get(t) for t in SPECIAL}
    fixture = {
        "model": args.model,
        "revision": revision,
        "made_with": f"transformers {transformers.__version__} WhisperTokenizer; "
                     "decode(skip_special_tokens=True, clean_up_tokenization_spaces=False)",
        "vocab_size": len(tok),
        "tokens": tokens,
        "encode": encode_cases,
        "decode": decode_cases,
    }
    with open(args.out, "w", encoding="utf-8") as f:
        json.dump(fixture, f, ensure_ascii=False, indent=1)
        f.write("\n")
    print(f"{args.out}: {len(encode_cases)} encodings, {len(decode_cases)} decodings")


if __name__ == "__main__":
    main()
