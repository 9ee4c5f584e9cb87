// The speech layer on its own: locale matching, media times, the model
// inventory's answer when files are missing, and hotword contexts applied to
// the real decoder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/speech/Speech.h"
#include "platform/speech/SpeechLocales.h"
#include "platform/speech/SpeechModels.h"

using namespace platform;

TEST(SpeechLocales, EquivalentLocales) {
    const std::vector<std::string> supported{"en_US"};
    struct Case {
        const char* requested;
        const char* expected;  // nullptr: none
    } cases[] = {
        {"en_US", "en_US"}, {"en-US", "en_US"}, {"EN_us", "en_US"}, {"en", "en_US"},
        {"en_GB", nullptr}, {"fr_FR", nullptr}, {"fr", nullptr},   {"", nullptr},
        {"e", nullptr},     {"en_", nullptr},   {"en_US_x", nullptr}, {"../en_US", nullptr},
    };
    for (const auto& c : cases) {
        auto got = speech_detail::equivalentLocale(c.requested, supported);
        if (c.expected)
            EXPECT_EQ(got, std::optional<std::string>(c.expected)) << c.requested;
        else
            EXPECT_EQ(got, std::nullopt) << c.requested;
    }
}

TEST(SpeechLocales, RealInventoryAnswers) {
    EXPECT_EQ(SpeechTranscriber::supportedLocale(Locale("en-us")).get()->identifier, "en_US");
    EXPECT_FALSE(SpeechTranscriber::supportedLocale(Locale("fr_FR")).get().has_value());
}

TEST(CMTime, NumericTestAndEnd) {
    EXPECT_TRUE(CMTime::make(2001, 1000).isNumeric());
    EXPECT_DOUBLE_EQ(CMTime::make(2001, 1000).seconds(), 2.001);
    EXPECT_FALSE(CMTime::invalid().isNumeric());
    EXPECT_FALSE(CMTime::indefinite().isNumeric());
    EXPECT_FALSE(CMTime::positiveInfinity().isNumeric());
    EXPECT_FALSE((CMTime{5, 0, kCMTimeFlags_Valid}).isNumeric());  // no time scale
    EXPECT_TRUE((CMTime{5, 10, kCMTimeFlags_Valid | kCMTimeFlags_HasBeenRounded}).isNumeric());

    const CMTimeRange r{CMTime::make(20015, 10000), CMTime::make(5, 10)};
    EXPECT_DOUBLE_EQ(r.end().seconds(), 2.5015);
    EXPECT_EQ(r.end().timescale, 10000);
    EXPECT_FALSE((CMTimeRange{CMTime::make(1, 1), CMTime::indefinite()}).end().isNumeric());
    EXPECT_FALSE(CMTimeRange::invalid().end().isNumeric());
}

TEST(AttributedString, RunsJoinWithoutSeparators) {
    AttributedString s({{"hel"}, {"lo "}, {"world"}});
    EXPECT_EQ(s.characters(), "hello world");
    EXPECT_EQ(AttributedString().characters(), "");
}

TEST(ResultSequence, DeliversThenFails) {
    SpeechTranscriber::ResultSequence seq;
    seq.yield({AttributedString("a"), false, {}});
    seq.finish(speech_detail::makeError(7, "broken"));
    seq.yield({AttributedString("late"), true, {}});  // after the end: dropped
    EXPECT_EQ(seq.next()->text.characters(), "a");
    try {
        seq.next();
        FAIL() << "expected the failure";
    } catch (const NSErrorException& e) {
        EXPECT_EQ(e.error().code, 7);
        EXPECT_EQ(e.error().description(), "broken");
    }
}

class MissingModel : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = std::filesystem::temp_directory_path() /
                ("speech-models-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                 std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        std::filesystem::create_directories(root_ / "en-us" / "en-us");
        std::ofstream(root_ / "en-us" / "cmudict-en-us.dict") << "go G OW\n";
        speech_models::setModelRootForTesting(root_);
    }
    void TearDown() override {
        speech_models::setModelRootForTesting("/usr/share/pocketsphinx/model");
        std::filesystem::remove_all(root_);
    }
    std::filesystem::path root_;
};

TEST_F(MissingModel, InstallationRequestNamesThePackage) {
    // The locale is still known: only its files are missing.
    auto locale = SpeechTranscriber::supportedLocale(Locale("en_US")).get();
    ASSERT_TRUE(locale);
    auto module = std::make_shared<SpeechTranscriber>(*locale, OptionSet<SpeechTranscriber::TranscriptionOption>{},
                                                      OptionSet<SpeechTranscriber::ReportingOption>{},
                                                      OptionSet<SpeechTranscriber::ResultAttributeOption>{});
    auto request = AssetInventory::assetInstallationRequest({module}).get();
    ASSERT_TRUE(request);
    try {
        request->downloadAndInstall().get();
        FAIL() << "nothing can be installed at run time";
    } catch (const NSErrorException& e) {
        EXPECT_NE(e.error().description().find("apt-get install pocketsphinx-en-us"), std::string::npos)
            << e.error().description();
        EXPECT_NE(e.error().description().find("en_US"), std::string::npos);
    }
    // Starting anyway fails the same way instead of crashing in the decoder.
    SpeechAnalyzer analyzer({module});
    AnalyzerInputStream input;
    EXPECT_THROW(analyzer.start(input).get(), NSErrorException);
}

TEST(SpeechModels, InstalledModelNeedsNoRequest) {
    auto module = std::make_shared<SpeechTranscriber>(Locale("en_US"), OptionSet<SpeechTranscriber::TranscriptionOption>{},
                                                      OptionSet<SpeechTranscriber::ReportingOption>{},
                                                      OptionSet<SpeechTranscriber::ResultAttributeOption>{});
    EXPECT_EQ(AssetInventory::assetInstallationRequest({module}).get(), nullptr);
    auto format = SpeechAnalyzer::bestAvailableAudioFormat({module}).get();
    ASSERT_TRUE(format);
    EXPECT_EQ(format->sampleRate(), 16000.0);
    EXPECT_EQ(format->channelCount(), 1u);
}

TEST(SpeechAnalyzerContext, PhrasesWithUnknownWordsAndEmptyContexts) {
    auto module = std::make_shared<SpeechTranscriber>(Locale("en_US"), OptionSet<SpeechTranscriber::TranscriptionOption>{},
                                                      OptionSet<SpeechTranscriber::ReportingOption>{},
                                                      OptionSet<SpeechTranscriber::ResultAttributeOption>{});
    SpeechAnalyzer analyzer({module});
    AnalysisContext context;
    // Words the dictionary lacks are dropped; a phrase of only such words
    // contributes nothing; punctuation and case do not matter.
    context.contextualStrings[AnalysisContext::ContextualStringsTag::general] = {
        "Kubernetes", "Go forward, ten meters!", "zzqxv blorf", "  "};
    EXPECT_NO_THROW(analyzer.setContext(context).get());
    // Nothing pronounceable at all: back to the main model, not a failure.
    context.contextualStrings[AnalysisContext::ContextualStringsTag::general] = {"zzqxv"};
    EXPECT_NO_THROW(analyzer.setContext(context).get());
    // A new list replaces the one before.
    context.contextualStrings[AnalysisContext::ContextualStringsTag::general] = {"ten meters"};
    EXPECT_NO_THROW(analyzer.setContext(context).get());
    context.contextualStrings[AnalysisContext::ContextualStringsTag::general] = {"go forward"};
    EXPECT_NO_THROW(analyzer.setContext(context).get());
    // Finalising an analyzer that never started is an error, not a hang.
    EXPECT_THROW(analyzer.finalizeAndFinishThroughEndOfInput().get(), NSErrorException);
}
