#pragma once
// What pindrel does with exceptions that JavaScript raises inside its calls:
// they are the caller's own business and must never leave one pending, or
// every later Node-API call in that turn would fail.
#include <node_api.h>

#include <cstddef>

#include "native/JsExceptions.h"

namespace pindrel {

using addons::DropPendingException;

// Calls `function` and drops what it throws.
inline void CallDroppingExceptions(napi_env env, napi_value receiver, napi_value function, size_t argc,
                                   const napi_value* argv) {
    if (napi_call_function(env, receiver, function, argc, argv, nullptr) != napi_ok)
        DropPendingException(env);
}

}  // namespace pindrel
