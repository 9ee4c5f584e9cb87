#pragma once
// The pocketsphinx engine's own settings, chosen by measurement
// and adjustable by its benchmarks (the program itself has no such knobs).
#include <array>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace platform::pocketsphinx {

// Cepstral coefficients per frame in the acoustic model's features.
inline constexpr std::size_t kCepstra = 13;

struct DecoderTuning {
    // The second passes at the end of each utterance. The lattice best path
    // gives the first utterance of a stream fewer errors for a few
    // milliseconds of its final; the flat-lexicon pass costs CPU and up to
    // a quarter of a second of latency with more errors.
    bool fwdflat = false;  // flat-lexicon pass
    bool bestpath = true;  // lattice best-path pass at the end of each utterance
    // Most HMMs kept active per frame (the decoder's default is 30000).
    // Measured on the librivox set: 5000 takes about a fifth off the CPU with
    // the same words; 3000 starts to lose words.
    int maxActiveHmms = 5000;
    // Frames of silence (10 ms each) after which the voice-activity detection
    // closes an utterance; the decoder's default is 50. The final result cannot
    // come sooner than this after the speech ends: 35 gives the same words as
    // 50 on the librivox set (25 did as well there, but splits ordinary phrase
    // pauses).
    int vadPostspeechFrames = 35;
    // Also end an utterance once the recognizer's best path has had no word for
    // that many frames. The detection can hear a breath after the last word
    // as speech and start counting late (up to 0.6 s from the last word to the
    // final on the librivox set); with this, at most about 0.45 s, with the
    // same words there and on the synthesized lead-in streams.
    bool endOnWordSilence = true;
    // Frames (10 ms each) beyond which a "word" is taken for noise: it is left
    // out of the results, and an utterance whose best path ends in one ends.
    // The longest word in the librivox recordings lasts 0.81 s; steady
    // pulsing noise (a fan, music) is heard as one word that stretches for as
    // long as the noise lasts.
    int maxWordFrames = 200;
    // Frames after the first speech at which an utterance ends whatever the
    // audio does, so that speech that never pauses (or noise heard as words)
    // still gives finals at a steady pace and the decoder's memory, which
    // grows with the utterance, stays bounded.
    int maxUtteranceFrames = 2000;
    // Share of the hotword model in the interpolation. Measured (bench/speed/transcribe.py
    // hotwords): rare names recognised from 0.05 up; the small cost on speech
    // without them comes from interpolating at all and does not grow up to 0.5.
    float hotwordWeight = 0.2f;

    // The first sentence of a stream. The decoder normalizes cepstra by a
    // mean it learns from the speech it has heard; a fresh decoder has heard
    // none and starts from the model's, which is that of one quiet
    // recording, far below speech at ordinary levels. So a stream starts
    // from `cepstralPrior`, the mean of speech at ordinary levels over
    // several voices (bench/speed/cepstral_mean), and once the first
    // utterance has `warmUpFrames` frames the utterance starts again with a
    // mean that blends the prior, counted as `priorFrames` frames, with
    // those frames, and the audio heard so far is decoded again. The blend
    // holds at any input level, where the prior alone does not. Until an
    // utterance with words has taught the decoder its own mean, every
    // utterance warms up this way.
    bool warmUp = true;
    int warmUpFrames = 50;
    // Pieces of audio (one buffer each) whose frames' mean loudness (the
    // first cepstral coefficient) lies more than this below the loudest
    // piece's do not count: a lead-in of near-digital silence that the
    // detection takes for speech at the start of a stream would drag the
    // mean far below the speech's (near-digital silence lies about 45 below
    // speech; 12 instead of 20 costs words on recorded speech).
    float warmUpFloor = 20.0f;
    int priorFrames = 50;
    std::array<float, kCepstra> cepstralPrior{55.43f, 4.36f,  -0.39f, 14.99f, -3.11f, -0.49f, -2.25f,
                                              -8.78f, -1.02f, -2.52f, 2.39f,  -1.48f, 1.58f};
    // Audio kept for decoding again: the most of the lead-in before the
    // speech that is kept (the detection's own look-back is 0.2 s), and the
    // most of the utterance before the warm-up gives up on it.
    std::size_t maxLeadInSamples = 16000;
    std::size_t maxWarmUpSamples = 5 * 16000;

    // Further decoder options as name/value pairs, for benchmarks. A feature
    // option that the acoustic model's feat.params sets (-lowerf, -cmninit,
    // ...) reaches the decoder through a copy of that file: the decoder reads
    // the file after its command line and would silently undo the option.
    std::vector<std::pair<std::string, std::string>> extra;
};
DecoderTuning& decoderTuning();

// The text of a feat.params file (one "-name value" a line) with the given
// options in place of its own. The options it does not set are returned in
// `rest`: the command line serves for them.
std::string featureParamsWith(const std::string& featParams,
                              const std::vector<std::pair<std::string, std::string>>& options,
                              std::vector<std::pair<std::string, std::string>>& rest);

}  // namespace platform::pocketsphinx
