#pragma once
// Reading the options object: a key counts only when it holds the named type;
// nothing is converted.
#include <node_api.h>

#include <optional>
#include <string>

namespace pindrel {

// The key's string, whole, as UTF-8; nothing when absent or not a string.
std::optional<std::string> StringProperty(napi_env env, napi_value object, const char* key);

// The key's boolean; false when absent or not a boolean.
bool BoolProperty(napi_env env, napi_value object, const char* key);

}  // namespace pindrel
