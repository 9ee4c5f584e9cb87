#pragma once
// vocrin's entry: options, the system check, the transcription and the exit
// status.
//
// Threads: the main thread parses the options, starts the run and waits for
// its outcome, or for standard output to fail for good (then the run is left
// to end with the process); it alone writes the closing error event and chooses the exit
// status, so every exit goes through Vocrin::main. The run thread
// (TranscriptionRun::run, unnamed) sets the speech layer up and owns the
// analyzer; it starts the two threads below and waits for both. The results
// thread (reportResults, unnamed) shares the speech module and turns its
// results into events. "stdin-reader" (startReader in AudioIntake.h) owns
// standard input (read until its end or the first SIGINT, SIGTERM or SIGHUP,
// which Vocrin::main turns into a readable pipe) and, once started, the converter; it feeds the analyzer's
// input queue and finishes it. "speech-decode" belongs to the speech layer:
// it drains that queue and produces the module's results. None of them is
// joined: each ends by itself, or with the process, which leaves without
// running destructors (main.cpp). Every thread may write events and
// diagnostics; Events.h serializes them.
struct Vocrin {
    // The exit status: 0 when the transcription ended normally; 1 when it
    // failed or standard output could not be written, 2 when it could not be set up, 3 when the system is too
    // old. The closing error event has been written when it is not 0 (except when standard output failed: a
    // diagnostic says so instead).
    static int main(int argc, const char* const* argv);
};
