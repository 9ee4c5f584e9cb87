#pragma once
// The frame shared by every asynchronous export: one promise per call, settled
// on the JavaScript thread from whichever thread the result is produced on.
#include <node_api.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/NSError.h"

namespace pindrel {

struct CallQueue;  // per environment (Frame.cpp)

// One JavaScript call whose promise is still open: its deferred and the
// queue of the environment (main thread or worker) that made it. Copied
// freely until Deliver, which must see exactly one copy of it.
struct PendingCall {
    CallQueue* queue;
    napi_deferred deferred;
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

// Opens a call. Returns nothing when the environment's queue cannot be made;
// the promise is then already rejected and the caller returns it as is.
// While any call of an environment is open, its event loop stays alive.
std::optional<PendingCall> BeginCall(napi_env env, napi_value* promise);

// Hands the result to the call's JavaScript thread, which settles the
// promise; every result ready by then is settled in the same turn, in the
// order delivered. When the call's environment has gone away (a worker
// ended by terminate() or process.exit()), the result is dropped. Exactly
// once per successful BeginCall, any thread.
void Deliver(const PendingCall& call, CallResult* result);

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
