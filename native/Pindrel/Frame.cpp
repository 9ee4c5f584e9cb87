#include "Frame.h"

#include <cstdlib>

namespace pindrel {
namespace {

// Rejects at once, before the export returns: nothing was started.
void RejectNow(napi_env env, napi_deferred deferred) {
    napi_value message = nullptr;
    napi_value error = nullptr;
    napi_create_string_utf8(env, kNoThreadSafeFunctionMessage, NAPI_AUTO_LENGTH, &message);
    napi_create_error(env, nullptr, message, &error);
    napi_reject_deferred(env, deferred, error);
}

void FreePendingCall(napi_env /*env*/, void* finalize_data, void* /*hint*/) {
    std::free(finalize_data);
}

// Runs on the JavaScript thread for the single result of one call, and gives
// up the call's thread-safe function there: the producing thread never
// touches it again after handing the result over, so a worker that settles
// the promise and ends at once cannot finalize it under that thread's feet.
// During teardown (no env) Node may already have finalized the PendingCall,
// so the context is not touched then.
void SettleOnJsThread(napi_env env, napi_value /*js_callback*/, void* context, void* data) {
    auto* result = static_cast<CallResult*>(data);
    if (env != nullptr && result != nullptr) {
        auto* call = static_cast<PendingCall*>(context);
        napi_value value = nullptr;
        switch (result->kind) {
        case kResultString:
            napi_create_string_utf8(env, result->text, NAPI_AUTO_LENGTH, &value);
            napi_resolve_deferred(env, call->deferred, value);
            break;
        case kResultBoolean:
            napi_get_boolean(env, (result->flag & 1) != 0, &value);
            napi_resolve_deferred(env, call->deferred, value);
            break;
        case kResultError: {
            napi_value message = nullptr;
            napi_create_string_utf8(env, result->message, NAPI_AUTO_LENGTH, &message);
            napi_create_error(env, nullptr, message, &value);
            napi_reject_deferred(env, call->deferred, value);
            break;
        }
        default:
            break;
        }
    }
    FreeCallResult(result);
    if (env != nullptr) napi_release_threadsafe_function(static_cast<PendingCall*>(context)->tsfn, napi_tsfn_release);
}

}  // namespace

PendingCall* BeginCall(napi_env env, const char* name, napi_value* promise) {
    auto* call = static_cast<PendingCall*>(std::calloc(1, sizeof(PendingCall)));
    napi_deferred deferred = nullptr;
    napi_create_promise(env, &deferred, promise);
    if (call == nullptr) {
        // Out of memory: refused the way a failed thread-safe function is.
        RejectNow(env, deferred);
        return nullptr;
    }
    call->deferred = deferred;

    napi_value resource_name = nullptr;
    napi_create_string_utf8(env, name, NAPI_AUTO_LENGTH, &resource_name);
    const napi_status status = napi_create_threadsafe_function(
        env, nullptr, nullptr, resource_name, 0, 1, call, FreePendingCall, call, SettleOnJsThread,
        &call->tsfn);
    if (status != napi_ok) {
        RejectNow(env, call->deferred);
        std::free(call);
        return nullptr;
    }
    // Left referenced on purpose: an open call keeps the event loop alive
    // until its promise has been settled.
    return call;
}

void Deliver(napi_threadsafe_function tsfn, CallResult* result) {
    // The queue is unbounded, so a blocking call never waits, not even on the
    // JavaScript thread.
    const napi_status status = napi_call_threadsafe_function(tsfn, result, napi_tsfn_blocking);
    if (status == napi_ok) return;  // released by SettleOnJsThread
    FreeCallResult(result);
    // A closing function (its environment is going away) counts as given up.
    if (status != napi_closing) napi_release_threadsafe_function(tsfn, napi_tsfn_release);
}

}  // namespace pindrel
