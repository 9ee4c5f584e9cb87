#pragma once
// One whole transcription: locale, speech module, assets, hotwords, formats,
// the reader thread and the results task.
// (Shared declaration: each piece is implemented in its own source file.)
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/audio/AVAudio.h"
#include "platform/speech/AnalyzerInput.h"
#include "transcription/Args.h"
#include "transcription/Hotwords.h"

class Transcriber {
public:
    explicit Transcriber(Args args) : args(std::move(args)) {}

    // Returns after the input has ended and every result has been reported;
    // throws on a failure of the transcription; ends the process with status
    // 2 itself when the locale or the audio format cannot be set up.
    void run();

    const Args args;
};
