"""Text as the neural benchmark compares it: lower case, without punctuation,
numbers as words.

Both the reference and the transcript go through words(text, lang):
- bracketed annotations ("[BLANK_AUDIO]", "(music)") and sphinx's <s> </s>
  are dropped: they are not words anyone said;
- lower case; "œ" as "oe"; apostrophes and hyphens split words ("don't" is
  "don t", "rappelle-moi" is "rappelle moi"), so both texts split alike;
- every other character that is not a letter or a digit is a space;
- a run of digits is spelled out in the text's language, in one of two
  readings: as a number ("10" is "ten", "zehn", "dix"; "2934" is "two
  thousand nine hundred thirty four") or digit by digit ("2934" is "two nine
  three four"). edits_either() scores a transcript both ways and keeps the
  fewer errors, since only the speaker knew which was said; a clock time is the hour, then the minutes unless they are
  00 ("9:00" is "nine", "16h30" is "seize heures trente", "12:00 Uhr" is
  "zwölf uhr"); a decimal comma or point reads its parts one after the other;
- in English, "mr", "mrs" and "dr" are the words they stand for.
"""
import re

EN_SMALL = ("zero one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen "
            "sixteen seventeen eighteen nineteen").split()
EN_TENS = "_ _ twenty thirty forty fifty sixty seventy eighty ninety".split()
FR_SMALL = ("zéro un deux trois quatre cinq six sept huit neuf dix onze douze treize quatorze quinze "
            "seize").split()
FR_TENS = "_ dix vingt trente quarante cinquante soixante".split()
DE_SMALL = "null eins zwei drei vier fünf sechs sieben acht neun zehn elf zwölf".split()
DE_UNITS = "_ ein zwei drei vier fünf sechs sieben acht neun".split()
DE_TEENS = {13: "dreizehn", 14: "vierzehn", 15: "fünfzehn", 16: "sechzehn", 17: "siebzehn", 18: "achtzehn",
            19: "neunzehn"}
DE_TENS = "_ _ zwanzig dreißig vierzig fünfzig sechzig siebzig achtzig neunzig".split()


def en_number(n):
    if n < 20:
        return EN_SMALL[n]
    if n < 100:
        return EN_TENS[n // 10] + ("" if n % 10 == 0 else " " + EN_SMALL[n % 10])
    if n < 1000:
        return EN_SMALL[n // 100] + " hundred" + ("" if n % 100 == 0 else " " + en_number(n % 100))
    if n < 1000000:
        return en_number(n // 1000) + " thousand" + ("" if n % 1000 == 0 else " " + en_number(n % 1000))
    return " ".join(EN_SMALL[int(d)] for d in str(n))


def fr_number(n):
    if n <= 16:
        return FR_SMALL[n]
    if n < 20:
        return "dix " + FR_SMALL[n - 10]
    if n < 70:
        t, u = divmod(n, 10)
        return FR_TENS[t] + ("" if u == 0 else " et un" if u == 1 else " " + FR_SMALL[u])
    if n < 80:
        return "soixante " + ("et onze" if n == 71 else fr_number(n - 60))
    if n < 100:
        return "quatre vingts" if n == 80 else "quatre vingt " + fr_number(n - 80)
    if n < 1000:
        h, r = divmod(n, 100)
        head = "cent" if h == 1 else FR_SMALL[h] + (" cents" if r == 0 else " cent")
        return head + ("" if r == 0 else " " + fr_number(r))
    if n < 1000000:
        t, r = divmod(n, 1000)
        head = "mille" if t == 1 else fr_number(t) + " mille"
        return head + ("" if r == 0 else " " + fr_number(r))
    return " ".join(FR_SMALL[int(d)] for d in str(n))


def de_number(n):
    if n <= 12:
        return DE_SMALL[n]
    if n < 20:
        return DE_TEENS[n]
    if n < 100:
        t, u = divmod(n, 10)
        return ("" if u == 0 else DE_UNITS[u] + "und") + DE_TENS[t]
    if n < 1000:
        h, r = divmod(n, 100)
        return DE_UNITS[h] + "hundert" + ("" if r == 0 else "eins" if r == 1 else de_number(r))
    if n < 1000000:
        t, r = divmod(n, 1000)
        return ("ein" if t == 1 else de_number(t)) + "tausend" + ("" if r == 0 else de_number(r))
    return " ".join(DE_SMALL[int(d)] for d in str(n))


SPELL = {"en": en_number, "fr": fr_number, "de": de_number}
ABBREVIATIONS = {"en": {"mr": "mister", "mrs": "missus", "dr": "doctor"}}
CLOCK = re.compile(r"\b(\d{1,2})\s*(?::|h)\s*(\d{2})?\b")


def words(text, lang="en", digits="number"):
    spell = SPELL[lang]
    text = re.sub(r"\[[^\]]*\]|\([^)]*\)|</?s>", " ", text).lower().replace("œ", "oe")

    def clock(m):
        hour, minutes = m.group(1), m.group(2)
        said = spell(int(hour)) + (" heures" if lang == "fr" and "h" in m.group(0) else "")
        if minutes and minutes != "00":
            said += " " + spell(int(minutes))
        return " " + said + " "

    text = CLOCK.sub(clock, text)
    text = re.sub(r"\d+", lambda m: " " + (spell(int(m.group(0))) if digits == "number" else
                                           " ".join(spell(int(d)) for d in m.group(0))) + " ", text)
    text = re.sub(r"[^\w]|_", " ", text)
    abbrev = ABBREVIATIONS.get(lang, {})
    return [abbrev.get(w, w) for w in text.split()]


def edits_either(ref, text, lang, edits):
    """Word errors of a transcript against reference words, its digits read
    as numbers or digit by digit, whichever errs less."""
    return min(edits(ref, words(text, lang, d)) for d in ("number", "digits"))
