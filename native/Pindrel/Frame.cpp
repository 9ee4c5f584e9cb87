#include "Frame.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace pindrel {

// What one environment's calls settle through: a single thread-safe function,
// made on the first call and kept for the life of the environment, and the
// results waiting for it. A producer wakes the JavaScript thread only when it
// finds the list empty; the thread then takes every result ready at once.
//
// Held by the environment (until Node finalizes the function) and by every
// open call (until its Deliver); the last one frees it. Node finalizes the
// function when the environment goes away, also while calls are still open,
// so producers learn from tsfn, under the lock, whether to deliver at all.
struct CallQueue {
    std::mutex lock;
    napi_threadsafe_function tsfn = nullptr;                   // null once finalized; under lock
    std::vector<std::pair<napi_deferred, CallResult*>> ready;  // under lock
    std::atomic<int> holders{1};
    // JavaScript thread only.
    size_t open = 0;
    std::vector<std::pair<napi_deferred, CallResult*>> settling;
};

namespace {

void DropHolder(CallQueue* queue) {
    if (queue->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete queue;
}

// Rejects at once, before the export returns: nothing was started.
void RejectNow(napi_env env, napi_deferred deferred) {
    napi_value message = nullptr;
    napi_value error = nullptr;
    napi_create_string_utf8(env, kNoThreadSafeFunctionMessage, NAPI_AUTO_LENGTH, &message);
    napi_create_error(env, nullptr, message, &error);
    napi_reject_deferred(env, deferred, error);
}

// Runs on the JavaScript thread when Node is done with the function: the
// environment is going away. Results still waiting have nobody to settle.
void ForgetQueue(napi_env /*env*/, void* finalize_data, void* /*hint*/) {
    auto* queue = static_cast<CallQueue*>(finalize_data);
    size_t dropped = 0;
    {
        std::lock_guard<std::mutex> lock(queue->lock);
        queue->tsfn = nullptr;
        for (auto& [deferred, result] : queue->ready) FreeCallResult(result);
        dropped = queue->ready.size();
        queue->ready.clear();
    }
    // The environment's own holder, and those of the calls that were waiting.
    for (size_t i = 0; i <= dropped; ++i) DropHolder(queue);
}

void Settle(napi_env env, napi_deferred deferred, const CallResult& result) {
    napi_value value = nullptr;
    switch (result.kind) {
    case kResultString:
        napi_create_string_utf8(env, result.text, NAPI_AUTO_LENGTH, &value);
        napi_resolve_deferred(env, deferred, value);
        break;
    case kResultBoolean:
        napi_get_boolean(env, (result.flag & 1) != 0, &value);
        napi_resolve_deferred(env, deferred, value);
        break;
    case kResultError: {
        napi_value message = nullptr;
        napi_create_string_utf8(env, result.message, NAPI_AUTO_LENGTH, &message);
        napi_create_error(env, nullptr, message, &value);
        napi_reject_deferred(env, deferred, value);
        break;
    }
    default: break;
    }
}

// Runs on the JavaScript thread for every wake-up and settles all results
// ready by then. During teardown (no env) the queue may already be freed, so
// it is not touched then; the finalizer has dropped what was waiting.
void SettleReady(napi_env env, napi_value /*js_callback*/, void* context, void* /*data*/) {
    if (env == nullptr) return;
    auto* queue = static_cast<CallQueue*>(context);
    {
        std::lock_guard<std::mutex> lock(queue->lock);
        queue->settling.swap(queue->ready);
    }
    for (auto& [deferred, result] : queue->settling) {
        // A result that could not be made (no memory) leaves its promise
        // open, but the call no longer keeps the loop alive.
        if (result != nullptr) {
            napi_handle_scope scope = nullptr;
            napi_open_handle_scope(env, &scope);
            Settle(env, deferred, *result);
            napi_close_handle_scope(env, scope);
        }
        FreeCallResult(result);
    }
    const size_t settled = queue->settling.size();
    queue->settling.clear();
    queue->open -= settled;
    if (queue->open == 0) napi_unref_threadsafe_function(env, queue->tsfn);
    // Each settled call gives up the holder it took in BeginCall; the
    // environment still holds one, so this never frees the queue.
    queue->holders.fetch_sub(static_cast<int>(settled), std::memory_order_acq_rel);
}

CallQueue* QueueFor(napi_env env) {
    void* data = nullptr;
    if (napi_get_instance_data(env, &data) == napi_ok && data != nullptr)
        return static_cast<CallQueue*>(data);
    auto* queue = new (std::nothrow) CallQueue();
    if (queue == nullptr) return nullptr;
    napi_value resource_name = nullptr;
    napi_create_string_utf8(env, "pindrel", NAPI_AUTO_LENGTH, &resource_name);
    napi_threadsafe_function tsfn = nullptr;
    if (napi_create_threadsafe_function(env, nullptr, nullptr, resource_name, 0, 1, queue, ForgetQueue, queue,
                                        SettleReady, &tsfn) != napi_ok) {
        delete queue;
        return nullptr;
    }
    queue->tsfn = tsfn;
    // Only open calls keep the loop alive (BeginCall refs it).
    napi_unref_threadsafe_function(env, tsfn);
    napi_set_instance_data(env, queue, nullptr, nullptr);
    return queue;
}

}  // namespace

std::optional<PendingCall> BeginCall(napi_env env, napi_value* promise) {
    napi_deferred deferred = nullptr;
    napi_create_promise(env, &deferred, promise);
    CallQueue* queue = QueueFor(env);
    if (queue == nullptr) {
        RejectNow(env, deferred);
        return std::nullopt;
    }
    queue->holders.fetch_add(1, std::memory_order_relaxed);
    // An open call keeps the event loop alive until its promise has been settled.
    if (queue->open++ == 0) napi_ref_threadsafe_function(env, queue->tsfn);
    return PendingCall{queue, deferred};
}

void Deliver(const PendingCall& call, CallResult* result) {
    CallQueue* queue = call.queue;
    {
        std::lock_guard<std::mutex> lock(queue->lock);
        if (queue->tsfn == nullptr) {
            // The environment has gone away: nobody is left to settle.
            FreeCallResult(result);
        } else {
            const bool wake = queue->ready.empty();
            queue->ready.emplace_back(call.deferred, result);
            // A closing function (its environment is going away) is told
            // nothing; its finalizer drops what is waiting.
            if (wake) napi_call_threadsafe_function(queue->tsfn, nullptr, napi_tsfn_nonblocking);
            // The holder this call took is given up when it is settled.
            return;
        }
    }
    DropHolder(queue);
}

}  // namespace pindrel
