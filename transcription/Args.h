#pragma once
// vocrin's options record, built once from the command line.
#include <optional>
#include <string>

struct Args {
    std::string speaker = "unknown";
    std::string locale = "en_US";
    std::optional<std::string> hotwords;
    double rate = 16000.0;

    // Reads the process's own argument vector (element 0 is the program).
    static Args parse();
    // The same over a given vector; parse() calls this.
    static Args parse(int argc, const char* const* argv);
};
