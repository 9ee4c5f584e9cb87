#pragma once
// The native functions behind the addon's four JavaScript exports, and the
// delegate installer that posting shares with the response handler.
#include <node_api.h>

namespace pindrel {

napi_value GetAuthorizationStatus(napi_env env, napi_callback_info info);
napi_value RequestAuthorization(napi_env env, napi_callback_info info);
napi_value ShowNotification(napi_env env, napi_callback_info info);
napi_value SetResponseHandler(napi_env env, napi_callback_info info);

// The identifier of the single action of every category the addon makes;
// responses carrying it are reported as "action".
extern const char kNotificationActionIdentifier[];

// Installs the addon's notification-centre delegate once per process. May
// raise platform::NSException when the centre cannot be reached; the delegate
// then stays uninstalled and a later call tries again. Any JavaScript thread.
void EnsureDelegate();

}  // namespace pindrel
