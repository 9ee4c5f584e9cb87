// The real vocrin on steady pulsing noise (pink noise with a 4 Hz tremolo,
// like a fan, music or a television in the room) followed by a sentence.
// The recognizer hears such noise as one word that stretches for as long as
// the noise lasts; the noise must not hold an utterance open, and the
// sentence after it must get a final of its own that starts where it does.
// Speech that never pauses must not hold an utterance open either.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <nlohmann/json.hpp>

#include "Process.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const std::string kVocrin = VOCRIN_PATH;
const fs::path kFixtures = FIXTURE_DIR;  // made at build time
constexpr double kNoiseSeconds = PULSING_NOISE_SECONDS;
constexpr double kBytesPerSecond = 32000;

std::string readFile(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

std::vector<std::string> wordsOf(const std::string& text) {
    std::istringstream in(text);
    return {std::istream_iterator<std::string>(in), {}};
}

struct Final {
    double start, end;
    std::string text;
};

std::vector<Final> finalsOf(const ProcessResult& r) {
    std::vector<Final> out;
    for (const auto& line : linesOf(r.out)) {
        const auto e = json::parse(line);
        if (e["kind"] == "final") out.push_back({e["start"], e["end"], e["text"]});
    }
    return out;
}

struct NoiseCase {
    const char* name;
    const char* sentence;  // a 16 kHz recording
};

void PrintTo(const NoiseCase& c, std::ostream* os) { *os << c.name; }

class VocrinPulsingNoise : public testing::TestWithParam<NoiseCase> {};

}  // namespace

TEST_P(VocrinPulsingNoise, SentenceAfterTheNoiseGetsAFinalOfItsOwn) {
    const auto& c = GetParam();
    const std::string noise = readFile(kFixtures / "pulsing-noise.raw");
    const std::string sentence = readFile(c.sentence);
    ASSERT_EQ(noise.size(), static_cast<std::size_t>(kNoiseSeconds * kBytesPerSecond)) << "fixture missing";
    ASSERT_GT(sentence.size(), kBytesPerSecond) << c.sentence;

    // The sentence alone says what is to be heard, and from when.
    const auto alone = runProcess({kVocrin}, sentence);
    ASSERT_EQ(alone.status, 0) << alone.err;
    const auto clean = finalsOf(alone);
    ASSERT_FALSE(clean.empty()) << alone.out;
    std::string cleanText;
    for (const auto& f : clean) cleanText += (cleanText.empty() ? "" : " ") + f.text;

    auto r = runProcess({kVocrin}, noise + sentence);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto finals = finalsOf(r);
    ASSERT_FALSE(finals.empty()) << r.out;
    std::string after;
    for (const auto& f : finals) {
        // Finals come at a steady pace whatever the room sounds like.
        EXPECT_LE(f.end - f.start, 30.0) << f.text;
        if (f.end > kNoiseSeconds) after += (after.empty() ? "" : " ") + f.text;
    }
    // The sentence is not glued onto a final that starts in the noise.
    const double sentenceStart = kNoiseSeconds + clean.front().start;
    const auto& last = finals.back();
    EXPECT_GE(last.start, sentenceStart - 1.0) << last.text << " from " << last.start << " s";
    EXPECT_LE(last.start, sentenceStart + 1.0) << last.text << " from " << last.start << " s";
    // And it is heard as it is without the noise.
    EXPECT_EQ(wordsOf(after), wordsOf(cleanText));
}

INSTANTIATE_TEST_SUITE_P(
    ThenASentence, VocrinPulsingNoise,
    testing::Values(NoiseCase{"Recorded", "/usr/share/pocketsphinx/test/data/goforward.raw"},
                    NoiseCase{"Synthesized", FIXTURE_DIR "/leadin-call.raw"}),
    [](const testing::TestParamInfo<NoiseCase>& info) { return std::string(info.param.name); });

// A synthesized sentence without the silence around it, ten times over
// (about 37 s): no pause for the utterance to end at.
TEST(VocrinUnbrokenSpeech, StillGivesFinalsInTime) {
    const std::string once = readFile(kFixtures / "leadin-meeting-tight.raw");
    ASSERT_GT(once.size(), kBytesPerSecond) << "fixture missing";
    std::string audio;
    for (int i = 0; i < 10; ++i) audio += once;
    const auto r = runProcess({kVocrin}, audio);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto finals = finalsOf(r);
    EXPECT_GE(finals.size(), 2u);
    std::size_t heard = 0;
    for (const auto& f : finals) {
        EXPECT_LE(f.end - f.start, 30.0) << f.text;
        heard += wordsOf(f.text).size();
    }
    // Nothing is lost where an utterance is cut: about ten times the
    // sentence's words (a word cut in two may come out as two, or as none).
    const std::size_t spoken = 10 * wordsOf(LEADIN_MEETING).size();
    EXPECT_GE(heard, spoken * 9 / 10);
    EXPECT_LE(heard, spoken * 11 / 10);
}
