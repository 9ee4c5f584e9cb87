// Where the voice gate opens and closes, on made-up signals whose loud parts
// are known to the sample.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "platform/speech/whisper/VoiceGate.h"

namespace {

using platform::whisper::VoiceGate;

constexpr int kRate = 16000;

struct Piece {
    double seconds;
    double level;        // RMS in [0, 1]; 0 is digital silence
    double pulseHz = 0;  // the level swells and fades this often (0: steady)
};

std::vector<float> signalOf(const std::vector<Piece>& pieces) {
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::vector<float> out;
    for (const auto& p : pieces) {
        const auto n = static_cast<std::size_t>(p.seconds * kRate);
        for (std::size_t i = 0; i < n; ++i) {
            double gain = p.level;
            if (p.pulseHz > 0) gain *= 0.05 + 0.95 * std::fabs(std::sin(M_PI * p.pulseHz * i / kRate));
            out.push_back(static_cast<float>(gain * noise(rng)));
        }
    }
    return out;
}

std::vector<VoiceGate::Span> spansOf(const std::vector<float>& signal) {
    VoiceGate gate;
    std::vector<VoiceGate::Span> spans;
    for (std::size_t at = 0; at < signal.size(); at += 1600) {
        const auto n = std::min<std::size_t>(1600, signal.size() - at);
        gate.feed(std::span<const float>(signal).subspan(at, n));
        for (const auto& s : gate.takeClosed()) spans.push_back(s);
    }
    if (auto s = gate.close()) spans.push_back(*s);
    return spans;
}

TEST(VoiceGate, OpensOnSpeechLevelsAndClosesAfterAPause) {
    struct Case {
        const char* name;
        std::vector<Piece> pieces;
        std::vector<std::pair<double, double>> speech;  // seconds, as the gate should report them
    };
    const std::vector<Case> cases = {
        {"silence", {{3, 0}}, {}},
        {"a quiet room's hiss", {{3, 0.0005}}, {}},
        {"a steady fan", {{6, 0.03}}, {}},
        {"a word after silence", {{1, 0}, {0.5, 0.1}, {1, 0}}, {{0.7, 1.7}}},
        {"a word over a fan", {{3, 0.01}, {0.5, 0.1}, {1, 0.01}}, {{2.7, 3.7}}},
        // A pause shorter than the close keeps one utterance; a longer one splits it.
        {"two words, a short pause", {{1, 0}, {0.5, 0.1}, {0.2, 0}, {0.5, 0.1}, {1, 0}}, {{0.7, 2.4}}},
        {"two sentences", {{1, 0}, {0.5, 0.1}, {1, 0}, {0.5, 0.1}, {1, 0}}, {{0.7, 1.7}, {2.2, 3.2}}},
    };
    for (const auto& c : cases) {
        const auto spans = spansOf(signalOf(c.pieces));
        ASSERT_EQ(spans.size(), c.speech.size()) << c.name;
        for (std::size_t i = 0; i < spans.size(); ++i) {
            // Begin: the onset less the 0.3 s pre-roll; end: the last loud
            // frame plus the 0.2 s post-roll (one frame either way).
            EXPECT_NEAR(spans[i].begin / double(kRate), c.speech[i].first, 0.03) << c.name << " " << i;
            EXPECT_NEAR(spans[i].end / double(kRate), c.speech[i].second, 0.03) << c.name << " " << i;
        }
    }
}

TEST(VoiceGate, PulsingNoiseOpensItButNoSpanOutrunsTheAudio) {
    // Noise that swells four times a second looks like speech to loudness
    // alone; the gate opens on it and the decoder's judgement must follow.
    const auto signal = signalOf({{1, 0.001}, {5, 0.2, 4}, {1, 0.001}});
    const auto spans = spansOf(signal);
    ASSERT_FALSE(spans.empty());
    for (const auto& s : spans) {
        EXPECT_LE(s.begin, s.end);
        EXPECT_LE(s.end, static_cast<std::int64_t>(signal.size()));
    }
}

TEST(VoiceGate, TheQuietestPointOfALongUtteranceIsItsPause) {
    VoiceGate gate;
    const auto signal = signalOf({{4, 0.1}, {0.3, 0.001}, {4, 0.1}});
    gate.feed(signal);
    const auto cut = gate.quietestPoint(kRate, static_cast<std::int64_t>(signal.size()), 10);
    EXPECT_NEAR(cut / double(kRate), 4.15, 0.1);
}

}  // namespace
