// Module entry points: the four functions, defined read-only and not
// enumerable on the exports object.
#include <node_api.h>

#include "Exports.h"

extern "C" {

// Node finds this function and the next by their exact names, hence the C linkage; 8 is the
// Node-API version the addon asks for.
NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1(void) { return 8; }

// Runs for each environment that loads the addon, workers included, so it keeps no state of its
// own.
NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
    // napi_default also leaves the properties non-configurable, so scripts can neither delete nor
    // redefine them.
    const napi_property_descriptor descriptors[] = {
        {"getAuthorizationStatus", nullptr, pindrel::GetAuthorizationStatus, nullptr, nullptr, nullptr,
         napi_default, nullptr},
        {"requestAuthorization", nullptr, pindrel::RequestAuthorization, nullptr, nullptr, nullptr,
         napi_default, nullptr},
        {"showNotification", nullptr, pindrel::ShowNotification, nullptr, nullptr, nullptr, napi_default,
         nullptr},
        {"setResponseHandler", nullptr, pindrel::SetResponseHandler, nullptr, nullptr, nullptr, napi_default,
         nullptr},
    };
    napi_define_properties(env, exports, sizeof(descriptors) / sizeof(descriptors[0]), descriptors);
    return exports;
}

}  // extern "C"
