// The results that cross to the JavaScript thread, built on any thread.
#include <cstdlib>
#include <cstring>

#include "Frame.h"

namespace pindrel {
namespace {

CallResult* NewResult(int32_t kind) {
    auto* result = static_cast<CallResult*>(std::calloc(1, sizeof(CallResult)));
    if (result != nullptr) result->kind = kind;
    return result;
}

}  // namespace

bool IsValidUtf8(const std::string& text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        size_t extra;
        uint32_t cp;
        if (c < 0x80) { ++i; continue; }
        if (c >= 0xC2 && c <= 0xDF) { extra = 1; cp = c & 0x1F; }
        else if (c >= 0xE0 && c <= 0xEF) { extra = 2; cp = c & 0x0F; }
        else if (c >= 0xF0 && c <= 0xF4) { extra = 3; cp = c & 0x07; }
        else return false;
        if (i + extra >= n) return false;
        for (size_t k = 1; k <= extra; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

void FreeCallResult(CallResult* result) {
    if (result == nullptr) return;
    std::free(result->message);
    std::free(result);
}

const char* ErrorMessageFor(const std::optional<std::string>& reason) {
    return (reason && IsValidUtf8(*reason)) ? reason->c_str() : kFallbackErrorMessage;
}

CallResult* ErrorResult(const std::optional<std::string>& message) {
    CallResult* result = NewResult(kResultError);
    if (result == nullptr) return nullptr;
    result->message = strdup(ErrorMessageFor(message));
    return result;
}

CallResult* NSErrorResult(const platform::NSError& error) {
    std::string text = error.domain;
    text += ' ';
    text += std::to_string(error.code);
    text += ": ";
    text += error.localizedDescription;
    return ErrorResult(text);
}

CallResult* BooleanResult(bool value) {
    CallResult* result = NewResult(kResultBoolean);
    if (result != nullptr) result->flag = value;
    return result;
}

}  // namespace pindrel
