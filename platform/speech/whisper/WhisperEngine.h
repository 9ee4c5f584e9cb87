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
    // Silence added after the speech before encoding, and the least window
    // encoded: the models were trained on 30 s windows that run on past the
    // speech, and on much shorter ones they tend to repeat themselves (on
    // the recorded and synthesized commands, 10 s with the timestamp rule
    // gave the same words as a whole window; 1 s alone repeated a third of
    // them). Encoding costs in proportion to the window.
    double paddingSeconds = 1.0;
    double minWindowSeconds = 10.0;
    // Tokens a volatile result may have, per second of speech, beyond a base.
    int partialTokensBase = 8;
    double partialTokensPerSecond = 5.0;
    // Prompt tokens the contextual strings may take.
    int promptBudget = 223;
};
LiveTuning& liveTuning();

}  // namespace platform::whisper
