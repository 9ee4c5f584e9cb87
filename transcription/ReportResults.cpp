#include "transcription/ReportResults.h"

#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/foundation/Utf8.h"
#include "transcription/Events.h"

namespace {

// White space at either end of a transcript: blanks and line breaks alike.
// An ill-formed piece decodes as U+FFFD, which is neither.
bool isWhiteSpace(char32_t c) { return platform::utf8::isBlank(c) || platform::utf8::isLineBreak(c); }

std::optional<double> secondsOf(const platform::CMTime& t) {
    if (!t.isNumeric()) return std::nullopt;
    return t.seconds();
}

}  // namespace

std::string trimmedTranscript(const std::string& text) {
    std::size_t begin = 0, len = 0;
    while (begin < text.size() && isWhiteSpace(platform::utf8::decodeLenient(text, begin, &len)))
        begin += len;
    // Walk forward once more to find where the trailing blank run starts.
    std::size_t end = begin, pos = begin;
    while (pos < text.size()) {
        const bool blank = isWhiteSpace(platform::utf8::decodeLenient(text, pos, &len));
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
