#pragma once
// One whole transcription: locale, speech module, assets, hotwords, formats,
// the reader thread and the results task, in the order the host relies on.
#include <optional>

#include "transcription/Args.h"
#include "transcription/Events.h"

// A set-up step that could not be taken: the event the host is shown and the
// status the process exits with. Nothing has been written for it yet.
struct SetupFailure {
    Event event;
    int status;
};

class TranscriptionRun {
public:
    // Standard input is read until its end, or until `stopFd` (when not -1)
    // becomes readable: either way what was read is transcribed to the end.
    explicit TranscriptionRun(Args args, int stopFd = -1) : args(std::move(args)), stopFd(stopFd) {}

    // Returns nothing after the input has ended and every result has been
    // reported; a SetupFailure (status 2) when the locale or the audio format
    // cannot be set up; throws on a failure of the transcription.
    std::optional<SetupFailure> run();

    const Args args;
    const int stopFd;
};
