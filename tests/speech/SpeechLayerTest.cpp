// The speech layer on its own: locale matching, media times, the choice of
// engine, the model inventory's answer when files are missing, and hotword
// contexts applied to the real decoder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/speech/Speech.h"
#include "platform/speech/SpeechDetail.h"
#include "platform/speech/SpeechEngine.h"
#include "platform/speech/SpeechLimits.h"
#include "platform/speech/SpeechLocales.h"
#include "platform/speech/pocketsphinx/DecoderTuning.h"
#include "platform/speech/pocketsphinx/SpeechModels.h"

using namespace platform;

TEST(SpeechLocales, EquivalentLocales) {
    const std::vector<std::string> supported{"en_US"};
    struct Case {
        const char* requested;
        const char* expected;  // nullptr: none
    } cases[] = {
        {"en_US", "en_US"},
        {"en-US", "en_US"},
        {"EN_us", "en_US"},
        {"en", "en_US"},
        {"en_GB", nullptr},
        {"fr_FR", nullptr},
        {"fr", nullptr},
        {"", nullptr},
        {"e", nullptr},
        {"en_", nullptr},
        {"en_US_x", nullptr},
        {"../en_US", nullptr},
        // Names as Linux hosts pass them (from LANG): codeset and modifier say nothing about the language.
        {"en_US.UTF-8", "en_US"},
        {"en_US.utf8", "en_US"},
        {"en_US@euro", "en_US"},
        {"en_US.ISO-8859-1@euro", "en_US"},
        {"en.UTF-8", "en_US"},
        {"en_GB.UTF-8", nullptr},
        {"C", nullptr},
        {"POSIX", nullptr},
        {"C.UTF-8", nullptr},
        {".UTF-8", nullptr},
        {"@euro", nullptr},
    };
    for (const auto& c : cases) {
        auto got = speech_detail::equivalentLocale(c.requested, supported);
        if (c.expected)
            EXPECT_EQ(got, std::optional<std::string>(c.expected)) << c.requested;
        else
            EXPECT_EQ(got, std::nullopt) << c.requested;
    }
}

TEST(SpeechLocales, ByLanguageAlone) {
    // An engine that transcribes a language in any accent.
    const std::vector<std::string> supported{"en", "fr_FR", "de"};
    struct Case {
        const char* requested;
        const char* expected;  // nullptr: none
    } cases[] = {
        {"en_GB", "en"},       {"en-us", "en"},    {"EN", "en"},   {"fr_CA", "fr_FR"}, {"fr", "fr_FR"},
        {"de_AT.UTF-8", "de"}, {"es_ES", nullptr}, {"C", nullptr}, {"e", nullptr},
    };
    for (const auto& c : cases) {
        auto got =
            speech_detail::equivalentLocale(c.requested, supported, speech_detail::LocaleMatch::language);
        if (c.expected)
            EXPECT_EQ(got, std::optional<std::string>(c.expected)) << c.requested;
        else
            EXPECT_EQ(got, std::nullopt) << c.requested;
    }
}

TEST(SpeechEngines, ChosenByNameAtRunTime) {
    // This program links the real engines only: the default is the layer's
    // first choice, and a name picks an engine or is refused, saying which
    // engines there are.
    EXPECT_EQ(speech::registeredEngines(), (std::vector<std::string>{"whisper", "pocketsphinx"}));
    const auto byDefault = speech::engineNamed(std::nullopt);
    ASSERT_TRUE(byDefault);
    EXPECT_EQ(speech::engineNamed(""), byDefault);
    EXPECT_EQ(speech::engineNamed("whisper"), byDefault);
    EXPECT_NE(speech::engineNamed("pocketsphinx"), byDefault);
    // The suite's environment names the engine its other cases test.
    const char* pinned = std::getenv(speech::kEngineVariable);
    EXPECT_EQ(speech::currentEngine(),
              speech::engineNamed(pinned ? std::optional<std::string>(pinned) : std::nullopt));
    for (const char* name : {"scripted", "Whisper", "PocketSphinx", " pocketsphinx"}) {
        SCOPED_TRACE(name);
        try {
            speech::engineNamed(name);
            ADD_FAILURE() << "an engine that is not linked in was chosen";
        } catch (const NSErrorException& e) {
            EXPECT_EQ(e.error().domain, kSpeechErrorDomain);
            EXPECT_EQ(e.error().description(),
                      std::string("unknown speech engine \"") + name +
                          "\" in VOCRIN_ENGINE (this program has: whisper, pocketsphinx)");
        }
    }
    // The program's intake is sized by the engine.
    EXPECT_EQ(speechLimits().maxContextualStrings, 10000u);
    EXPECT_EQ(speechLimits().maxQueuedAudio, std::chrono::milliseconds(1000));
}

TEST(ResultSink, HoldsEveryEngineToTheModulesOptions) {
    // An engine yields partials and ranges as it has them; what reaches the
    // module is what the module asked for.
    const CMTimeRange range{CMTime::make(3, 100), CMTime::make(50, 100)};
    struct Case {
        bool volatileResults, audioTimeRange;
        std::vector<std::string> expected;  // text, "final" or "partial", and whether a range came
    } cases[] = {
        {true, true, {"a partial ranged", "b final ranged"}},
        {true, false, {"a partial none", "b final none"}},
        {false, true, {"b final ranged"}},
        {false, false, {"b final none"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.volatileResults) + std::to_string(c.audioTimeRange));
        SpeechTranscriber::ResultSequence results;
        const speech::ResultSink sink(results.continuation(), c.volatileResults, c.audioTimeRange);
        EXPECT_EQ(sink.wantsVolatile(), c.volatileResults);
        sink.yield({AttributedString("a"), false, range});
        sink.yield({AttributedString("b"), true, range});
        sink.end();
        std::vector<std::string> got;
        while (auto r = results.next())
            got.push_back(r->text.characters() + (r->isFinal ? " final" : " partial") +
                          (r->range.start.isNumeric() && r->range.end().isNumeric() ? " ranged" : " none"));
        EXPECT_EQ(got, c.expected);
    }
}

TEST(Progress, ReportsEachChangeToItsHandler) {
    Progress progress;
    EXPECT_EQ(progress.fractionCompleted(), 0.0);
    std::vector<std::pair<std::int64_t, std::int64_t>> seen;
    progress.setHandler([&](std::int64_t done, std::int64_t total) { seen.emplace_back(done, total); });
    progress.update(0, 0);   // no change: no call
    progress.update(10, 0);  // total not known yet
    EXPECT_EQ(progress.fractionCompleted(), 0.0);
    progress.update(25, 100);
    progress.update(25, 100);
    EXPECT_EQ(progress.completedUnitCount(), 25);
    EXPECT_EQ(progress.totalUnitCount(), 100);
    EXPECT_DOUBLE_EQ(progress.fractionCompleted(), 0.25);
    EXPECT_EQ(seen, (std::vector<std::pair<std::int64_t, std::int64_t>>{{10, 0}, {25, 100}}));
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
    EXPECT_EQ(r.end().value, 25015);
    EXPECT_FALSE((CMTimeRange{CMTime::make(1, 1), CMTime::indefinite()}).end().isNumeric());
    EXPECT_FALSE(CMTimeRange::invalid().end().isNumeric());
}

TEST(CMTime, EndsAreExactAcrossScales) {
    // Scales that do not divide each other add in their common scale.
    struct Case {
        CMTime start, duration;
        std::int64_t value;
        std::int32_t timescale;
    } cases[] = {
        {CMTime::make(1, 3), CMTime::make(1, 7), 10, 21},
        {CMTime::make(7, 600), CMTime::make(2, 88200), 1031, 88200},
        {CMTime::make(1, 44100), CMTime::make(1, 48000), 307, 7056000},
        {CMTime::make(-2, 3), CMTime::make(1, 2), -1, 6},
        {CMTime::make(150, 100), CMTime::make(3, 16000), 24003, 16000},
    };
    for (const auto& c : cases) {
        const CMTime end = CMTimeRange{c.start, c.duration}.end();
        EXPECT_EQ(end.value, c.value) << c.start.timescale << " + " << c.duration.timescale;
        EXPECT_EQ(end.timescale, c.timescale);
        EXPECT_EQ(end.flags & kCMTimeFlags_HasBeenRounded, 0u);
    }
    EXPECT_NEAR((CMTimeRange{CMTime::make(1, 3), CMTime::make(1, 7)}).end().seconds(), 0.476190, 1e-6);
    // No common scale fits 32 bits: the nearest tick of the finer scale, marked as rounded.
    const CMTime coarse = CMTimeAdd(CMTime::make(1, 2147483647), CMTime::make(1, 2147483646));
    EXPECT_EQ(coarse.timescale, 2147483647);
    EXPECT_EQ(coarse.value, 2);
    EXPECT_NE(coarse.flags & kCMTimeFlags_HasBeenRounded, 0u);
    EXPECT_TRUE(coarse.isNumeric());
    // A sum beyond the value's range is an infinity, not a wrapped number.
    EXPECT_FALSE(CMTimeAdd(CMTime::make(INT64_MAX, 1), CMTime::make(1, 1)).isNumeric());
}

TEST(AttributedString, RunsJoinWithoutSeparators) {
    AttributedString s({{"hel"}, {"lo "}, {"world"}});
    EXPECT_EQ(s.characters(), "hello world");
    EXPECT_EQ(AttributedString().characters(), "");
}

TEST(ResultSequence, DeliversThenFails) {
    SpeechTranscriber::ResultSequence seq;
    const auto producer = seq.continuation();
    producer.yield({AttributedString("a"), false, {}});
    producer.finish(std::make_exception_ptr(NSErrorException(speech_detail::makeError(7, "broken"))));
    producer.yield({AttributedString("late"), true, {}});  // after the end: dropped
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
        pocketsphinx::setModelRootForTesting(root_);
    }
    void TearDown() override {
        pocketsphinx::setModelRootForTesting("/usr/share/pocketsphinx/model");
        std::filesystem::remove_all(root_);
    }
    std::filesystem::path root_;
};

TEST_F(MissingModel, InstallationRequestNamesThePackage) {
    // The locale is still known: only its files are missing.
    auto locale = SpeechTranscriber::supportedLocale(Locale("en_US")).get();
    ASSERT_TRUE(locale);
    auto module =
        std::make_shared<SpeechTranscriber>(*locale, OptionSet<SpeechTranscriber::TranscriptionOption>{},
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
    auto module = std::make_shared<SpeechTranscriber>(Locale("en_US"),
                                                      OptionSet<SpeechTranscriber::TranscriptionOption>{},
                                                      OptionSet<SpeechTranscriber::ReportingOption>{},
                                                      OptionSet<SpeechTranscriber::ResultAttributeOption>{});
    EXPECT_EQ(AssetInventory::assetInstallationRequest({module}).get(), nullptr);
    auto format = SpeechAnalyzer::bestAvailableAudioFormat({module}).get();
    ASSERT_TRUE(format);
    EXPECT_EQ(format->sampleRate(), 16000.0);
    EXPECT_EQ(format->channelCount(), 1u);
}

namespace {

std::shared_ptr<SpeechTranscriber> englishModule() {
    return std::make_shared<SpeechTranscriber>(Locale("en_US"),
                                               OptionSet<SpeechTranscriber::TranscriptionOption>{},
                                               OptionSet<SpeechTranscriber::ReportingOption>{},
                                               OptionSet<SpeechTranscriber::ResultAttributeOption>{});
}

// The finals of the recognizer on a recording, after the given contexts
// have been set in order; each list is the `general` entry of one context.
std::string transcribe(const std::string& audio, const std::vector<std::vector<std::string>>& contexts) {
    auto module = englishModule();
    SpeechAnalyzer analyzer({module});
    for (const auto& phrases : contexts) {
        AnalysisContext context;
        context.contextualStrings[AnalysisContext::ContextualStringsTag::general] = phrases;
        analyzer.setContext(context).get();
    }
    AnalyzerInputStream input;
    analyzer.start(input).get();
    auto format = AVAudioFormat::initWithCommonFormat(AVAudioCommonFormat::PCMFormatInt16, 16000, 1, true);
    const std::size_t frames = audio.size() / 2;
    for (std::size_t at = 0; at < frames; at += 1600) {
        const auto n = static_cast<AVAudioFrameCount>(std::min<std::size_t>(1600, frames - at));
        auto buffer = AVAudioPCMBuffer::initWithPCMFormat(format, n);
        std::memcpy(buffer->int16ChannelData(), audio.data() + 2 * at, 2 * n);
        buffer->setFrameLength(n);
        input.continuation().yield({buffer});
    }
    input.continuation().finish();
    analyzer.finalizeAndFinishThroughEndOfInput().get();
    std::string finals;
    while (auto r = module->results().next())
        if (r->isFinal) finals += r->text.characters() + " ";
    return finals;
}

}  // namespace

TEST(SpeechAnalyzerContext, PhrasesWithUnknownWordsAndEmptyContexts) {
    // Synthesized speech with a rare name that the main model mishears.
    std::ifstream f(std::string(FIXTURE_DIR) + "/hotword.raw", std::ios::binary);
    const std::string audio{std::istreambuf_iterator<char>(f), {}};
    ASSERT_GT(audio.size(), 32000u);
    const std::string name = HOTWORD;
    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> contexts;
        bool heard;
    } cases[] = {
        // Words the dictionary lacks are dropped, not the phrase's other
        // words; punctuation and case do not matter; blank phrases add nothing.
        {"unknown words beside the name",
         {{"Kubernetes", "zzqxv PRZYBYLSKI, blorf!", "zzqxv blorf", "  "}},
         true},
        {"no context", {}, false},
        // Nothing pronounceable at all: back to the main model, not a failure.
        {"only unknown words after the name", {{"przybylski"}, {"zzqxv"}}, false},
        // A new list replaces the one before.
        {"a list replaced by another", {{"przybylski"}, {"ten meters"}}, false},
        {"an empty list after the name", {{"przybylski"}, {}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = transcribe(audio, c.contexts);
        EXPECT_EQ(text.find(name) != std::string::npos, c.heard) << text;
    }
    // Finalising an analyzer that never started is an error, not a hang.
    SpeechAnalyzer analyzer({englishModule()});
    EXPECT_THROW(analyzer.finalizeAndFinishThroughEndOfInput().get(), NSErrorException);
}

TEST(DecoderFeatureOptions, GoIntoACopyOfTheModelsFeatureParameters) {
    const std::string original = "-lowerf 130\n-upperf 6800\n\n# a comment\n-cmninit 41.00,-5.29\n";
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> options;
        std::string copy;
        std::vector<std::pair<std::string, std::string>> rest;
    } cases[] = {
        {"none", {}, original, {}},
        {"one the file sets",
         {{"-lowerf", "1000"}},
         "-lowerf 1000\n-upperf 6800\n\n# a comment\n-cmninit 41.00,-5.29\n",
         {}},
        {"one it does not set, for the command line", {{"-dither", "yes"}}, original, {{"-dither", "yes"}}},
        {"both kinds",
         {{"-cmninit", "55,0"}, {"-vad_threshold", "3"}, {"-upperf", "4000"}},
         "-lowerf 130\n-upperf 4000\n\n# a comment\n-cmninit 55,0\n",
         {{"-vad_threshold", "3"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<std::string, std::string>> rest{{"stale", "entry"}};
        EXPECT_EQ(pocketsphinx::featureParamsWith(original, c.options, rest), c.copy);
        EXPECT_EQ(rest, c.rest);
    }
}

TEST(DecoderFeatureOptions, AnOptionTheModelSetsTakesEffect) {
    std::ifstream f("/usr/share/pocketsphinx/test/data/goforward.raw", std::ios::binary);
    const std::string audio{std::istreambuf_iterator<char>(f), {}};
    ASSERT_GT(audio.size(), 32000u);
    auto& extra = pocketsphinx::decoderTuning().extra;
    struct Restore {
        std::vector<std::pair<std::string, std::string>>& extra;
        ~Restore() { extra.clear(); }
    } restore{extra};
    EXPECT_EQ(transcribe(audio, {}), "go forward ten meters ");
    // The model's feat.params sets the filter bank's lowest frequency; the
    // decoder reads that file after its command line. Cutting the band that
    // holds the first formants must change what is heard.
    extra = {{"-lowerf", "1000"}};
    EXPECT_NE(transcribe(audio, {}), "go forward ten meters ");
    // Options the file does not set go on the command line beside the copy.
    extra = {{"-dither", "yes"}, {"-upperf", "6800"}};
    EXPECT_EQ(transcribe(audio, {}), "go forward ten meters ");
}
