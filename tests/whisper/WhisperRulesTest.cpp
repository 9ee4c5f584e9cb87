// The decoding rules on made-up logits, where every case of the timestamp
// grammar can be set up, and the front end's filter bank against the one the
// hub ships beside the model.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "platform/speech/whisper/Decoding.h"
#include "platform/speech/whisper/HalfTokens.h"
#include "platform/speech/whisper/LogMel.h"
#include "tests/whisper/HubCache.h"

using namespace platform::whisper;

namespace {

// A small vocabulary laid out as the models lay theirs out: text 0-9, the
// end of text 10, specials 11-14 (14: no timestamps), timestamps 15-24.
TokenRules smallRules(bool timestamps) {
    TokenRules r;
    r.suppress = {3, 12};
    r.beginSuppress = {5, 10};
    r.timestamps = timestamps;
    r.eot = 10;
    r.noTimestamps = 14;
    r.timestampBegin = 15;
    r.maxInitialTimestamp = 2;
    return r;
}

std::set<int> allowedAfter(const TokenRules& rules, std::vector<float> logits,
                           const std::vector<int>& chosen) {
    rules.apply(logits, chosen);
    std::set<int> allowed;
    for (int i = 0; i < static_cast<int>(logits.size()); ++i)
        if (logits[i] != -std::numeric_limits<float>::infinity()) allowed.insert(i);
    return allowed;
}

std::set<int> range(int from, int to, std::set<int> minus = {}) {
    std::set<int> s;
    for (int i = from; i < to; ++i)
        if (!minus.count(i)) s.insert(i);
    return s;
}

std::set<int> join(std::set<int> a, const std::set<int>& b) {
    a.insert(b.begin(), b.end());
    return a;
}

TEST(DecodingRules, WhichTokensMayComeNext) {
    const std::vector<float> flat(25, 0.0f);
    // Text likelier than all timestamps together, so none is forced.
    std::vector<float> textLikely(25, -10.0f);
    for (int i = 0; i < 10; ++i) textLikely[i] = 0.0f;
    textLikely[10] = 0.0f;
    struct Case {
        const char* what;
        bool timestamps;
        std::vector<float> logits;
        std::vector<int> chosen;
        std::set<int> allowed;
    } cases[] = {
        {"first token without timestamps: no blank, no end, no suppressed",
         false,
         flat,
         {},
         range(0, 25, {3, 5, 10, 12})},
        {"later tokens without timestamps: blank and end allowed", false, flat, {7}, range(0, 25, {3, 12})},
        {"first token with timestamps: a timestamp of at most the initial maximum",
         true,
         flat,
         {},
         range(15, 18)},
        {"after an opening timestamp and text: a later timestamp or more text",
         true,
         textLikely,
         {15, 4},
         join(range(0, 15, {3, 12, 14}), range(16, 25))},
        {"after a segment's closing timestamp: a timestamp no earlier, or the end",
         true,
         textLikely,
         {15, 4, 17},
         join({10, 11, 13}, range(17, 25))},
        {"after a complete pair: text or the end, no timestamp",
         true,
         textLikely,
         {15, 4, 17, 17},
         range(0, 15, {3, 12, 14})},
        {"timestamps together likelier than any text token: only timestamps",
         true,
         flat,
         {15, 4},
         range(16, 25)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(allowedAfter(smallRules(c.timestamps), c.logits, c.chosen), c.allowed);
    }
}

TEST(DecodingRules, TheModelsRulesSuppressItsSpecialTokens) {
    GenerationConfig g;
    g.suppressTokens = {1, 2, 50358};
    g.beginSuppressTokens = {220, 50257};
    g.decoderStartTokenId = 50258;
    g.eosTokenId = 50257;
    g.noTimestampsTokenId = 50363;
    g.prevSotTokenId = 50361;
    g.taskToId = {{"transcribe", 50359}, {"translate", 50358}};
    TokenRules r = TokenRules::of(g, true);
    EXPECT_EQ(r.suppress, (std::vector<int>{1, 2, 50258, 50358, 50359, 50360, 50361, 50362}));
    EXPECT_EQ(r.beginSuppress, g.beginSuppressTokens);
    EXPECT_EQ(r.timestampBegin, 50364);
    EXPECT_EQ(r.eot, 50257);
}

TEST(DecodingRules, CompressionRatioFindsLoops) {
    EXPECT_EQ(compressionRatio(""), 0.0f);
    EXPECT_LT(compressionRatio(" Go forward ten meters."), 1.5f);
    std::string loop;
    for (int i = 0; i < 20; ++i) loop += " Go forward ten meters.";
    EXPECT_GT(compressionRatio(loop), 2.4f);
}

TEST(DecodingRules, LogSumExp) {
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(logSumExp(std::vector<float>{}), -inf);
    EXPECT_EQ(logSumExp(std::vector<float>{-inf, -inf}), -inf);
    EXPECT_NEAR(logSumExp(std::vector<float>{1000.0f, 1000.0f}), 1000.0f + std::log(2.0f), 1e-3);
}

// The hub ships the filter bank in preprocessor_config.json; ours is
// computed and must be the same.
TEST(FrontEnd, FilterBankEqualsTheOneShippedWithTheModel) {
    auto dir = whisper_test::snapshot(TEST_MODEL, TEST_COMMIT);
    ASSERT_FALSE(dir.empty());
    std::ifstream in(dir / "preprocessor_config.json");
    auto shipped = nlohmann::json::parse(in)["mel_filters"];
    LogMel mel(80);
    const int bins = kFft / 2 + 1;
    ASSERT_EQ(shipped.size() * shipped[0].size(), static_cast<std::size_t>(80 * bins));
    bool melMajor = shipped.size() == 80;
    double worst = 0;
    for (int m = 0; m < 80; ++m)
        for (int k = 0; k < bins; ++k) {
            double want = melMajor ? shipped[m][k].get<double>() : shipped[k][m].get<double>();
            worst = std::max(worst, std::abs(want - mel.filters()[static_cast<std::size_t>(m) * bins + k]));
        }
    EXPECT_LT(worst, 1e-6);
}

TEST(FrontEnd, FramesForAnUtterance) {
    struct Case {
        std::size_t samples;
        double padding;
        int frames;
    } cases[] = {
        {0, 0.0, 2},          // never empty
        {160, 0.0, 2},        // one frame, rounded up to even
        {16000, 0.0, 100},    // a second
        {16001, 0.0, 102},    // a sample more: another frame, and even
        {16000, 0.5, 150},    // padding counts
        {480000, 0.0, 3000},  // a whole window
        {960000, 1.0, 3000},  // never more than a window
    };
    for (const auto& c : cases)
        EXPECT_EQ(LogMel::framesFor(c.samples, c.padding), c.frames)
            << c.samples << " + " << c.padding << " s";
}

TEST(FrontEnd, SilenceAndLoudnessFloor) {
    LogMel mel(80);
    // All silence: every value is the floor of log10(1e-10), scaled.
    Features silent = mel.compute(std::vector<float>(8000, 0.0f), 0);
    EXPECT_EQ(silent.frames, 50);
    for (float v : silent.data) EXPECT_FLOAT_EQ(v, (-10.0f + 4.0f) / 4.0f);
    // A tone: nothing lies more than 8 (2 after scaling) below the loudest value.
    std::vector<float> tone(16000);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = 0.5f * std::sin(2 * M_PI * 440.0 * i / kSampleRate);
    Features f = mel.compute(tone, kWindowFrames);
    float hi = -100, lo = 100;
    for (float v : f.data) hi = std::max(hi, v), lo = std::min(lo, v);
    EXPECT_NEAR(hi - lo, 2.0f, 1e-5);
    // The real-length features are the first frames of the padded window's.
    Features head = mel.compute(tone, 0);
    ASSERT_EQ(head.frames, 100);
    for (int t = 0; t < head.frames; ++t)
        for (int b = 0; b < 80; ++b) ASSERT_NEAR(head.at(t, b), f.at(t, b), 1e-5) << t << "," << b;
}

}  // namespace

namespace {

TEST(HalfPrecision, RoundsToNearestEven) {
    struct Case {
        float value;
        std::uint16_t half;
    } cases[] = {
        {0.0f, 0x0000},
        {-0.0f, 0x8000},
        {1.0f, 0x3c00},
        {-2.0f, 0xc000},
        {65504.0f, 0x7bff},                  // the largest half
        {65519.0f, 0x7bff},                  // just below the midpoint to infinity
        {65520.0f, 0x7c00},                  // the midpoint rounds to even: infinity
        {1.0f + 1.0f / 2048, 0x3c00},        // a tie, to the even neighbour below
        {1.0f + 3.0f / 2048, 0x3c02},        // a tie, to the even neighbour above
        {std::ldexp(1.0f, -14), 0x0400},     // the smallest normal
        {std::ldexp(1.0f, -24), 0x0001},     // the smallest subnormal
        {std::ldexp(1.0f, -25), 0x0000},     // half of it: a tie, to zero
        {std::ldexp(3.0f, -25), 0x0002},     // a tie, to two
        {std::ldexp(1023.5f, -24), 0x0400},  // rounds up out of the subnormals
        {std::numeric_limits<float>::infinity(), 0x7c00},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toHalf(c.value), c.half) << c.value;
        if ((c.half & 0x7fff) != 0x7c00) {
            EXPECT_EQ(toHalf(fromHalf(c.half)), c.half);
        }
    }
    EXPECT_TRUE(std::isnan(fromHalf(toHalf(std::numeric_limits<float>::quiet_NaN()))));
    EXPECT_EQ(fromHalf(0x3555), 0.333251953125f);
}

}  // namespace
