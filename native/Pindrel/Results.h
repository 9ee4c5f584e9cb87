#pragma once
// The outcome of one asynchronous call, built on whichever thread it arises
// and handed to the JavaScript thread by Deliver (Frame.h).
#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/NSError.h"

namespace pindrel {

enum : int32_t {
    kResultString = 0,
    kResultBoolean = 1,
    kResultError = 2,
};

// The outcome of one call. Made zero-filled by its producer on any thread;
// ownership moves to the JavaScript thread with Deliver.
struct CallResult {
    int32_t kind;
    const char* text;  // kResultString: a constant, never freed
    bool flag;         // kResultBoolean
    char* message;     // kResultError: owned heap copy
};

// Result builders, callable on any thread. They return null only when memory
// runs out; Deliver and SettleReady (Frame.cpp) accept a null result.
CallResult* StringResult(const char* constant);  // a text that lives as long as the module
CallResult* ErrorResult(const std::optional<std::string>& message);
CallResult* NSErrorResult(const platform::NSError& error);
CallResult* BooleanResult(bool value);

// The messages of errors that more than one export raises.
inline constexpr char kFallbackErrorMessage[] = "UserNotifications call failed";
inline constexpr char kNoThreadSafeFunctionMessage[] = "Could not create thread-safe function";

// What an error carrying this reason says: the reason, or the fallback when
// there is none or it is not UTF-8 (JavaScript strings are made from UTF-8).
// Points into reason, or at a constant.
const char* ErrorMessageFor(const std::optional<std::string>& reason);

// Frees a result and the message it owns.
void FreeCallResult(CallResult* result);

}  // namespace pindrel
