// The tokenizer on the real model's files, against the reference fixture
// that tools/whisper-reference/tokenizer_fixture.py made with the hub's own
// tokenizer at the same commit.
#include "platform/speech/whisper/Tokenizer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ModelFiles.h"

namespace {

using platform::whisper::Tokenizer;

class TokenizerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tokenizer_ = new Tokenizer(Tokenizer::load(whisper_test::modelDir()));
        fixture_ = new nlohmann::json(nlohmann::json::parse(whisper_test::readText(FIXTURE_JSON)));
    }
    static void TearDownTestSuite() {
        delete tokenizer_;
        delete fixture_;
    }
    static const Tokenizer& tok() { return *tokenizer_; }
    static const nlohmann::json& fixture() { return *fixture_; }

private:
    static inline Tokenizer* tokenizer_ = nullptr;
    static inline nlohmann::json* fixture_ = nullptr;
};

TEST_F(TokenizerTest, FixtureIsOfTheModelUnderTest) {
    EXPECT_EQ(fixture()["model"], MODEL_REPO);
    EXPECT_EQ(fixture()["revision"], MODEL_COMMIT);
}

TEST_F(TokenizerTest, EncodesAsTheReference) {
    for (const auto& c : fixture()["encode"]) {
        const std::string text = c["text"];
        EXPECT_EQ(tok().encode(text), c["ids"].get<std::vector<int>>()) << "text: " << text;
    }
}

// Whole texts, lists cut inside a character at either end, and lists with
// special tokens: the reference's text, less an incomplete last character.
TEST_F(TokenizerTest, DecodesAsTheReference) {
    for (const auto& c : fixture()["decode"]) {
        const auto ids = c["ids"].get<std::vector<int>>();
        EXPECT_EQ(tok().decode(ids), c["partial"].get<std::string>())
            << c["kind"] << " " << c["ids"].dump() << " reference: " << c["text"].get<std::string>();
    }
}

TEST_F(TokenizerTest, FindsTokensAsTheReference) {
    EXPECT_EQ(tok().vocabSize(), fixture()["vocab_size"].get<int>());
    for (const auto& [token, id] : fixture()["tokens"].items()) {
        if (id.is_null()) {
            EXPECT_EQ(tok().tokenId(token), std::nullopt) << token;
        } else {
            EXPECT_EQ(tok().tokenId(token), id.get<int>()) << token;
            EXPECT_EQ(tok().tokenText(id.get<int>()), token);
        }
    }
    EXPECT_EQ(tok().firstSpecialId(), *tok().tokenId("<|endoftext|>"));
    EXPECT_EQ(tok().tokenText(-1), std::nullopt);
    EXPECT_EQ(tok().tokenText(tok().vocabSize()), std::nullopt);
}

// The text of a growing list of ids only grows, and never shows a
// replacement character for a character still being spelt out.
TEST_F(TokenizerTest, PartialTextsOnlyGrow) {
    for (const auto& c : fixture()["encode"]) {
        const auto ids = c["ids"].get<std::vector<int>>();
        std::string before;
        for (std::size_t k = 1; k <= ids.size(); ++k) {
            const std::string now = tok().decode(std::span(ids).first(k));
            EXPECT_EQ(now.compare(0, before.size(), before), 0) << c["text"] << " at " << k;
            EXPECT_EQ(now.find("\xEF\xBF\xBD"), std::string::npos) << c["text"] << " at " << k;
            before = now;
        }
        EXPECT_EQ(before, c["text"].get<std::string>());
    }
}

TEST_F(TokenizerTest, RoundTripsText) {
    const std::string cases[] = {
        std::string(20000, 'a'),  // one long piece
        "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD" + std::string(300, '!'),
        "tab\tnew\nline  two  spaces   ",
        "\xE2\x80\x8B zero width \xEF\xBB\xBF and \xE2\x80\xAF narrow",
    };
    for (const auto& text : cases) EXPECT_EQ(tok().decode(tok().encode(text)), text);
}

// A special token's string in a prompt is text, never a control token.
TEST_F(TokenizerTest, SpecialTokenStringsInTextStayText) {
    for (const std::string text : {"<|en|>", "<|endoftext|> <|notimestamps|><|0.00|>"}) {
        const auto ids = tok().encode(text);
        for (int id : ids) EXPECT_LT(id, tok().firstSpecialId()) << text;
        EXPECT_EQ(tok().decode(ids), text);
    }
}

TEST_F(TokenizerTest, DecodeIgnoresIdsOutsideTheText) {
    const auto hello = tok().encode(" hello");
    std::vector<int> ids = {-5, hello[0], 1 << 30, *tok().tokenId("<|0.00|>"), tok().vocabSize()};
    EXPECT_EQ(tok().decode(ids), " hello");
}

// Bytes that are not UTF-8 survive encoding; decoding marks each maximal
// bad sequence once.
TEST_F(TokenizerTest, BytesThatAreNotUtf8) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate: three bad bytes
        {"\xE2\x82 x", "\xEF\xBF\xBD x"},                          // a cut character inside
        {"x \xE2\x82", "x "},                                      // at the end: still to come
    };
    for (const auto& c : cases) EXPECT_EQ(tok().decode(tok().encode(c.in)), c.out);
}

}  // namespace
