#pragma once
// The languages Whisper-family models transcribe, and the mapping from a
// locale identifier ("en_US", "fr-CA", "zh-Hans-CN") to one of them.
//
// A model's own vocabulary says which languages it has: one <|code|> token
// each, right after <|startoftranscript|>. The static table here only gives
// those codes their English names and order; modelLanguages() reads the
// model's list at run time.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::whisper {

class Tokenizer;

struct Language {
    std::string code;  // as the model's token spells it: "en", "haw", "jw"
    std::string name;  // in English; the code itself for a code unknown here
    int tokenId = -1;  // of <|code|>; -1 in the static table
};

// The languages of the multilingual models, in their token order (99; a
// later model adds Cantonese, "yue", as the 100th).
std::span<const Language> knownLanguages();

// The English name of a model language code, if it is one.
std::optional<std::string_view> languageName(std::string_view code);

// The language tokens of a vocabulary: the <|code|> tokens that follow
// <|startoftranscript|>, in id order. An English-only model's vocabulary
// has them too, unused.
std::vector<Language> vocabularyLanguages(const Tokenizer& tokenizer);

// The languages the model in `modelDir` transcribes, in id order. From its
// generation_config.json: English alone for an English-only model
// ("is_multilingual": false; its prompt takes no language token), else the
// "lang_to_id" table, each entry checked against the vocabulary. Without
// that file, the vocabulary's language tokens. Throws TokenizerError for a
// damaged generation_config.json or one that disagrees with the vocabulary.
std::vector<Language> modelLanguages(const std::filesystem::path& modelDir, const Tokenizer& tokenizer);

struct LocaleMatch {
    std::string language;  // the model's code for it: "en", "zh", "jw"
    // The identifier to report for the request: "ll_RR" (language in lower
    // case, region in upper case, as "en_US"), or "ll" when the request named
    // no region. A script ("Hans") is dropped: the model writes the script it
    // writes. A deprecated language code takes its current form ("iw" ->
    // "he"); otherwise the request's language subtag is kept ("nb_NO" stays
    // "nb_NO" though the model calls Norwegian "no").
    std::string locale;
};

// The language that `identifier` asks for, among `available`:
// - "-" and "_" alike, case ignored, a POSIX codeset or modifier
//   (".UTF-8", "@euro") ignored, a BCP 47 script, variant or extension
//   ignored;
// - the model's own spellings for the few codes where they differ from
//   ISO 639-1 ("jv" -> "jw", "nb" -> "no", "fil" -> "tl", "cmn" -> "zh");
// - none for an unknown language or a malformed identifier ("xx_YY",
//   "klingon", "", "C", "POSIX").
std::optional<LocaleMatch> matchLocale(std::string_view identifier, std::span<const Language> available);
// The same against the static table.
std::optional<LocaleMatch> matchLocale(std::string_view identifier);

}  // namespace platform::whisper
