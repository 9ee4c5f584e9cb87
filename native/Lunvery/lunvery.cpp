// getLunvery(): a synchronous snapshot of the application's notification
// permission and alert style. It blocks the JavaScript thread for at most
// 3 seconds and reports every failure inside the returned object.
#include <node_api.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/notifications/UNUserNotificationCenter.h"

namespace {

using platform::NSException;
using platform::UNNotificationSettings;
using platform::UNUserNotificationCenter;

constexpr auto kSettingsTimeout = std::chrono::seconds(3);
constexpr const char* kTimeoutText = "timeout waiting for UNUserNotificationCenter";
// Stands for an exception part that is absent.
constexpr const char* kAbsentPart = "(null)";

constexpr const char* kStatusNames[] = {"notDetermined", "denied", "authorized", "provisional"};
constexpr const char* kAlertStyleNames[] = {"none", "banner", "alert"};
constexpr const char* kUnknown = "unknown";

// Wakes the waiting call once. A condition variable rather than
// std::binary_semaphore: libstdc++'s timed semaphore wait overshoots its
// deadline by tens of milliseconds, and the call must not block longer than
// its bound.
struct OneShotEvent {
    std::mutex mutex;
    std::condition_variable cv;
    bool raised = false;

    void raise() {
        {
            std::lock_guard lock(mutex);
            raised = true;
        }
        cv.notify_all();
    }
    bool waitUntil(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex);
        return cv.wait_until(lock, deadline, [this] { return raised; });
    }
};

// One call's answer. The completion may run after the call has returned
// (after a time-out), so it co-owns this state and the event.
struct ReplyState {
    std::atomic<int64_t> status{0};
    std::atomic<int64_t> alertStyle{0};
    std::atomic<bool> received{false};  // release after both values; acquire before reading them
};

// Compared as unsigned: a negative value falls outside the table.
template <size_t N>
const char* NameFor(const char* const (&names)[N], bool received, int64_t value) {
    if (!received || static_cast<uint64_t>(value) >= N) return kUnknown;
    return names[value];
}

std::string ExceptionText(const NSException& e) {
    return (e.name() ? *e.name() : kAbsentPart) + std::string(": ") +
           (e.reason() ? *e.reason() : kAbsentPart);
}

napi_value GetLunvery(napi_env env, napi_callback_info) {
    auto state = std::make_shared<ReplyState>();
    auto answered = std::make_shared<OneShotEvent>();
    std::optional<std::string> errorText;

    std::shared_ptr<UNUserNotificationCenter> centre;
    bool requested = false;
    try {
        centre = UNUserNotificationCenter::currentNotificationCenter();
        centre->getNotificationSettingsWithCompletionHandler(
            [answered, state](UNNotificationSettings settings) {
                state->status.store(settings.authorizationStatus, std::memory_order_relaxed);
                state->alertStyle.store(settings.alertStyle, std::memory_order_relaxed);
                state->received.store(true, std::memory_order_release);
                answered->raise();
            });
        requested = true;
    } catch (const NSException& e) {
        errorText = ExceptionText(e);
    }
    if (requested) {
        // Measured from when the request call has returned.
        const auto deadline = std::chrono::steady_clock::now() + kSettingsTimeout;
        if (!answered->waitUntil(deadline)) errorText = kTimeoutText;
    }
    answered.reset();
    centre.reset();

    const bool received = state->received.load(std::memory_order_acquire);
    const int64_t status = state->status.load(std::memory_order_relaxed);
    const int64_t alertStyle = state->alertStyle.load(std::memory_order_relaxed);

    napi_value reply = nullptr, value = nullptr;
    napi_create_object(env, &reply);
    napi_create_string_utf8(env, NameFor(kStatusNames, received, status), NAPI_AUTO_LENGTH, &value);
    napi_set_named_property(env, reply, "status", value);
    napi_create_string_utf8(env, NameFor(kAlertStyleNames, received, alertStyle), NAPI_AUTO_LENGTH, &value);
    napi_set_named_property(env, reply, "alertStyle", value);
    if (errorText)
        napi_create_string_utf8(env, errorText->c_str(), NAPI_AUTO_LENGTH, &value);
    else
        napi_get_null(env, &value);
    napi_set_named_property(env, reply, "error", value);
    return reply;
}

}  // namespace

extern "C" {

NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1(void) { return 8; }

NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
    napi_value function = nullptr;
    napi_create_function(env, "getLunvery", NAPI_AUTO_LENGTH, GetLunvery, nullptr, &function);
    napi_set_named_property(env, exports, "getLunvery", function);
    return exports;
}

}  // extern "C"
