#pragma once
// The frame shared by every asynchronous export: one promise per call, settled
// on the JavaScript thread from whichever thread the result is produced on.
#include <node_api.h>

#include <optional>

#include "Results.h"

namespace pindrel {

struct CallQueue;  // per environment (Frame.cpp)

// One JavaScript call whose promise is still open: its deferred and the
// queue of the environment (main thread or worker) that made it. Copied
// freely until Deliver, which must see exactly one copy of it.
struct PendingCall {
    CallQueue* queue;
    napi_deferred deferred;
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

}  // namespace pindrel
