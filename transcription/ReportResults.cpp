#include "transcription/ReportResults.h"

#include <chrono>
#include <cstdint>
#include <optional>

#include "transcription/Events.h"

namespace {

bool isBlank(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
        case 0x20: case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Decodes the UTF-8 sequence at s[i]; its length goes to *len. Bytes that do
// not form a valid sequence decode as themselves (never blank) with length 1.
char32_t decodeAt(const std::string& s, std::size_t i, std::size_t* len) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = b(i);
    std::size_t n = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) {
        *len = 1;
        return 0xFFFD;
    }
    char32_t c = n == 1 ? lead : lead & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) {
            *len = 1;
            return 0xFFFD;
        }
        c = (c << 6) | (b(i + k) & 0x3F);
    }
    *len = n;
    return c;
}

std::optional<double> secondsOf(const platform::CMTime& t) {
    if (!t.isNumeric()) return std::nullopt;
    return t.seconds();
}

}  // namespace

std::string trimmedTranscript(const std::string& text) {
    std::size_t begin = 0, len = 0;
    while (begin < text.size() && isBlank(decodeAt(text, begin, &len))) begin += len;
    // Walk forward once more to find where the trailing blank run starts.
    std::size_t end = begin, pos = begin;
    while (pos < text.size()) {
        const bool blank = isBlank(decodeAt(text, pos, &len));
        pos += len;
        if (!blank) end = pos;
    }
    return text.substr(begin, end - begin);
}

void reportResults(platform::SpeechTranscriber& module, const std::string& speaker) {
    auto& results = module.results();
    while (auto result = results.next()) {
        const std::string text = trimmedTranscript(result->text.characters());
        if (text.empty()) continue;
        const double t =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        emit(event::result(result->isFinal, speaker, text, t, secondsOf(result->range.start),
                           secondsOf(result->range.end())));
    }
}
