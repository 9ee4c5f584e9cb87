// getAuthorizationStatus and requestAuthorization: both ask the notification
// centre and settle their promise from its completion.
#include <cstdint>
#include <cstdlib>

#include "Exports.h"
#include "Frame.h"
#include "platform/notifications/UNUserNotificationCenter.h"

namespace pindrel {
namespace {

// Alert and sound; never the badge.
constexpr platform::UNAuthorizationOptions kRequestedOptions =
    platform::UNAuthorizationOptionSound | platform::UNAuthorizationOptionAlert;
static_assert(kRequestedOptions == 6);

const char* StatusName(platform::UNAuthorizationStatus status) {
    switch (static_cast<std::uint64_t>(status)) {
    case 0: return "not-determined";
    case 1: return "denied";
    case 2: return "authorized";
    case 3: return "provisional";
    default: return "unknown";
    }
}

void DeliverException(const PendingCall& call, const platform::NSException& exception) {
    Deliver(call, ErrorResult(exception.reason()));
}

}  // namespace

napi_value GetAuthorizationStatus(napi_env env, napi_callback_info /*info*/) {
    napi_value promise = nullptr;
    const std::optional<PendingCall> call = BeginCall(env, &promise);
    if (!call) return promise;

    try {
        auto centre = platform::UNUserNotificationCenter::currentNotificationCenter();
        centre->getNotificationSettingsWithCompletionHandler(
            [call = *call](platform::UNNotificationSettings settings) {
                auto* result = static_cast<CallResult*>(std::calloc(1, sizeof(CallResult)));
                if (result != nullptr) {
                    result->kind = kResultString;
                    result->text = StatusName(settings.authorizationStatus);
                }
                Deliver(call, result);
            });
    } catch (const platform::NSException& exception) {
        DeliverException(*call, exception);
    }
    return promise;
}

napi_value RequestAuthorization(napi_env env, napi_callback_info /*info*/) {
    napi_value promise = nullptr;
    const std::optional<PendingCall> call = BeginCall(env, &promise);
    if (!call) return promise;

    try {
        auto centre = platform::UNUserNotificationCenter::currentNotificationCenter();
        centre->requestAuthorizationWithOptions(
            kRequestedOptions, [call = *call](bool granted, std::optional<platform::NSError> error) {
                Deliver(call, error ? NSErrorResult(*error) : BooleanResult(granted));
            });
    } catch (const platform::NSException& exception) {
        DeliverException(*call, exception);
    }
    return promise;
}

}  // namespace pindrel
