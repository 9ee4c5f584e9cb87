#pragma once
// What the recognizer throws when a model's files cannot be used: a missing
// or damaged file, or one that does not describe a model this code runs.
#include <stdexcept>
#include <string>

namespace platform::whisper {

class Error : public std::runtime_error {
public:
    explicit Error(const std::string& what) : std::runtime_error(what) {}
};

}  // namespace platform::whisper
