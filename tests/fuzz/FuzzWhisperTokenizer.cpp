// The Whisper tokenizer's file parser on arbitrary bytes, and the locale
// matcher on arbitrary identifiers. The first byte chooses what the rest
// is (its value modulo 5):
//   0 vocab.json, 1 merges.txt, 2 added_tokens.json, each beside the other
//     two files of a small sound tokenizer;
//   3 all three files, separated by NUL bytes;
//   4 a locale identifier.
// A file is refused with a TokenizerError, or gives a tokenizer whose
// encoding decodes back to its text.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "platform/speech/whisper/Languages.h"
#include "platform/speech/whisper/Tokenizer.h"
#include "tests/whisper_tokenizer/ByteSymbol.h"

namespace {

using platform::whisper::Tokenizer;
using platform::whisper::TokenizerError;

using tokenizer_test::byteSymbol;

std::string jsonString(const std::string& s) {
    return "\"" + (s == "\"" ? "\\\"" : s == "\\" ? "\\\\" : s) + "\"";
}

const std::string& smallVocab() {
    static const std::string v = [] {
        std::string out = "{";
        for (unsigned b = 0; b < 256; ++b) {
            std::string sym = byteSymbol(b);
            out += jsonString(sym) + ":" + std::to_string(b) + ",";
        }
        const std::string space = byteSymbol(' ');
        out += R"("ab":256,)" + jsonString(space + "a") + ":257," + jsonString(space + "ab") +
               R"(:258,"in":259,"ing":260,"<|endoftext|>":261})";
        return out;
    }();
    return v;
}
const std::string kMerges =
    "#version: 0.2\na b\n" + byteSymbol(' ') + " a\n" + byteSymbol(' ') + "a b\ni n\nin g\n";
const std::string kAdded = R"({"<|startoftranscript|>":262,"<|en|>":263})";

void checkTokenizer(const Tokenizer& t, fuzz::Input rest) {
    FUZZ_CHECK(t.vocabSize() > 0);
    FUZZ_CHECK(t.firstSpecialId() >= 256 && t.firstSpecialId() <= t.vocabSize());
    // Ids and token strings are one to one.
    for (int id = 0; id < t.vocabSize(); ++id) {
        const auto text = t.tokenText(id);
        FUZZ_CHECK(text && t.tokenId(*text) == id);
    }
    for (const std::string& text :
         {std::string("a bing abab ing"), std::string(rest.data(), rest.data() + rest.size())}) {
        const auto ids = t.encode(text);
        for (int id : ids) FUZZ_CHECK(id >= 0 && id < t.firstSpecialId());
        const std::string back = t.decode(ids);
        FUZZ_CHECK(fuzz::isUtf8(back));
        if (fuzz::isUtf8(text)) FUZZ_CHECK(back == text);
    }
    // Any ids at all decode to UTF-8.
    std::vector<int> ids;
    while (rest.size() >= 2) ids.push_back(rest.value<std::uint16_t>() % (t.vocabSize() + 2) - 1);
    FUZZ_CHECK(fuzz::isUtf8(t.decode(ids)));
}

void fuzzLocale(const std::string& id) {
    const auto m = platform::whisper::matchLocale(id);
    if (!m) return;
    FUZZ_CHECK(platform::whisper::languageName(m->language).has_value());
    // "ll", "lll", "ll_RR" or "ll_999".
    const auto& l = m->locale;
    const std::size_t sep = l.find('_');
    const std::string lang = l.substr(0, sep);
    FUZZ_CHECK(lang.size() >= 2 && lang.size() <= 3);
    for (char c : lang) FUZZ_CHECK(c >= 'a' && c <= 'z');
    if (sep != std::string::npos) {
        const std::string region = l.substr(sep + 1);
        bool upper = region.size() == 2, digits = region.size() == 3;
        for (char c : region) {
            upper = upper && c >= 'A' && c <= 'Z';
            digits = digits && c >= '0' && c <= '9';
        }
        FUZZ_CHECK(upper || digits);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const int mode = in.byte() % 5;
    std::string vocab = smallVocab(), merges = kMerges, added = kAdded;
    const std::string all(in.data(), in.data() + in.size());
    switch (mode) {
    case 0:
        vocab = all;
        merges = "#version: 0.2\n";
        break;
    case 1: merges = all; break;
    case 2: added = all; break;
    case 3:
        vocab = in.text();
        merges = in.text();
        added = in.text();
        break;
    default: fuzzLocale(all); return 0;
    }
    try {
        const Tokenizer t = Tokenizer::parse(vocab, merges, added, "fuzz");
        checkTokenizer(t, fuzz::Input(data, size));
    } catch (const TokenizerError& e) {
        // A message names the file and quotes little of it, as UTF-8.
        const std::string message = e.what();
        FUZZ_CHECK(message.rfind("fuzz/", 0) == 0);
        FUZZ_CHECK(fuzz::isUtf8(message));
        FUZZ_CHECK(message.size() < 1000);
    }
    return 0;
}
