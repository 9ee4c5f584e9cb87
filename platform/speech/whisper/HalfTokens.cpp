#include "platform/speech/whisper/HalfTokens.h"

#include <algorithm>
#include <array>
#include <bit>
#include <vector>

#include "platform/speech/whisper/Error.h"

namespace platform::whisper {

namespace {

constexpr std::array<char, 8> kMagic = {'W', 'T', 'O', 'K', 'F', '1', '6', '\2'};

}  // namespace

std::uint16_t toHalf(float f) {
    const std::uint32_t x = std::bit_cast<std::uint32_t>(f);
    const std::uint32_t sign = (x >> 16) & 0x8000u;
    const std::uint32_t absx = x & 0x7fffffffu;
    if (absx >= 0x7f800000u)
        return static_cast<std::uint16_t>(sign | 0x7c00u | (absx > 0x7f800000u ? 0x200u : 0));
    if (absx >= 0x477ff000u)
        return static_cast<std::uint16_t>(sign | 0x7c00u);  // rounds past the largest half
    if (absx < 0x38800000u) {
        // A subnormal half (or zero): the value in units of 2^-24, rounded to even.
        const float scaled = std::bit_cast<float>(absx) * 16777216.0f;
        const float rounded = scaled + 12582912.0f - 12582912.0f;  // to nearest even integer
        return static_cast<std::uint16_t>(sign | static_cast<std::uint32_t>(rounded));
    }
    const std::uint32_t mantissaOdd = (absx >> 13) & 1u;
    const std::uint32_t rounded = absx + 0xfffu + mantissaOdd;
    return static_cast<std::uint16_t>(sign | ((rounded - 0x38000000u) >> 13));
}

float fromHalf(std::uint16_t h) {
    const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
    const std::uint32_t exponent = (h >> 10) & 0x1fu, mantissa = h & 0x3ffu;
    if (exponent == 0) {
        const float v = static_cast<float>(mantissa) / 16777216.0f;
        return sign ? -v : v;
    }
    if (exponent == 31) return std::bit_cast<float>(sign | 0x7f800000u | (mantissa << 13));
    return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

HalfTokens HalfTokens::openOrMake(const std::filesystem::path& modelFile, std::span<const float> tokens,
                                  int rows, int cols) {
    if (tokens.size() != static_cast<std::size_t>(rows) * cols)
        throw Error("token embedding of the wrong size");
    const DerivedFile::Kind kind{kMagic,
                                 "tokens-f16",
                                 {static_cast<std::uint64_t>(rows), static_cast<std::uint64_t>(cols), 0, 0},
                                 tokens.size() * sizeof(std::uint16_t)};
    auto file = DerivedFile::open(modelFile, kind);
    if (!file)
        file = DerivedFile::make(modelFile, kind, [&](const DerivedFile::Put& put) {
            std::vector<std::uint16_t> chunk;
            const std::size_t step = 1 << 20;
            for (std::size_t i = 0; i < tokens.size(); i += step) {
                const std::size_t n = std::min(step, tokens.size() - i);
                chunk.resize(n);
                for (std::size_t j = 0; j < n; ++j) chunk[j] = toHalf(tokens[i + j]);
                put(chunk.data(), n * sizeof(std::uint16_t));
            }
        });
    const auto* values = static_cast<const std::uint16_t*>(file->payload());
    return HalfTokens(std::move(*file), {values, tokens.size()});
}

}  // namespace platform::whisper
