// Damaged tokenizer files: each is refused with a TokenizerError that names
// the file and the fault, never a crash, a hang or a half-made tokenizer.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>

#include <nlohmann/json.hpp>

#include "ByteSymbol.h"
#include "ModelFiles.h"
#include "platform/speech/whisper/Tokenizer.h"

namespace {

using platform::whisper::Tokenizer;
using platform::whisper::TokenizerError;

using tokenizer_test::byteSymbol;

// A small sound tokenizer: the 256 bytes, two merges, the end of text in
// the vocabulary and two added tokens.
nlohmann::json smallVocab() {
    nlohmann::json v = nlohmann::json::object();
    for (unsigned b = 0; b < 256; ++b) v[byteSymbol(b)] = b;
    v["ab"] = 256;
    v[byteSymbol(' ') + "a"] = 257;
    v["<|endoftext|>"] = 258;
    return v;
}
const std::string kMerges = "#version: 0.2\na b\n" + byteSymbol(' ') + " a\n";
const std::string kAdded = R"({"<|startoftranscript|>": 259, "<|en|>": 260})";

TEST(TokenizerDamage, TheSmallTokenizerIsSound) {
    const auto t = Tokenizer::parse(smallVocab().dump(), kMerges, kAdded);
    EXPECT_EQ(t.encode("ab a"), (std::vector<int>{256, 257}));
    EXPECT_EQ(t.firstSpecialId(), 258);
    EXPECT_EQ(t.vocabSize(), 261);
    EXPECT_EQ(t.tokenId("<|en|>"), 260);
    // No header, Windows line ends and no final newline are all fine.
    EXPECT_NO_THROW(Tokenizer::parse(smallVocab().dump(), "a b\r\n" + byteSymbol(' ') + " a", kAdded));
}

TEST(TokenizerDamage, EachFaultIsRefusedWithItsReason) {
    const std::string vocab = smallVocab().dump();
    auto with = [](const char* key, nlohmann::json value) {
        auto v = smallVocab();
        v[key] = value;
        return v.dump();
    };
    auto renamed = [](const std::string& key, const std::string& to) {
        auto v = smallVocab();
        v[to] = v[key];
        v.erase(key);
        return v.dump();
    };
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    struct Case {
        const char* name;
        std::string vocab, merges, added, expect;
    } cases[] = {
        {"truncated vocab", vocab.substr(0, vocab.size() / 2), kMerges, kAdded, "vocab.json: invalid JSON"},
        {"empty vocab", "", kMerges, kAdded, "vocab.json: invalid JSON"},
        {"vocab with no tokens", "{}", kMerges, "{}", "vocab.json: no tokens"},
        {"vocab as an array", "[1, 2]", kMerges, kAdded, "an array"},
        {"deeply nested vocab", deep, kMerges, kAdded, "vocab.json: an array"},
        {"nested id", with("ab", {{"x", 1}}), kMerges, kAdded, "is an object"},
        {"id as a string", with("ab", "256"), kMerges, kAdded, "is a string"},
        {"fractional id", with("ab", 256.5), kMerges, kAdded, "not an integer"},
        {"boolean id", with("ab", true), kMerges, kAdded, "a boolean"},
        {"null id", with("ab", nullptr), kMerges, kAdded, "is null"},
        {"negative id", with("ab", -1), kMerges, kAdded, "out of range"},
        {"huge id", with("ab", 1ull << 40), kMerges, kAdded, "out of range"},
        {"largest id", with("ab", 18446744073709551615ull), kMerges, kAdded, "out of range"},
        {"id past the others", with("ab", 2000000), kMerges, kAdded, "no token has the id 256"},
        {"repeated key", R"({"a": 1, "a": 2})", kMerges, kAdded, "\"a\" appears twice"},
        {"two tokens for one id", with("zz", 256), kMerges, kAdded, "the id 256 is given to"},
        {"a byte missing", with(byteSymbol('q').c_str(), 261), kMerges, kAdded, "no token has the id 113"},
        {"a byte's token renamed", renamed(byteSymbol('q'), "zz"), kMerges, kAdded,
         "no token for the byte 113"},
        {"key not UTF-8", "{\"\xFF\": 0}", kMerges, kAdded, "vocab.json: invalid JSON"},
        {"merge of one token", vocab, "#version: 0.2\nab\n", kAdded, "merges.txt line 2: not two tokens"},
        {"merge of three tokens", vocab, "a b c\n", kAdded, "merges.txt line 1: not two tokens"},
        {"merge with a double space", vocab, "a  b\n", kAdded, "line 1: not two tokens"},
        {"merge of an unknown token", vocab, "a zq\n", kAdded, "line 1: \"a zq\" names a token"},
        {"merge into an unknown token", vocab, "b a\n", kAdded, "line 1: \"b a\" names a token"},
        {"merge of a special token", vocab, "<|endoftext|> a\n", kAdded, "names a token"},
        {"repeated merge", vocab, kMerges + "a b\n", kAdded, "line 4: \"a b\" appears twice"},
        {"merge after a blank line", vocab, "a b\n\n" + byteSymbol(' ') + " a\n", kAdded,
         "line 3: a merge after"},
        {"binary merges", vocab, std::string("\0\xFF\n", 3), kAdded, "merges.txt line 1"},
        {"a merge line of 100 kB", vocab, "a " + std::string(100000, 'b') + "\n", kAdded,
         "bbbbbbbb\xE2\x80\xA6\""},
        {"added id as a string", vocab, kMerges, R"({"<|en|>": "260"})",
         "added_tokens.json: a token id is a string"},
        {"added id taken", vocab, kMerges, R"({"<|en|>": 5})", "added_tokens.json: the id 5 is given to"},
        {"added token renumbered", vocab, kMerges, R"({"<|endoftext|>": 259, "<|en|>": 260})",
         "has the id 259 and also 258"},
        {"added tokens truncated", vocab, kMerges, R"({"<|en|>": 26)", "added_tokens.json: invalid JSON"},
        {"added tokens not an object", vocab, kMerges, "260", "added_tokens.json: not a JSON object"},
    };
    for (const auto& c : cases) {
        try {
            Tokenizer::parse(c.vocab, c.merges, c.added, "dir");
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const TokenizerError& e) {
            EXPECT_NE(std::string(e.what()).find(c.expect), std::string::npos) << c.name << ": " << e.what();
            EXPECT_EQ(std::string(e.what()).rfind("dir/", 0), 0u) << c.name << ": " << e.what();
            EXPECT_LT(std::string(e.what()).size(), 400u) << c.name << ": " << e.what();
        }
    }
}

// A text token must spell bytes: a character outside the byte alphabet
// means the file is of another kind of tokenizer.
TEST(TokenizerDamage, TokensOutsideTheByteAlphabet) {
    auto v = smallVocab();
    v.erase("ab");
    v["a\xE2\x82\xAC"] = 256;  // a euro sign
    EXPECT_THROW(
        try { Tokenizer::parse(v.dump(), "#version: 0.2\n", kAdded); } catch (const TokenizerError& e) {
            EXPECT_NE(std::string(e.what()).find("is not a byte-level token"), std::string::npos) << e.what();
            throw;
        },
        TokenizerError);
}

// The real files, damaged on disk as a broken download leaves them.
class DamagedModelDir : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/whisper-tokenizer-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        for (const char* f : {"vocab.json", "merges.txt", "added_tokens.json"})
            files_[f] = whisper_test::readText(whisper_test::modelDir() / f);
        for (const auto& [name, text] : files_) write(name, text);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    void write(const std::string& name, const std::string& text) {
        std::ofstream(dir_ / name, std::ios::binary | std::ios::trunc) << text;
    }
    std::string loadError() {
        try {
            Tokenizer::load(dir_);
        } catch (const TokenizerError& e) {
            return e.what();
        }
        return "";
    }
    std::filesystem::path dir_;
    std::map<std::string, std::string> files_;
};

TEST_F(DamagedModelDir, TruncatedFiles) {
    for (const char* name : {"vocab.json", "added_tokens.json"}) {
        const std::string whole = files_[name];
        for (std::size_t cut : {std::size_t{0}, std::size_t{1}, whole.size() / 2, whole.size() - 2}) {
            write(name, whole.substr(0, cut));
            EXPECT_NE(loadError().find(name), std::string::npos) << name << " cut at " << cut;
        }
        write(name, whole);
    }
    // merges.txt cut anywhere: refused for the cut line, or, cut at a line's
    // end, a shorter list that is still sound.
    const std::string merges = files_["merges.txt"];
    for (std::size_t cut : {std::size_t{5}, std::size_t{1003}, merges.size() / 3, merges.size() - 3}) {
        write("merges.txt", merges.substr(0, cut));
        const std::string error = loadError();
        EXPECT_TRUE(error.empty() || error.find("merges.txt line") != std::string::npos) << error;
    }
}

TEST_F(DamagedModelDir, MissingFiles) {
    std::filesystem::remove(dir_ / "added_tokens.json");
    // Without the added tokens only the vocabulary's own remain.
    const auto t = Tokenizer::load(dir_);
    EXPECT_EQ(t.tokenId("<|en|>"), std::nullopt);
    EXPECT_EQ(t.firstSpecialId(), 50257);
    EXPECT_EQ(t.decode(t.encode(" still text")), " still text");

    std::filesystem::remove(dir_ / "merges.txt");
    EXPECT_NE(loadError().find("merges.txt: missing"), std::string::npos) << loadError();
    std::filesystem::create_symlink("../nowhere", dir_ / "merges.txt");  // as a cache's dangling link
    EXPECT_NE(loadError().find("merges.txt: missing"), std::string::npos) << loadError();
    std::filesystem::remove(dir_ / "vocab.json");
    std::filesystem::create_directory(dir_ / "vocab.json");
    EXPECT_NE(loadError().find("vocab.json: not a file"), std::string::npos) << loadError();
    EXPECT_THROW(Tokenizer::load(dir_ / "absent"), TokenizerError);
}

TEST_F(DamagedModelDir, BadLinesInMerges) {
    std::string merges = files_["merges.txt"];
    std::size_t at = 0;
    for (int line = 1; line < 100; ++line) at = merges.find('\n', at) + 1;
    write("merges.txt", merges.substr(0, at) + "onlyone\n" + merges.substr(at));
    EXPECT_NE(loadError().find("merges.txt line 100: not two tokens"), std::string::npos) << loadError();
    write("merges.txt", merges + merges.substr(merges.find('\n') + 1, 40));
    EXPECT_NE(loadError().find("appears twice"), std::string::npos) << loadError();
}

TEST_F(DamagedModelDir, WrongTypesInAddedTokens) {
    write("added_tokens.json", R"({"<|startoftranscript|>": 50258, "<|en|>": [50259]})");
    EXPECT_NE(loadError().find("added_tokens.json: a token id is an array"), std::string::npos)
        << loadError();
    write("added_tokens.json", R"({"<|startoftranscript|>": 50258, "<|en|>": 1e9})");
    EXPECT_NE(loadError().find("not an integer"), std::string::npos) << loadError();
    write("added_tokens.json", R"({"<|startoftranscript|>": 2097151})");
    EXPECT_NE(loadError().find("no token has the id 50258"), std::string::npos) << loadError();
}

}  // namespace
