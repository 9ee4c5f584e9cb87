// getAuthorizationStatus and requestAuthorization: both ask the notification
// centre and settle their promise from its completion.
#include "Exports.h"
#include "Frame.h"
#include "platform/notifications/UNUserNotificationCenter.h"

namespace pindrel {
namespace {

// Alert and sound; never the badge.
constexpr platform::UNAuthorizationOptions kRequestedOptions =
    platform::UNAuthorizationOptionSound | platform::UNAuthorizationOptionAlert;
// Sound is 2 and alert is 4, so the mask is 2 | 4 = 6; the build stops if the badge bit, 1, ever
// slips in.
static_assert(kRequestedOptions == 6);

// Returns string literals only, because StringResult keeps the pointer without copying it and the
// JavaScript thread reads it later.
const char* StatusName(platform::UNAuthorizationStatus status) {
    switch (status) {
    case platform::UNAuthorizationStatusNotDetermined: return "not-determined";
    case platform::UNAuthorizationStatusDenied: return "denied";
    case platform::UNAuthorizationStatusAuthorized: return "authorized";
    case platform::UNAuthorizationStatusProvisional: return "provisional";
    // A status without a case here still resolves the promise with a string instead of leaving it
    // open.
    default: return "unknown";
    }
}

// Rejects the promise with the exception's reason. This is the one Deliver the call is owed, so it
// relies on a centre call that throws not running its completion handler as well.
void DeliverException(const PendingCall& call, const platform::NSException& exception) {
    Deliver(call, ErrorResult(exception.reason()));
}

}  // namespace

napi_value GetAuthorizationStatus(napi_env env, napi_callback_info /*info*/) {
    napi_value promise = nullptr;
    const std::optional<PendingCall> call = BeginCall(env, &promise);
    // BeginCall has already rejected the promise, and there is no call to deliver to.
    if (!call) return promise;

    try {
        auto centre = platform::UNUserNotificationCenter::currentNotificationCenter();
        // The handler may run after this function has returned, so it captures its own copy of the
        // call, not a reference to the local.
        centre->getNotificationSettingsWithCompletionHandler(
            [call = *call](platform::UNNotificationSettings settings) {
                Deliver(call, StringResult(StatusName(settings.authorizationStatus)));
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
                // An error outranks the flag and rejects. A plain refusal is no error: granted ==
                // false without one resolves the promise with false.
                Deliver(call, error ? NSErrorResult(*error) : BooleanResult(granted));
            });
    } catch (const platform::NSException& exception) {
        DeliverException(*call, exception);
    }
    return promise;
}

}  // namespace pindrel
