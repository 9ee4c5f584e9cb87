#include "Frame.h"

#include <cstdlib>
#include <mutex>
#include <new>

namespace pindrel {
namespace {

// Orders Deliver against Node finalizing a call's thread-safe function: the
// function is used only while the lock is held and it is not yet finalized.
// One lock for every call; each holds it only for a queue push.
std::mutex gCallLock;

void DropHolder(PendingCall* call) {
    if (call->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        call->~PendingCall();
        std::free(call);
    }
}

// Rejects at once, before the export returns: nothing was started.
void RejectNow(napi_env env, napi_deferred deferred) {
    napi_value message = nullptr;
    napi_value error = nullptr;
    napi_create_string_utf8(env, kNoThreadSafeFunctionMessage, NAPI_AUTO_LENGTH, &message);
    napi_create_error(env, nullptr, message, &error);
    napi_reject_deferred(env, deferred, error);
}

// Runs on the JavaScript thread once Node is done with the function: after
// the result was settled, or when the environment went away first.
void ForgetThreadSafeFunction(napi_env /*env*/, void* finalize_data, void* /*hint*/) {
    auto* call = static_cast<PendingCall*>(finalize_data);
    {
        std::lock_guard<std::mutex> lock(gCallLock);
        call->tsfn = nullptr;
    }
    DropHolder(call);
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
    void* memory = std::malloc(sizeof(PendingCall));
    napi_deferred deferred = nullptr;
    napi_create_promise(env, &deferred, promise);
    if (memory == nullptr) {
        // Out of memory: refused the way a failed thread-safe function is.
        RejectNow(env, deferred);
        return nullptr;
    }
    auto* call = new (memory) PendingCall{deferred, nullptr, {2}};

    napi_value resource_name = nullptr;
    napi_create_string_utf8(env, name, NAPI_AUTO_LENGTH, &resource_name);
    const napi_status status = napi_create_threadsafe_function(
        env, nullptr, nullptr, resource_name, 0, 1, call, ForgetThreadSafeFunction, call, SettleOnJsThread,
        &call->tsfn);
    if (status != napi_ok) {
        RejectNow(env, call->deferred);
        call->~PendingCall();
        std::free(call);
        return nullptr;
    }
    // Left referenced on purpose: an open call keeps the event loop alive
    // until its promise has been settled.
    return call;
}

void Deliver(PendingCall* call, CallResult* result) {
    {
        std::lock_guard<std::mutex> lock(gCallLock);
        // The queue is unbounded, so a blocking call never waits, not even on
        // the JavaScript thread. A finalized function has gone with its
        // environment: nobody is left to settle.
        const napi_status status = call->tsfn == nullptr
                                       ? napi_closing
                                       : napi_call_threadsafe_function(call->tsfn, result, napi_tsfn_blocking);
        if (status != napi_ok) {
            FreeCallResult(result);
            // A closing function (its environment is going away) counts as given up.
            if (status != napi_closing) napi_release_threadsafe_function(call->tsfn, napi_tsfn_release);
        }
        // Otherwise released by SettleOnJsThread.
    }
    DropHolder(call);
}

}  // namespace pindrel
