// The rules that end utterances and sort speech from noise, on made-up word
// timings: no decoder, so every case says exactly which timing it is about.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/speech/pocketsphinx/UtteranceRules.h"

using namespace platform::pocketsphinx;

namespace {

constexpr std::size_t kFrame = kSamplesPerFrame;

WordPath path(std::vector<WordPath::Word> words, bool endsInWord) { return {std::move(words), endsInWord}; }

std::string speechText(const UtteranceRules& rules, const WordPath& p) {
    return textOf(rules.speechWords(p));
}

}  // namespace

TEST(UtteranceRules, WhenAnUtteranceInSpeechEnds) {
    using End = UtteranceRules::End;
    struct Case {
        const char* name;
        WordPath path;
        int framesDecoded;
        bool endOnWordSilence;
        End expected;
    } cases[] = {
        {"a word under way", path({{"go", 10, 40}}, true), 41, true, End::no},
        {"silence after the word, shorter than the wait", path({{"go", 10, 40}}, false), 40 + 35, true,
         End::no},
        {"silence after the word as long as the wait", path({{"go", 10, 40}}, false), 40 + 36, true,
         End::wordSilence},
        {"the same silence when only the detection may end it", path({{"go", 10, 40}}, false), 40 + 36, false,
         End::no},
        {"no word yet, only silence", path({}, false), 500, true, End::no},
        // Far from the start of the stream: the path's frames are absolute.
        {"silence late in the stream", path({{"go", 9000, 9040}}, false), 9040 + 36, true, End::wordSilence},
        {"a word as long as the longest spoken one", path({{"go", 10, 209}}, true), 210, true, End::no},
        {"a word longer than any spoken one", path({{"go", 10, 210}}, true), 211, true, End::noise},
        {"a long word that has ended is left to the silence rule", path({{"hum", 10, 300}}, false), 310, true,
         End::no},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UtteranceRules rules({200, 35, c.endOnWordSilence, 2000});
        ASSERT_EQ(rules.fed(100 * kFrame, true), UtteranceRules::Heard::speaking);
        EXPECT_EQ(rules.check(c.path, c.framesDecoded), c.expected);
    }
}

TEST(UtteranceRules, WhatTheDetectionSaysAndTheLongestUtterance) {
    UtteranceRules rules({200, 35, true, 2000});
    const WordPath words = path({{"go", 0, 10}}, true);
    // Silence before any speech is nothing to look at, however long.
    EXPECT_EQ(rules.fed(5000 * kFrame, false), UtteranceRules::Heard::nothing);
    EXPECT_EQ(rules.fed(1000 * kFrame, true), UtteranceRules::Heard::speaking);
    // Counted from the first speech, not from the utterance's start.
    EXPECT_EQ(rules.check(words, 11), UtteranceRules::End::no);
    EXPECT_EQ(rules.fed(999 * kFrame, true), UtteranceRules::Heard::speaking);
    EXPECT_EQ(rules.check(words, 11), UtteranceRules::End::no);
    EXPECT_EQ(rules.fed(1 * kFrame, true), UtteranceRules::Heard::speaking);
    EXPECT_EQ(rules.check(words, 11), UtteranceRules::End::tooLong);
    rules.closed(UtteranceRules::End::tooLong, true);
    // A new utterance counts afresh; the detection closing it after speech ends it.
    EXPECT_EQ(rules.fed(10 * kFrame, true), UtteranceRules::Heard::speaking);
    EXPECT_EQ(rules.check(words, 11), UtteranceRules::End::no);
    EXPECT_EQ(rules.fed(10 * kFrame, false), UtteranceRules::Heard::ended);
}

TEST(UtteranceRules, WhichWordsAreSpeech) {
    using End = UtteranceRules::End;
    // One utterance of a story: the silence before it, its speech, its final
    // path, how it ended, and the speech words expected of it.
    struct Utterance {
        std::size_t silenceFrames, speechFrames;
        WordPath final;
        End end;
        const char* expected;
    };
    const WordPath noise = path({{"hum", 0, 400}}, true);
    struct Case {
        const char* name;
        std::vector<Utterance> story;
    } cases[] = {
        {"ordinary speech keeps every word, variants spelled as the hypothesis does",
         {{50, 100, path({{"go", 50, 70}, {"forward(2)", 71, 110}}, false), End::no, "go forward"}}},
        {"a word longer than any spoken one is dropped wherever it is",
         {{0, 600, path({{"go", 0, 20}, {"hum", 21, 500}, {"on", 501, 520}}, false), End::no, "go on"}}},
        {"after noise, a lone first word followed by a pause is its tail",
         {{0, 400, noise, End::noise, ""},
          {20, 100, path({{"the", 420, 440}, {"meeting", 460, 500}}, false), End::no, "meeting"}}},
        {"after noise, a first word that speech follows at once is speech",
         {{0, 400, noise, End::noise, ""},
          {20, 100, path({{"the", 420, 440}, {"meeting", 445, 500}}, false), End::no, "the meeting"}}},
        {"after noise, a first word that stands alone is its tail",
         {{0, 400, noise, End::noise, ""}, {20, 40, path({{"um", 420, 440}}, false), End::no, ""}}},
        {"speech more than a second after the noise is not its tail",
         {{0, 400, noise, End::noise, ""},
          {101, 100, path({{"the", 600, 620}, {"meeting", 640, 680}}, false), End::no, "the meeting"}}},
        {"noise's tail alone keeps the next utterance in the noise",
         {{0, 400, noise, End::noise, ""},
          {20, 40, path({{"um", 420, 440}}, false), End::no, ""},
          {50, 100, path({{"the", 500, 520}, {"meeting", 540, 580}}, false), End::no, "meeting"}}},
        {"an utterance with speech after the noise ends the noise",
         {{0, 400, noise, End::noise, ""},
          {20, 100, path({{"the", 420, 440}, {"meeting", 445, 500}}, false), End::no, "the meeting"},
          {10, 100, path({{"starts", 510, 530}, {"now", 550, 580}}, false), End::no, "starts now"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UtteranceRules rules({200, 35, true, 2000});
        int n = 0;
        for (const auto& u : c.story) {
            SCOPED_TRACE("utterance " + std::to_string(++n));
            EXPECT_EQ(rules.fed(u.silenceFrames * kFrame, false), UtteranceRules::Heard::nothing);
            EXPECT_EQ(rules.fed(u.speechFrames * kFrame, true), UtteranceRules::Heard::speaking);
            const auto words = rules.speechWords(u.final);
            EXPECT_EQ(textOf(words), u.expected);
            rules.closed(u.end, !words.empty());
        }
    }
}

TEST(UtteranceRules, RangeRunsFromTheFirstWordToTheLast) {
    const WordPath p = path({{"go", 46, 63}, {"meters", 153, 211}}, false);
    UtteranceRules rules({200, 35, true, 2000});
    const auto range = rangeOf(rules.speechWords(p));
    EXPECT_DOUBLE_EQ(range.start.seconds(), 0.46);
    EXPECT_DOUBLE_EQ(range.end().seconds(), 2.12);
    EXPECT_FALSE(rangeOf({}).start.isNumeric());
    EXPECT_EQ(speechText(rules, path({}, false)), "");
}
