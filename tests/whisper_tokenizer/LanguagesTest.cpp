// The model's languages and the locale identifiers that reach them.
#include "platform/speech/whisper/Languages.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "ModelFiles.h"
#include "platform/speech/whisper/Tokenizer.h"

namespace {

using namespace platform::whisper;

// The vocabulary's language tokens are the ones generation_config.json
// lists, and the static table names each of them.
TEST(WhisperLanguages, TheModelsLanguagesAreItsVocabularys) {
    const auto tok = Tokenizer::load(whisper_test::modelDir());
    const auto langs = modelLanguages(whisper_test::modelDir(), tok);
    const auto config =
        nlohmann::json::parse(whisper_test::readText(whisper_test::modelDir() / "generation_config.json"));
    const auto& langToId = config.at("lang_to_id");
    ASSERT_EQ(langs.size(), 99u);
    ASSERT_EQ(langs.size(), langToId.size());
    for (std::size_t i = 0; i < langs.size(); ++i) {
        const auto& l = langs[i];
        EXPECT_EQ(langToId.value("<|" + l.code + "|>", -1), l.tokenId) << l.code;
        EXPECT_EQ(knownLanguages()[i].code, l.code);
        EXPECT_NE(l.name, l.code);
    }
    EXPECT_EQ(langs.front().code, "en");
    EXPECT_EQ(langs.back().code, "su");
    EXPECT_EQ(languageName("de"), "German");
    EXPECT_EQ(languageName("xx"), std::nullopt);
    // Without generation_config.json, the vocabulary alone says the same.
    const auto fromVocabulary = vocabularyLanguages(tok);
    ASSERT_EQ(fromVocabulary.size(), langs.size());
    for (std::size_t i = 0; i < langs.size(); ++i) EXPECT_EQ(fromVocabulary[i].tokenId, langs[i].tokenId);
}

// An English-only model has the language tokens too, one lower, yet
// transcribes English alone.
TEST(WhisperLanguages, AnEnglishOnlyModelHasEnglishAlone) {
    const auto dir = whisper_test::englishModelDir();
    const auto tok = Tokenizer::load(dir);
    EXPECT_EQ(tok.vocabSize(), 51864);
    EXPECT_EQ(tok.firstSpecialId(), 50256);
    EXPECT_EQ(tok.tokenId("<|endoftext|>"), 50256);
    EXPECT_EQ(tok.tokenId("<|notimestamps|>"), 50362);
    EXPECT_EQ(vocabularyLanguages(tok).size(), 99u);
    const auto langs = modelLanguages(dir, tok);
    ASSERT_EQ(langs.size(), 1u);
    EXPECT_EQ(langs[0].code, "en");
    EXPECT_EQ(matchLocale("en_GB", langs)->locale, "en_GB");
    EXPECT_EQ(matchLocale("de_DE", langs), std::nullopt);
}

// A generation_config.json that is damaged or disagrees with the
// vocabulary is refused, never half believed.
TEST(WhisperLanguages, DamagedGenerationConfig) {
    const auto tok = Tokenizer::load(whisper_test::modelDir());
    char tmpl[] = "/tmp/whisper-languages-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::filesystem::path dir = tmpl;
    const std::string cases[][2] = {
        {R"({"lang_to_id": {"<|en|>": 50260}})", "gives <|en|> the id 50260, the vocabulary 50259"},
        {R"({"lang_to_id": {"<|xx|>": 50259}})", "the vocabulary none"},
        {R"({"lang_to_id": {"<|en|>": "50259"}})", "the id of type string"},
        {R"({"lang_to_id": {"en": 50259}})", "not a language token"},
        {R"({"lang_to_id": [50259]})", "lang_to_id is not an object"},
        {R"({"lang_to_id": {"<|en|>": 50259)", "not a JSON object"},
        {"", "not a JSON object"},
    };
    for (const auto& [text, expect] : cases) {
        std::ofstream(dir / "generation_config.json", std::ios::trunc) << text;
        try {
            modelLanguages(dir, tok);
            ADD_FAILURE() << text << ": accepted";
        } catch (const TokenizerError& e) {
            EXPECT_NE(std::string(e.what()).find(expect), std::string::npos) << text << ": " << e.what();
        }
    }
    std::ofstream(dir / "generation_config.json", std::ios::trunc)
        << R"({"lang_to_id": {"<|fr|>": 50265, "<|en|>": 50259}})";
    const auto two = modelLanguages(dir, tok);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].code, "en");
    EXPECT_EQ(two[1].name, "French");
    std::filesystem::remove_all(dir);
}

TEST(WhisperLanguages, LocalesMapToTheModelsLanguage) {
    const auto langs = modelLanguages(whisper_test::modelDir(), Tokenizer::load(whisper_test::modelDir()));
    struct Case {
        const char* id;
        const char* language;  // nullptr: none
        const char* reported;
    } cases[] = {
        {"en_US", "en", "en_US"},
        {"en-GB", "en", "en_GB"},
        {"EN_us", "en", "en_US"},
        {"en-us", "en", "en_US"},
        {"fr_FR", "fr", "fr_FR"},
        {"fr-CA", "fr", "fr_CA"},
        {"de", "de", "de"},
        {"DE", "de", "de"},
        {"pt_BR", "pt", "pt_BR"},
        {"zh_CN", "zh", "zh_CN"},
        {"zh-Hans-CN", "zh", "zh_CN"},
        {"zh-Hant-TW", "zh", "zh_TW"},
        {"zh-Hans", "zh", "zh"},
        {"yue-HK", "zh", "yue_HK"},  // no Cantonese token in this model
        {"cmn-CN", "zh", "cmn_CN"},
        {"de_DE.UTF-8", "de", "de_DE"},
        {"ca_ES@valencia", "ca", "ca_ES"},
        {"ca-ES-valencia", "ca", "ca_ES"},
        {"en-US-u-ca-gregory", "en", "en_US"},
        {"es-419", "es", "es_419"},
        {"haw_US", "haw", "haw_US"},
        {"jv_ID", "jw", "jv_ID"},
        {"nb_NO", "no", "nb_NO"},
        {"nn-NO", "nn", "nn_NO"},
        {"fil_PH", "tl", "fil_PH"},
        {"iw_IL", "he", "he_IL"},
        {"in-ID", "id", "id_ID"},
        {"xx_YY", nullptr, nullptr},
        {"klingon", nullptr, nullptr},
        {"tlh", nullptr, nullptr},
        {"", nullptr, nullptr},
        {"C", nullptr, nullptr},
        {"POSIX", nullptr, nullptr},
        {"en_", nullptr, nullptr},
        {"_US", nullptr, nullptr},
        {"en__US", nullptr, nullptr},
        {"en_USA", nullptr, nullptr},
        {"e1_US", nullptr, nullptr},
        {"en US", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        const auto m = matchLocale(c.id, langs);
        if (!c.language) {
            EXPECT_EQ(m.has_value(), false) << c.id << " -> " << (m ? m->language : "");
            continue;
        }
        ASSERT_TRUE(m.has_value()) << c.id;
        EXPECT_EQ(m->language, c.language) << c.id;
        EXPECT_EQ(m->locale, c.reported) << c.id;
    }
}

TEST(WhisperLanguages, OnlyTheAvailableLanguagesMatch) {
    // The static table has Cantonese; an English-only model has no language.
    EXPECT_EQ(matchLocale("yue_HK")->language, "yue");
    const std::vector<Language> english = {{"en", "English", 50259}};
    EXPECT_EQ(matchLocale("fr_FR", english), std::nullopt);
    EXPECT_EQ(matchLocale("en_AU", english)->locale, "en_AU");
    EXPECT_EQ(matchLocale("en_AU", std::span<const Language>{}), std::nullopt);
}

}  // namespace
