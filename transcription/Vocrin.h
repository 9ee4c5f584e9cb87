#pragma once
// vocrin's entry: options, the system check, the transcription and the exit
// status.
struct Vocrin {
    // Returns only when the transcription ended normally (the caller exits
    // with status 0); every other outcome ends the process here or inside
    // the run, with status 1, 2 or 3.
    static void main(int argc, const char* const* argv);
};
