// The model's languages and the locale identifiers that reach them.
#include "platform/speech/whisper/Languages.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ModelFiles.h"
#include "platform/speech/whisper/Tokenizer.h"

namespace {

using namespace platform::whisper;

// The vocabulary's language tokens are the ones generation_config.json
// lists, and the static table names each of them.
TEST(WhisperLanguages, TheModelsLanguagesAreItsVocabularys) {
    const auto tok = Tokenizer::load(whisper_test::modelDir());
    const auto langs = modelLanguages(tok);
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
}

TEST(WhisperLanguages, LocalesMapToTheModelsLanguage) {
    const auto langs = modelLanguages(Tokenizer::load(whisper_test::modelDir()));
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
