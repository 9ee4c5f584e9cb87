// The tokenizer on the real models' files, against the reference fixtures
// that tools/whisper-reference/tokenizer_fixture.py made with the hub's own
// tokenizer at the same commits.
#include "platform/speech/whisper/Tokenizer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "ModelFiles.h"

namespace {

using platform::whisper::Tokenizer;

struct Model {
    const char* name;
    std::filesystem::path dir;
    const char* fixture;
    const char* repo;
    const char* commit;
};

class TokenizerTest : public ::testing::TestWithParam<Model> {
protected:
    void SetUp() override {
        tokenizer_.emplace(Tokenizer::load(GetParam().dir));
        fixture_ = nlohmann::json::parse(whisper_test::readText(GetParam().fixture));
    }
    const Tokenizer& tok() const { return *tokenizer_; }
    const nlohmann::json& fixture() const { return fixture_; }

private:
    std::optional<Tokenizer> tokenizer_;
    nlohmann::json fixture_;
};

// A multilingual vocabulary and the English-only one: their text tokens
// differ, their rules do not.
INSTANTIATE_TEST_SUITE_P(Models, TokenizerTest,
                         ::testing::Values(Model{"multilingual", whisper_test::modelDir(), FIXTURE_JSON,
                                                 MODEL_REPO, MODEL_COMMIT},
                                           Model{"english", whisper_test::englishModelDir(), EN_FIXTURE_JSON,
                                                 EN_MODEL_REPO, EN_MODEL_COMMIT}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(TokenizerTest, FixtureIsOfTheModelUnderTest) {
    EXPECT_EQ(fixture()["model"], GetParam().repo);
    EXPECT_EQ(fixture()["revision"], GetParam().commit);
}

TEST_P(TokenizerTest, EncodesAsTheReference) {
    for (const auto& c : fixture()["encode"]) {
        const std::string text = c["text"];
        EXPECT_EQ(tok().encode(text), c["ids"].get<std::vector<int>>()) << "text: " << text;
    }
}

// Whole texts, lists cut inside a character at either end, and lists with
// special tokens: the reference's text, less an incomplete last character.
TEST_P(TokenizerTest, DecodesAsTheReference) {
    for (const auto& c : fixture()["decode"]) {
        const auto ids = c["ids"].get<std::vector<int>>();
        EXPECT_EQ(tok().decode(ids), c["partial"].get<std::string>())
            << c["kind"] << " " << c["ids"].dump() << " reference: " << c["text"].get<std::string>();
    }
}

TEST_P(TokenizerTest, FindsTokensAsTheReference) {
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
TEST_P(TokenizerTest, PartialTextsOnlyGrow) {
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

TEST_P(TokenizerTest, RoundTripsText) {
    const std::string cases[] = {
        std::string(20000, 'a'),  // one long piece
        "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD" + std::string(300, '!'),
        "tab\tnew\nline  two  spaces   ",
        "\xE2\x80\x8B zero width \xEF\xBB\xBF and \xE2\x80\xAF narrow",
    };
    for (const auto& text : cases) EXPECT_EQ(tok().decode(tok().encode(text)), text);
}

// A special token's string in a prompt is text, never a control token.
TEST_P(TokenizerTest, SpecialTokenStringsInTextStayText) {
    for (const std::string text : {"<|en|>", "<|endoftext|> <|notimestamps|><|0.00|>"}) {
        const auto ids = tok().encode(text);
        for (int id : ids) EXPECT_LT(id, tok().firstSpecialId()) << text;
        EXPECT_EQ(tok().decode(ids), text);
    }
}

TEST_P(TokenizerTest, DecodeIgnoresIdsOutsideTheText) {
    const auto hello = tok().encode(" hello");
    std::vector<int> ids = {-5, hello[0], 1 << 30, *tok().tokenId("<|0.00|>"), tok().vocabSize()};
    EXPECT_EQ(tok().decode(ids), " hello");
}

// Bytes that are not UTF-8 survive encoding; decoding marks each maximal
// bad sequence once.
TEST_P(TokenizerTest, BytesThatAreNotUtf8) {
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
