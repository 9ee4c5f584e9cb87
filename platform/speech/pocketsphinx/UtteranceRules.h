#pragma once
// When an utterance ends and which of its words are speech, decided from the
// recognizer's word timings alone, so that the rules can be checked on made-up
// paths without a decoder. Positions are absolute on the stream's timeline:
// samples fed, and frames of 10 ms.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/speech/CMTime.h"

namespace platform::pocketsphinx {

inline constexpr int kFramesPerSecond = 100;
inline constexpr std::size_t kSampleRate = 16000;  // what the acoustic model was trained on
inline constexpr std::size_t kSamplesPerFrame = kSampleRate / kFramesPerSecond;

// The best path so far (or the utterance's, once it has ended): its words
// with their frames, and how it ends.
struct WordPath {
    struct Word {
        std::string text;  // as the dictionary spells it, with any "(2)" of a variant
        int first = 0, last = 0;
        int frames() const { return last - first + 1; }
    };
    std::vector<Word> words;
    bool endsInWord = false;
};

class UtteranceRules {
public:
    struct Limits {
        // Frames beyond which a "word" is taken for noise.
        int maxWordFrames = 200;
        // Frames without a word after which an utterance ends, when
        // endOnWordSilence; the detection's own wait for silence.
        int wordSilenceFrames = 35;
        bool endOnWordSilence = true;
        // Frames after the first speech at which an utterance ends anyway.
        int maxUtteranceFrames = 2000;
    };

    // What the audio just fed means for the open utterance.
    enum class Heard {
        nothing,   // no speech yet: nothing to look at
        ended,     // the detection closed the utterance after speech
        speaking,  // look at the path (check, partial results)
    };
    // Why an utterance in speech ends now, if it does.
    enum class End { no, wordSilence, noise, tooLong };

    explicit UtteranceRules(Limits limits) : limits_(limits) {}

    // `samples` more went into the open utterance; `inSpeech` is the
    // detection's state after them.
    Heard fed(std::size_t samples, bool inSpeech);
    // Whether the path heard so far ends the utterance; `framesDecoded` is
    // the position of the decoder's last frame plus one.
    End check(const WordPath& path, int framesDecoded) const;
    // The words of a path that are speech.
    std::vector<const WordPath::Word*> speechWords(const WordPath& path) const;
    // The utterance has been closed (for `end`, or at the end of input) and
    // its final path held speech words or not.
    void closed(End end, bool hadSpeech);

    bool heardSpeech() const { return heardSpeech_; }
    // The utterance's speech began within a second of noise heard as a word.
    bool beganInNoise() const { return beganInNoise_; }
    std::size_t samplesFed() const { return fed_; }

private:
    Limits limits_;
    std::size_t fed_ = 0;
    bool heardSpeech_ = false;
    std::size_t speechSamples_ = 0;  // fed since the utterance first heard speech
    // Noise heard as a word: where it was last heard (samples fed), and
    // whether this utterance began while it went on.
    std::optional<std::size_t> noiseHeardUntil_;
    bool beganInNoise_ = false;
};

// The words as the decoder's hypothesis spells them: variants' "(2)" dropped.
std::string textOf(const std::vector<const WordPath::Word*>& words);
// From the first word's first frame to the last word's last.
CMTimeRange rangeOf(const std::vector<const WordPath::Word*>& words);

}  // namespace platform::pocketsphinx
