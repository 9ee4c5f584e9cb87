#pragma once
// A half-precision copy of the token embedding, which the logits read in
// full at every decoding step: the decoder's largest read, halved. It is
// kept in a file beside the model's, written once and mapped read-only, so
// that every process shares its pages as it shares the model's.
#include <cstdint>
#include <filesystem>
#include <span>
#include <utility>

#include "platform/speech/whisper/DerivedFile.h"

namespace platform::whisper {

class HalfTokens {
public:
    // Maps `<model file, links resolved>.tokens-f16`, written first from
    // `tokens` ([rows][cols]) when it is missing or was made from another
    // file. Throws Error when it can be neither read nor written.
    static HalfTokens openOrMake(const std::filesystem::path& modelFile, std::span<const float> tokens,
                                 int rows, int cols);

    std::span<const std::uint16_t> values() const { return values_; }  // [rows][cols], IEEE binary16
    const std::filesystem::path& path() const { return file_.path(); }

private:
    HalfTokens(DerivedFile file, std::span<const std::uint16_t> values)
        : file_(std::move(file)), values_(values) {}
    DerivedFile file_;
    std::span<const std::uint16_t> values_;
};

// IEEE binary16 of a float, rounded to nearest even; and back.
std::uint16_t toHalf(float f);
float fromHalf(std::uint16_t h);

}  // namespace platform::whisper
