#include "Frame.h"

#include <cstdlib>
#include <cstring>

namespace pindrel {
namespace {

constexpr const char* kFallbackErrorMessage = "UserNotifications call failed";

void FreePendingCall(napi_env /*env*/, void* finalize_data, void* /*hint*/) {
    std::free(finalize_data);
}

// Runs on the JavaScript thread for the single result of one call. During
// teardown (no env) Node may already have finalized the PendingCall, so the
// context is not touched then.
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
}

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

PendingCall* BeginCall(napi_env env, const char* name, napi_value* promise) {
    auto* call = static_cast<PendingCall*>(std::calloc(1, sizeof(PendingCall)));
    napi_deferred deferred = nullptr;
    napi_create_promise(env, &deferred, promise);
    if (call == nullptr) {
        // Out of memory before anything was started: refuse the call the way
        // a failed thread-safe function is refused.
        napi_value message = nullptr;
        napi_value error = nullptr;
        napi_create_string_utf8(env, "Could not create thread-safe function", NAPI_AUTO_LENGTH, &message);
        napi_create_error(env, nullptr, message, &error);
        napi_reject_deferred(env, deferred, error);
        return nullptr;
    }
    call->deferred = deferred;

    napi_value resource_name = nullptr;
    napi_create_string_utf8(env, name, NAPI_AUTO_LENGTH, &resource_name);
    const napi_status status = napi_create_threadsafe_function(
        env, nullptr, nullptr, resource_name, 0, 1, call, FreePendingCall, call, SettleOnJsThread,
        &call->tsfn);
    if (status != napi_ok) {
        napi_value message = nullptr;
        napi_value error = nullptr;
        napi_create_string_utf8(env, "Could not create thread-safe function", NAPI_AUTO_LENGTH, &message);
        napi_create_error(env, nullptr, message, &error);
        napi_reject_deferred(env, call->deferred, error);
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
    if (napi_call_threadsafe_function(tsfn, result, napi_tsfn_blocking) != napi_ok) {
        FreeCallResult(result);
    }
    napi_release_threadsafe_function(tsfn, napi_tsfn_release);
}

void FreeCallResult(CallResult* result) {
    if (result == nullptr) return;
    std::free(result->message);
    std::free(result);
}

CallResult* ErrorResult(const std::optional<std::string>& message) {
    CallResult* result = NewResult(kResultError);
    if (result == nullptr) return nullptr;
    const char* text =
        (message && IsValidUtf8(*message)) ? message->c_str() : kFallbackErrorMessage;
    result->message = strdup(text);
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
