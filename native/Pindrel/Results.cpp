// The results that cross to the JavaScript thread, built on any thread.
#include <cstdlib>
#include <cstring>

#include "Results.h"
#include "platform/foundation/Utf8.h"

namespace pindrel {
namespace {

// Zeroed memory leaves message null for the kinds that never set it, so FreeCallResult can free it
// unconditionally. Returns null when memory runs out; Deliver accepts that.
CallResult* NewResult(int32_t kind) {
    auto* result = static_cast<CallResult*>(std::calloc(1, sizeof(CallResult)));
    if (result != nullptr) result->kind = kind;
    return result;
}

}  // namespace

// Frees message but not text, which StringResult only borrows.
void FreeCallResult(CallResult* result) {
    if (result == nullptr) return;
    std::free(result->message);
    std::free(result);
}

// The pointer may point into reason, so use or copy it while that string lives.
const char* ErrorMessageFor(const std::optional<std::string>& reason) {
    return (reason && platform::utf8::isValid(*reason)) ? reason->c_str() : kFallbackErrorMessage;
}

CallResult* StringResult(const char* constant) {
    CallResult* result = NewResult(kResultString);
    if (result != nullptr) result->text = constant;
    return result;
}

CallResult* ErrorResult(const std::optional<std::string>& message) {
    CallResult* result = NewResult(kResultError);
    if (result == nullptr) return nullptr;
    result->message = strdup(ErrorMessageFor(message));
    return result;
}

// Domain "D", code 7 and description "no" give "D 7: no". Invalid UTF-8 in any part makes
// ErrorResult replace the whole text with the fallback.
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
    // Stored as 0 or 1; Settle reads the lowest bit.
    if (result != nullptr) result->flag = value;
    return result;
}

}  // namespace pindrel
