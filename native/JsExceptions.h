#pragma once
// What the addons do with an exception that JavaScript raises inside one of
// their Node-API calls (a callback, a getter, a proxy trap): it is the
// caller's own business, and left pending it would make every later
// Node-API call of that turn fail. Header only: each addon compiles its own
// copy and the modules stay independent of one another.
#include <node_api.h>

namespace addons {

// Drops the exception a failed call left pending, if any. True when there
// was one.
inline bool DropPendingException(napi_env env) {
    bool pending = false;
    if (napi_is_exception_pending(env, &pending) != napi_ok || !pending) return false;
    napi_value ignored = nullptr;
    napi_get_and_clear_last_exception(env, &ignored);
    return true;
}

}  // namespace addons
