#include "platform/speech/whisper/Tokenizer.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <nlohmann/json.hpp>
#include <queue>
#include <system_error>
#include <unordered_set>

namespace platform::whisper {

namespace {

struct CodeRange {
    char32_t lo, hi;
};
#include "platform/speech/whisper/TokenizerUnicode.inc"

// Bounds that no real tokenizer comes near; past them a file is damaged, and
// refusing it early keeps a bad file from costing gigabytes.
constexpr std::uintmax_t kMaxFileBytes = 64u << 20;
constexpr std::int64_t kMaxTokenId = (1 << 21) - 1;

template <std::size_t N>
bool inRanges(const CodeRange (&ranges)[N], char32_t c) {
    const auto* it = std::upper_bound(std::begin(ranges), std::end(ranges), c,
                                      [](char32_t v, const CodeRange& r) { return v < r.lo; });
    return it != std::begin(ranges) && c <= (it - 1)->hi;
}

// ---- UTF-8 ----

// One step of a strict UTF-8 reader over s[i..]: the code point and its
// length, or, for bytes that are not a whole well-formed character, the
// length of the longest start of one (at least 1) and `valid` false. A start
// of a character cut by the end of `s` has `truncated` set.
struct Utf8Step {
    char32_t cp;
    std::size_t len;
    bool valid;
    bool truncated;
};

Utf8Step utf8Step(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned b = byte(0);
    if (b < 0x80) return {b, 1, true, false};
    std::size_t need;
    unsigned lo = 0x80, hi = 0xBF;  // the range of the second byte
    char32_t cp;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 2, cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 3, cp = b & 0x0F;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 4, cp = b & 0x07;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
    } else {
        return {0, 1, false, false};
    }
    for (std::size_t k = 1; k < need; ++k) {
        if (i + k >= s.size()) return {0, k, false, true};
        const unsigned c = byte(k);
        const bool ok = k == 1 ? c >= lo && c <= hi : c >= 0x80 && c <= 0xBF;
        if (!ok) return {0, k, false, false};
        cp = (cp << 6) | (c & 0x3F);
    }
    return {cp, need, true, false};
}

void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Text from a damaged file, for a message: at most `maxChars` characters,
// and always printable UTF-8, whatever the file held.
std::string printable(std::string_view s, std::size_t maxChars) {
    std::string out;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < s.size(); ++chars) {
        if (chars == maxChars) {
            out += "\xE2\x80\xA6";  // an ellipsis
            break;
        }
        const Utf8Step st = utf8Step(s, i);
        if (st.valid && st.cp >= 0x20 && st.cp != 0x7F)
            out.append(s, i, st.len);
        else
            out += "\xEF\xBF\xBD";
        i += st.len;
    }
    return out;
}

// A token or a line, quoted.
std::string shown(std::string_view s) { return "\"" + printable(s, 40) + "\""; }

// ---- The byte-level alphabet ----
// Token strings spell each byte as one printable character: the printable
// Latin-1 bytes as themselves, the other 68 as U+0100 onwards, in byte order.

bool printableByte(unsigned b) { return (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || b >= 0xAE; }

struct ByteAlphabet {
    std::array<char32_t, 256> symbol{};  // byte -> code point
    std::array<int, 0x144> byte{};       // code point -> byte, -1 for none
    ByteAlphabet() {
        byte.fill(-1);
        char32_t next = 0x100;
        for (unsigned b = 0; b < 256; ++b) {
            symbol[b] = printableByte(b) ? b : next++;
            byte[symbol[b]] = static_cast<int>(b);
        }
    }
};

const ByteAlphabet& alphabet() {
    static const ByteAlphabet a;
    return a;
}

// The bytes a token string stands for; empty when a character of it is not
// in the alphabet.
std::optional<std::string> tokenBytes(std::string_view token) {
    std::string out;
    for (std::size_t i = 0; i < token.size();) {
        const Utf8Step st = utf8Step(token, i);
        if (!st.valid || st.cp >= alphabet().byte.size() || alphabet().byte[st.cp] < 0) return std::nullopt;
        out += static_cast<char>(alphabet().byte[st.cp]);
        i += st.len;
    }
    return out;
}

// ---- Files ----

std::string readFile(const std::filesystem::path& path) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(status)) throw TokenizerError(path.string() + ": missing");
    if (!std::filesystem::is_regular_file(status)) throw TokenizerError(path.string() + ": not a file");
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) throw TokenizerError(path.string() + ": " + ec.message());
    if (size > kMaxFileBytes) throw TokenizerError(path.string() + ": too large for a tokenizer file");
    std::ifstream in(path, std::ios::binary);
    std::string data(size, '\0');
    if (!in.read(data.data(), static_cast<std::streamsize>(size)))
        throw TokenizerError(path.string() + ": cannot be read");
    return data;
}

// Reads a flat JSON object of token string -> id (vocab.json and
// added_tokens.json alike) without building a document, and refuses
// anything else: nesting, values that are not whole numbers in range,
// repeated keys.
class TokenMapReader : public nlohmann::json_sax<nlohmann::json> {
public:
    explicit TokenMapReader(std::string name) : name_(std::move(name)) {}

    std::vector<std::pair<std::string, int>> read(std::string_view text) {
        if (!nlohmann::json::sax_parse(text.begin(), text.end(), this) && error_.empty())
            error_ = "not a JSON object of token ids";
        if (!error_.empty()) throw TokenizerError(name_ + ": " + error_);
        return std::move(entries_);
    }

    bool null() override { return notAnId("null"); }
    bool boolean(bool) override { return notAnId("a boolean"); }
    bool number_integer(number_integer_t v) override { return id(v); }
    bool number_unsigned(number_unsigned_t v) override {
        if (depth_ == 1 && v > static_cast<number_unsigned_t>(kMaxTokenId))
            return fail("the id " + std::to_string(v) + " of " + shown(key_) + " is out of range");
        return id(static_cast<std::int64_t>(std::min<number_unsigned_t>(v, kMaxTokenId + 1)));
    }
    bool number_float(number_float_t, const string_t&) override {
        return fail("a token id is not an integer");
    }
    bool string(string_t&) override { return notAnId("a string"); }
    bool binary(binary_t&) override { return notAnId("binary data"); }
    bool start_object(std::size_t) override { return depth_++ == 0 || fail("a token id is an object"); }
    bool end_object() override { return --depth_, true; }
    bool start_array(std::size_t) override {
        return fail(depth_ == 0 ? "an array, not an object" : "a token id is an array");
    }
    bool end_array() override { return true; }
    bool key(string_t& k) override {
        if (!keys_.insert(k).second) return fail("the token " + shown(k) + " appears twice");
        key_ = std::move(k);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        return fail("invalid JSON (" + printable(e.what(), 200) + ")");
    }

private:
    bool fail(std::string why) {
        if (error_.empty()) error_ = std::move(why);
        return false;
    }
    bool notAnId(const std::string& what) {
        return fail(depth_ == 1 ? "a token id is " + what : "not a JSON object of token ids");
    }
    bool id(std::int64_t v) {
        if (depth_ != 1) return fail("not a JSON object of token ids");
        if (v < 0 || v > kMaxTokenId)
            return fail("the id " + std::to_string(v) + " of " + shown(key_) + " is out of range");
        entries_.emplace_back(std::move(key_), static_cast<int>(v));
        return true;
    }

    std::string name_;
    std::string error_;
    std::string key_;
    std::unordered_set<std::string> keys_;
    int depth_ = 0;
    std::vector<std::pair<std::string, int>> entries_;
};

bool specialLooking(std::string_view t) {
    return t.size() >= 4 && t.substr(0, 2) == "<|" && t.substr(t.size() - 2) == "|>";
}

// ---- Pre-tokenization ----

enum class CharClass { letter, number, space, other };

CharClass classify(const Utf8Step& st) {
    if (!st.valid) return CharClass::other;
    const char32_t c = st.cp;
    if (c < 0x80) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return CharClass::letter;
        if (c >= '0' && c <= '9') return CharClass::number;
        if (c == ' ' || (c >= '\t' && c <= '\r')) return CharClass::space;
        return CharClass::other;
    }
    if (inRanges(kLetterRanges, c)) return CharClass::letter;
    if (inRanges(kNumberRanges, c)) return CharClass::number;
    if (inRanges(kSpaceRanges, c)) return CharClass::space;
    return CharClass::other;
}

// The pieces of `text`, in order, by the GPT-2 pattern
//   's|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+
// where the first alternative that matches at a position wins.
template <typename Emit>
void splitPieces(std::string_view text, Emit emit) {
    // Classes by character, computed once: each is looked at several times.
    struct Char {
        std::size_t at;
        CharClass cls;
    };
    std::vector<Char> chars;
    chars.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Step st = utf8Step(text, i);
        chars.push_back({i, classify(st)});
        i += st.len;
    }
    const std::size_t n = chars.size();
    const auto offset = [&](std::size_t k) { return k < n ? chars[k].at : text.size(); };
    const auto is = [&](std::size_t k, CharClass c) { return k < n && chars[k].cls == c; };
    const auto runOf = [&](std::size_t k, CharClass c) {
        while (is(k, c)) ++k;
        return k;
    };

    std::size_t k = 0;
    while (k < n) {
        const std::size_t start = k;
        const char c = text[chars[k].at];
        std::size_t end = 0;
        if (c == '\'') {
            static constexpr std::string_view kSuffixes[] = {"s", "t", "re", "ve", "m", "ll", "d"};
            const std::string_view rest = text.substr(chars[k].at + 1);
            for (auto s : kSuffixes) {
                if (rest.substr(0, s.size()) == s) {
                    end = k + 1 + s.size();  // ASCII: one character per byte
                    break;
                }
            }
        }
        if (end == 0) {
            const std::size_t body =
                c == ' ' && k + 1 < n && chars[k + 1].cls != CharClass::space ? k + 1 : k;
            const CharClass cls = chars[body].cls;
            if (cls != CharClass::space) {
                end = runOf(body, cls);
            } else {
                // White space: up to the last space before a non-space, so
                // that the next piece keeps its leading space; all of it at
                // the end; a single one otherwise.
                const std::size_t runEnd = runOf(k, CharClass::space);
                end = runEnd == n || runEnd - k < 2 ? runEnd : runEnd - 1;
            }
        }
        emit(text.substr(offset(start), offset(end) - offset(start)));
        k = end;
    }
}

}  // namespace

// ---- Loading ----

Tokenizer Tokenizer::load(const std::filesystem::path& modelDir) {
    const auto vocabPath = modelDir / "vocab.json";
    const auto mergesPath = modelDir / "merges.txt";
    const auto addedPath = modelDir / "added_tokens.json";
    const std::string vocab = readFile(vocabPath);
    const std::string merges = readFile(mergesPath);
    std::optional<std::string> added;
    std::error_code ec;
    if (std::filesystem::exists(addedPath, ec)) added = readFile(addedPath);
    return parse(vocab, merges, added ? std::optional<std::string_view>(*added) : std::nullopt,
                 modelDir.string());
}

Tokenizer Tokenizer::parse(std::string_view vocabJson, std::string_view mergesTxt,
                           std::optional<std::string_view> addedTokensJson, const std::string& source) {
    Tokenizer t;
    const std::string vocabName = source + "/vocab.json";
    const std::string addedName = source + "/added_tokens.json";
    const std::string mergesName = source + "/merges.txt";

    auto vocab = TokenMapReader(vocabName).read(vocabJson);
    std::vector<std::pair<std::string, int>> added;
    if (addedTokensJson) added = TokenMapReader(addedName).read(*addedTokensJson);

    int maxId = -1;
    for (const auto& e : vocab) maxId = std::max(maxId, e.second);
    for (const auto& e : added) maxId = std::max(maxId, e.second);
    if (maxId < 0) throw TokenizerError(vocabName + ": no tokens");
    // Ids are the rows of the model's embedding: a hole means a file lost
    // entries. Too few entries for the highest id is refused before a table
    // that large is made.
    std::vector<bool> used(static_cast<std::size_t>(maxId) + 1);
    const auto refuseHoles = [&] {
        if (const auto hole = std::find(used.begin(), used.end(), false); hole != used.end())
            throw TokenizerError(vocabName + ": no token has the id " + std::to_string(hole - used.begin()));
    };
    if (vocab.size() + added.size() < used.size()) {
        for (const auto& e : vocab) used[e.second] = true;
        for (const auto& e : added) used[e.second] = true;
        refuseHoles();
    }
    t.tokens_.resize(used.size());
    int firstSpecial = maxId + 1;
    const auto place = [&](std::string token, int id, const std::string& file, bool isAdded) {
        const auto [it, fresh] = t.ids_.emplace(token, id);
        if (!fresh && it->second != id)
            throw TokenizerError(file + ": " + shown(token) + " has the id " + std::to_string(id) +
                                 " and also " + std::to_string(it->second));
        if (!fresh) return;  // an added token that the vocabulary already has
        if (used[id])
            throw TokenizerError(file + ": the id " + std::to_string(id) + " is given to " + shown(token) +
                                 " and to " + shown(t.tokens_[id]));
        used[id] = true;
        if (isAdded || specialLooking(token)) firstSpecial = std::min(firstSpecial, id);
        t.tokens_[id] = std::move(token);
    };
    for (auto& e : vocab) place(std::move(e.first), e.second, vocabName, false);
    for (auto& e : added) place(std::move(e.first), e.second, addedName, true);
    refuseHoles();
    t.firstSpecial_ = firstSpecial;

    t.bytes_.resize(t.tokens_.size());
    for (int id = 0; id < firstSpecial; ++id) {
        auto bytes = tokenBytes(t.tokens_[id]);
        if (!bytes)
            throw TokenizerError(vocabName + ": " + shown(t.tokens_[id]) + " (id " + std::to_string(id) +
                                 ") is not a byte-level token");
        t.bytes_[id] = std::move(*bytes);
    }
    for (unsigned b = 0; b < 256; ++b) {
        std::string symbol;
        appendUtf8(symbol, alphabet().symbol[b]);
        const auto it = t.ids_.find(symbol);
        if (it == t.ids_.end() || it->second >= firstSpecial)
            throw TokenizerError(vocabName + ": no token for the byte " + std::to_string(b));
        t.byteIds_[b] = it->second;
    }

    // merges.txt: an optional "#version" line, then "left right" per line,
    // best first.
    std::size_t pos = 0;
    int lineNo = 0;
    int rank = 0;
    bool blankSeen = false;
    const auto textId = [&](std::string_view s) -> std::optional<int> {
        const auto it = t.ids_.find(std::string(s));
        if (it == t.ids_.end() || it->second >= firstSpecial) return std::nullopt;
        return it->second;
    };
    while (pos < mergesTxt.size()) {
        std::size_t eol = mergesTxt.find('\n', pos);
        if (eol == std::string_view::npos) eol = mergesTxt.size();
        std::string_view line = mergesTxt.substr(pos, eol - pos);
        pos = eol + 1;
        ++lineNo;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (lineNo == 1 && line.substr(0, 8) == "#version") continue;
        const auto where = [&] { return mergesName + " line " + std::to_string(lineNo) + ": "; };
        if (line.empty()) {
            blankSeen = true;
            continue;
        }
        if (blankSeen) throw TokenizerError(where() + "a merge after a blank line");
        const std::size_t space = line.find(' ');
        if (space == std::string_view::npos || space == 0 || space + 1 == line.size() ||
            line.find(' ', space + 1) != std::string_view::npos)
            throw TokenizerError(where() + "not two tokens separated by a space");
        const std::string_view left = line.substr(0, space), right = line.substr(space + 1);
        const auto l = textId(left), r = textId(right);
        const auto m = textId(std::string(left) + std::string(right));
        if (!l || !r || !m)
            throw TokenizerError(where() + shown(line) + " names a token that " + vocabName + " lacks");
        const std::uint64_t key = (static_cast<std::uint64_t>(*l) << 32) | static_cast<std::uint32_t>(*r);
        if (!t.merges_.emplace(key, Merge{rank++, *m}).second)
            throw TokenizerError(where() + shown(line) + " appears twice");
    }
    return t;
}

// ---- Decoding ----

std::string Tokenizer::decode(std::span<const int> ids) const {
    std::string raw;
    for (int id : ids)
        if (id >= 0 && id < firstSpecial_) raw += bytes_[id];
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size();) {
        const Utf8Step st = utf8Step(raw, i);
        if (st.valid) {
            out.append(raw, i, st.len);
        } else if (st.truncated) {
            break;  // the rest of this character is still to come
        } else {
            out += "\xEF\xBF\xBD";
        }
        i += st.len;
    }
    return out;
}

// ---- Encoding ----

std::vector<int> Tokenizer::encode(std::string_view text) const {
    std::vector<int> out;
    splitPieces(text, [&](std::string_view piece) { bpe(piece, out); });
    return out;
}

// Merges the piece's byte tokens, best-ranked pair first and, among equal
// ranks, leftmost first, until no pair of neighbours has a merge. A heap of
// candidate pairs keeps a long piece from costing a scan per merge.
void Tokenizer::bpe(std::string_view piece, std::vector<int>& out) const {
    const std::size_t n = piece.size();
    if (n == 0) return;
    std::vector<int> id(n), prev(n), next(n);
    for (std::size_t i = 0; i < n; ++i) {
        id[i] = byteIds_[static_cast<unsigned char>(piece[i])];
        prev[i] = static_cast<int>(i) - 1;
        next[i] = i + 1 < n ? static_cast<int>(i) + 1 : -1;
    }
    if (n == 1) {
        out.push_back(id[0]);
        return;
    }
    struct Candidate {
        int rank, left, leftId, rightId;
        bool operator>(const Candidate& o) const { return rank != o.rank ? rank > o.rank : left > o.left; }
    };
    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> heap;
    const auto consider = [&](int left) {
        if (left < 0 || next[left] < 0) return;
        const int right = next[left];
        const auto it = merges_.find((static_cast<std::uint64_t>(id[left]) << 32) |
                                     static_cast<std::uint32_t>(id[right]));
        if (it != merges_.end()) heap.push({it->second.rank, left, id[left], id[right]});
    };
    for (int i = 0; i + 1 < static_cast<int>(n); ++i) consider(i);
    std::vector<bool> gone(n);
    while (!heap.empty()) {
        const Candidate c = heap.top();
        heap.pop();
        // Stale when either symbol changed since the pair was seen.
        if (gone[c.left] || id[c.left] != c.leftId || next[c.left] < 0 || id[next[c.left]] != c.rightId)
            continue;
        const int right = next[c.left];
        const auto it = merges_.find((static_cast<std::uint64_t>(c.leftId) << 32) |
                                     static_cast<std::uint32_t>(c.rightId));
        id[c.left] = it->second.id;
        gone[right] = true;
        next[c.left] = next[right];
        if (next[right] >= 0) prev[next[right]] = c.left;
        consider(prev[c.left]);
        consider(c.left);
    }
    for (int i = 0; i >= 0; i = next[i]) out.push_back(id[i]);
}

// ---- Lookup ----

std::optional<int> Tokenizer::tokenId(std::string_view token) const {
    const auto it = ids_.find(std::string(token));
    if (it == ids_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> Tokenizer::tokenText(int id) const {
    if (id < 0 || id >= vocabSize()) return std::nullopt;
    return tokens_[id];
}

int Tokenizer::vocabSize() const { return static_cast<int>(tokens_.size()); }

}  // namespace platform::whisper
