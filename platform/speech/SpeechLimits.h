#pragma once
// What the recognizer behind the layer can take, for a program to size its
// own intake by. The platform's analyzer never needs to be asked; a
// recognizer of ours has measured limits that the program must not guess.
#include <chrono>
#include <cstddef>

namespace platform {

struct SpeechLimits {
    // Contextual strings beyond this many are not used: reading more only
    // costs memory and time.
    std::size_t maxContextualStrings = 0;
    // Audio that may wait for the analyzer: a producer that keeps to it never
    // runs far ahead, and an early end leaves at most this much to analyse.
    std::chrono::milliseconds maxQueuedAudio{0};
};

// The limits of the engine this process uses; all zero when no engine can
// be used (the first call of the transcriber then says why).
SpeechLimits speechLimits();

}  // namespace platform
