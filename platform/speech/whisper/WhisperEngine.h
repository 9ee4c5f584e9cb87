#pragma once
// The neural engine's settings, chosen by measurement and adjustable by its
// benchmarks (the program itself has no such knobs).
#include <vector>

#include "platform/speech/whisper/VoiceGate.h"

namespace platform::whisper {

struct LiveTuning {
    GateSettings gate;
    // A volatile result at most this often, in seconds of audio, and only
    // while the decoder keeps up with the input.
    double partialInterval = 0.5;
    // After one that showed nothing, the next comes this much sooner.
    double partialRetryInterval = 0.25;
    // The most of the time volatile results may take: the interval grows
    // to keep their cost within it.
    double partialShare = 0.25;
    // No volatile result once the speech has paused this many frames: the
    // final may be due, and should not wait for it.
    int partialQuietFrames = 5;
    // The temperatures a final tries: fewer than offline, where each retry
    // costs only time, because here each one delays the final.
    std::vector<float> finalTemperatures{0.0f, 0.4f, 0.8f};
    // Speech shorter than this gives no volatile result yet.
    double minPartialSeconds = 0.3;
    // An utterance longer than this is cut at its quietest point within the
    // last `cutSearchSeconds`, so a window never overflows and a speaker who
    // never pauses still gets finals.
    double maxUtteranceSeconds = 20.0;
    double cutSearchSeconds = 6.0;
    // Silence encoded after the speech, before the encoding of a silent
    // window takes over for the rest of the 30 s the models were trained
    // on: on their own length alone they repeat themselves on about half of
    // the utterances, with this they write what a whole window gives.
    double paddingSeconds = 2.0;
    // Tokens a volatile result may have, per second of speech, beyond a
    // base: enough for French and German, whose words take more tokens
    // than English ones (at 5, their partials ran out and showed nothing).
    int partialTokensBase = 8;
    double partialTokensPerSecond = 8.0;
    // Prompt tokens the contextual strings may take.
    int promptBudget = 223;
};
LiveTuning& liveTuning();

}  // namespace platform::whisper
