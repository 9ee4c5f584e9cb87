#pragma once
// The frame shared by every asynchronous export: one promise per call, settled
// on the JavaScript thread from whichever thread the result is produced on.
#include <node_api.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/NSError.h"

namespace pindrel {

// One JavaScript call whose promise is still open. Two holders share it: its
// thread-safe function (until Node finalizes that) and whoever produces the
// result (until Deliver). The last of the two frees it. Node finalizes the
// function when its environment goes away, even while the result is still
// being worked out (a worker ended by terminate() or process.exit()), so
// the producer learns from tsfn, under a lock, whether there is still
// somewhere to deliver to.
struct PendingCall {
    napi_deferred deferred;
    napi_threadsafe_function tsfn;  // null once finalized; read and cleared under the call lock
    std::atomic<int> holders;
};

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

// Opens a call. Returns null when the call's thread-safe function cannot be
// made; the promise is then already rejected and the caller returns it as is.
PendingCall* BeginCall(napi_env env, const char* name, napi_value* promise);

// Hands the result to the JavaScript thread, which settles the promise and
// gives up the call's thread-safe function; when the call's environment has
// gone away, the result is dropped. Exactly once per successful BeginCall,
// any thread; the caller must not use the call afterwards.
void Deliver(PendingCall* call, CallResult* result);

// Result builders, callable on any thread. They return null only when memory
// runs out; Deliver and SettleOnJsThread accept a null result.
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
