// The real vocrin on a synthesized sentence that comes after a quiet lead-in
// (exact zeros, near-digital silence, low noise), as muted microphones,
// virtual devices and speech synthesizers give, and then once more after a
// pause: the first time it must be heard as well as the second.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

#include "Process.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const std::string kVocrin = VOCRIN_PATH;
const fs::path kFixtures = FIXTURE_DIR;  // made at build time
constexpr std::size_t kRate = 16000;

std::vector<std::int16_t> readSamples(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(f), {}};
    std::vector<std::int16_t> s(bytes.size() / 2);
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[2 * i]) |
                                         (static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8));
    return s;
}

// What vocrin reads: the samples, clipped, as 16-bit little-endian PCM.
std::string pcmBytes(const std::vector<double>& samples) {
    std::string bytes;
    bytes.reserve(samples.size() * 2);
    for (double x : samples) {
        const auto s = static_cast<std::int16_t>(std::lround(std::clamp(x, -32768.0, 32767.0)));
        bytes.push_back(static_cast<char>(s & 0xff));
        bytes.push_back(static_cast<char>((s >> 8) & 0xff));
    }
    return bytes;
}

std::vector<std::string> wordsOf(const std::string& text) {
    std::istringstream in(text);
    return {std::istream_iterator<std::string>(in), {}};
}

std::size_t wordEdits(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        cur[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j)
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] != b[j - 1] ? 1u : 0u)});
        std::swap(prev, cur);
    }
    return prev[b.size()];
}

// Backgrounds. The generator is the standard's fully specified one, so the
// stream is the same on every run.
using Background = std::vector<double> (*)(std::size_t n, std::minstd_rand& rng);

std::vector<double> zeros(std::size_t n, std::minstd_rand&) { return std::vector<double>(n, 0.0); }

std::vector<double> nearSilence(std::size_t n, std::minstd_rand& rng) {
    std::vector<double> out(n);
    for (auto& x : out) x = static_cast<double>(rng() % 3) - 1.0;  // -1, 0 or 1
    return out;
}

// Pink-ish noise about 72 dB below full scale: white noise through a few
// one-pole low-pass filters.
std::vector<double> lowNoise(std::size_t n, std::minstd_rand& rng) {
    constexpr double poles[][2] = {{0.99886, 0.0555179}, {0.99332, 0.0750759}, {0.96900, 0.1538520},
                                   {0.86650, 0.3104856}, {0.55000, 0.5329522}, {-0.7616, -0.0168980}};
    double state[6] = {};
    std::vector<double> out(n);
    double power = 0;
    for (auto& x : out) {
        // Near-Gaussian from four uniforms, unit variance.
        double w = 0;
        for (int k = 0; k < 4; ++k) w += static_cast<double>(rng()) / std::minstd_rand::max() - 0.5;
        w *= std::sqrt(3.0);
        x = 0.5362 * w;
        for (int k = 0; k < 6; ++k) x += state[k] = poles[k][0] * state[k] + poles[k][1] * w;
        power += x * x;
    }
    const double scale = 8.0 / std::sqrt(power / static_cast<double>(n));
    for (auto& x : out) x *= scale;
    return out;
}

struct LeadInCase {
    const char* name;
    Background background;
    const char* fixture;   // the synthesized sentence, 16 kHz
    const char* sentence;  // what was synthesized
};

void PrintTo(const LeadInCase& c, std::ostream* os) { *os << c.name; }

class VocrinLeadIn : public testing::TestWithParam<LeadInCase> {};

}  // namespace

// The stream: 1.5 s of the background, the sentence (over the same
// background), 1 s of it, the sentence again, 1 s more.
TEST_P(VocrinLeadIn, FirstUtteranceIsHeardAsWellAsALaterOne) {
    const auto& c = GetParam();
    const auto speech = readSamples(kFixtures / c.fixture);
    ASSERT_GT(speech.size(), kRate) << "fixture " << c.fixture << " missing";
    std::minstd_rand rng(12345);
    std::vector<double> stream = c.background(kRate * 3 / 2, rng);
    for (int round = 0; round < 2; ++round) {
        auto under = c.background(speech.size(), rng);
        for (std::size_t i = 0; i < speech.size(); ++i) stream.push_back(speech[i] + under[i]);
        auto pause = c.background(kRate, rng);
        stream.insert(stream.end(), pause.begin(), pause.end());
    }
    const std::string audio = pcmBytes(stream);
    // Finals that start before the middle of the pause are the first occurrence's.
    const double split = (1.5 * kRate + static_cast<double>(speech.size()) + 0.5 * kRate) / kRate;

    auto r = runProcess({kVocrin}, audio);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string first, second;
    for (const auto& line : linesOf(r.out)) {
        const auto e = json::parse(line);
        if (e["kind"] != "final") continue;
        auto& into = e.value("start", 0.0) < split ? first : second;
        into += (into.empty() ? "" : " ") + e["text"].get<std::string>();
    }
    const auto ref = wordsOf(c.sentence);
    const std::size_t firstErrors = wordEdits(ref, wordsOf(first)),
                      secondErrors = wordEdits(ref, wordsOf(second));
    // The later occurrence shows what the recognizer makes of this sentence at all.
    EXPECT_LE(secondErrors, ref.size() / 4) << "second: " << second;
    // Two words of slack: the two occurrences are decoded from different
    // starting points and may differ a little; a garbled one misses most words.
    EXPECT_LE(firstErrors, secondErrors + 2) << "first:  " << first << "\nsecond: " << second;
}

INSTANTIATE_TEST_SUITE_P(
    QuietLeadIns, VocrinLeadIn,
    testing::Values(LeadInCase{"ExactZeros", zeros, "leadin-meeting.raw", LEADIN_MEETING},
                    LeadInCase{"NearSilence", nearSilence, "leadin-meeting.raw", LEADIN_MEETING},
                    LeadInCase{"LowNoise", lowNoise, "leadin-call.raw", LEADIN_CALL}),
    [](const testing::TestParamInfo<LeadInCase>& info) { return std::string(info.param.name); });

// A recorded command, the first thing a fresh process hears, at a quiet, an
// ordinary and a loud level: the recognizer's starting point must not decide
// what it hears. Then the command once more in the same stream, to check that
// both are placed where they are in the audio.
TEST(VocrinFirstCommand, HeardAtAnyLevelAndPlacedWhereItIs) {
    struct Case {
        const char* fixture;
        const char* command;
    } cases[] = {
        {"cards-001.raw", "ten of clubs"},
        {"cards-002.raw", "four queen of clubs"},
        {"cards-003.raw", "seven of clubs"},
    };
    for (const auto& c : cases) {
        const auto speech = readSamples(kFixtures / c.fixture);
        ASSERT_GT(speech.size(), kRate / 2) << "fixture " << c.fixture << " missing";
        for (const double gainDb : {-15.0, 0.0, 6.0}) {
            SCOPED_TRACE(std::string(c.fixture) + " at " + std::to_string(gainDb) + " dB");
            const double gain = std::pow(10.0, gainDb / 20.0);
            std::minstd_rand rng(7);
            std::vector<double> stream = nearSilence(kRate, rng);
            for (int round = 0; round < 2; ++round) {
                for (auto s : speech) stream.push_back(s * gain);
                auto pause = nearSilence(kRate, rng);
                stream.insert(stream.end(), pause.begin(), pause.end());
            }
            const std::string audio = pcmBytes(stream);
            auto r = runProcess({kVocrin}, audio);
            ASSERT_EQ(r.status, 0) << r.err;
            // The first occurrence's finals start before the middle of the pause.
            const double length = static_cast<double>(speech.size()) / kRate, split = 1.5 + length;
            std::string first;
            std::optional<double> firstStart, firstEnd, secondStart;
            for (const auto& line : linesOf(r.out)) {
                const auto e = json::parse(line);
                if (e["kind"] != "final") continue;
                const double start = e["start"].get<double>();
                if (start < split) {
                    first += (first.empty() ? "" : " ") + e["text"].get<std::string>();
                    if (!firstStart) firstStart = start;
                    firstEnd = e["end"].get<double>();
                } else if (!secondStart) {
                    secondStart = start;
                }
            }
            EXPECT_LE(wordEdits(wordsOf(c.command), wordsOf(first)), 1u) << first;
            // Within the command, 1 s into the stream; the second one as far on as the audio says.
            ASSERT_TRUE(firstStart && secondStart) << r.out;
            EXPECT_GE(*firstStart, 1.0 - 0.05);
            EXPECT_LE(*firstEnd, 1.0 + length + 0.05);
            EXPECT_NEAR(*secondStart - *firstStart, length + 1.0, 0.1);
        }
    }
}
