#pragma once
// The recognizer models this layer knows how to use, and where Debian puts
// them. A locale is supported when it is in this catalogue; its assets are in
// place when all of its model files are.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::speech_models {

struct SpeechModel {
    std::string localeIdentifier;         // e.g. "en_US"
    std::string package;                  // Debian package that installs the files
    std::filesystem::path acousticModel;  // directory
    std::filesystem::path languageModel;
    std::filesystem::path dictionary;

    // Every file the decoder needs is present.
    bool installed() const;
    // What is missing, for error messages; empty when installed.
    std::vector<std::filesystem::path> missingFiles() const;
};

// Directory the catalogue is rooted at; /usr/share/pocketsphinx/model.
std::filesystem::path modelRoot();
// Tests point the catalogue at a directory of their own (never used by the
// program itself).
void setModelRootForTesting(std::filesystem::path root);

std::vector<SpeechModel> knownModels();
std::optional<SpeechModel> modelFor(const std::string& localeIdentifier);

// Decoder settings chosen by measurement; adjustable for benchmarks.
struct DecoderTuning {
    // The second passes at the end of each utterance: measured to cost CPU and
    // end-of-utterance latency with no gain in accuracy on the librivox set.
    bool fwdflat = false;   // flat-lexicon pass
    bool bestpath = false;  // lattice best-path pass at the end of each utterance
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
    // that many frames. The detection can hear a breath after the last word as
    // speech and start counting late (up to 0.6 s from the last word to the
    // final on the librivox set); with this, at most about 0.45 s, with the
    // same words there and on the synthesized lead-in streams.
    bool endOnWordSilence = true;
    // Frames (10 ms each) beyond which a "word" is taken for noise: it is left
    // out of the results, and an utterance whose best path ends in one ends.
    // The longest word in the librivox recordings lasts 0.81 s;
    // steady pulsing noise (a fan, music) is heard as one word that stretches
    // for as long as the noise lasts.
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
    // Further decoder options as name/value pairs, for benchmarks.
    std::vector<std::pair<std::string, std::string>> extra;
};
DecoderTuning& decoderTuning();

}  // namespace platform::speech_models
