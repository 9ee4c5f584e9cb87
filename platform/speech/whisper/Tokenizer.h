#pragma once
// The byte-level BPE tokenizer of Whisper-family models, read from the
// model folder's own files: vocab.json (token string -> id), merges.txt (the
// merge list in rank order, after its "#version" line) and added_tokens.json
// (the special tokens: <|endoftext|> on, languages, tasks, timestamps).
// tokenizer.json holds the same data again and is not read.
//
// A loaded Tokenizer is immutable: its const methods may be called from any
// number of threads at once.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace platform::whisper {

// A missing, unreadable or damaged tokenizer file. The message names the
// file and what is wrong with it.
class TokenizerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Tokenizer {
public:
    // Reads vocab.json, merges.txt and, when present, added_tokens.json from
    // `modelDir`. Throws TokenizerError.
    static Tokenizer load(const std::filesystem::path& modelDir);

    // The same from the files' contents; `source` prefixes the messages.
    // No added_tokens.json: only the vocabulary's own tokens exist.
    static Tokenizer parse(std::string_view vocabJson, std::string_view mergesTxt,
                           std::optional<std::string_view> addedTokensJson,
                           const std::string& source = "tokenizer");

    // The text of `ids`, always valid UTF-8:
    // - ids from firstSpecialId() on (end of text, languages, tasks,
    //   timestamps) and ids outside the vocabulary give no text;
    // - a byte sequence that can never be a character becomes U+FFFD, as a
    //   lossy UTF-8 decoder does;
    // - an incomplete character at the very end is left out, so that the
    //   text of a growing list of ids only ever grows: the character appears
    //   once the id that completes it does.
    std::string decode(std::span<const int> ids) const;

    // The ids of plain text: split as GPT-2 splits (contractions, runs of
    // letters, of numbers, of other characters, each with one leading space,
    // and runs of white space), then byte-level BPE of each piece. Special
    // token strings in `text` are ordinary text here. Bytes that are not
    // UTF-8 are kept and split as punctuation is.
    std::vector<int> encode(std::string_view text) const;

    // Any token by its string, the special ones included ("<|en|>",
    // "<|startoftranscript|>", "<|notimestamps|>", "<|0.00|>").
    std::optional<int> tokenId(std::string_view token) const;
    // The token's string as the vocabulary spells it (byte-level: "Ġhello").
    std::optional<std::string> tokenText(int id) const;
    // One more than the highest id: the model's embedding rows.
    int vocabSize() const;
    // The lowest id of a special token: ids below it are text.
    int firstSpecialId() const { return firstSpecial_; }

private:
    Tokenizer() = default;
    void bpe(std::string_view piece, std::vector<int>& out) const;

    std::vector<std::string> tokens_;  // by id
    std::vector<std::string> bytes_;   // by id: the bytes of a text token
    std::unordered_map<std::string, int> ids_;
    struct Merge {
        int rank;
        int id;
    };
    // Keyed by (left id << 32) | right id.
    std::unordered_map<std::uint64_t, Merge> merges_;
    int byteIds_[256] = {};
    int firstSpecial_ = 0;
};

}  // namespace platform::whisper
