#include "Properties.h"

#include <cstdlib>

#include "JsErrors.h"

namespace pindrel {

// A throwing getter or proxy trap leaves an exception pending. The key then
// counts as absent, and the exception is dropped: left pending, it would make
// the export throw and leave its already opened promise to reject unobserved.

std::optional<std::string> StringProperty(napi_env env, napi_value object, const char* key) {
    bool present = false;
    if (napi_has_named_property(env, object, key, &present) != napi_ok) {
        DropPendingException(env);
        return std::nullopt;
    }
    if (!present) return std::nullopt;

    napi_value value = nullptr;
    napi_valuetype type = napi_undefined;
    if (napi_get_named_property(env, object, key, &value) != napi_ok) {
        DropPendingException(env);
        return std::nullopt;
    }
    if (napi_typeof(env, value, &type) != napi_ok || type != napi_string) return std::nullopt;

    size_t length = 0;
    if (napi_get_value_string_utf8(env, value, nullptr, 0, &length) != napi_ok) return std::nullopt;
    char* buffer = static_cast<char*>(std::malloc(length + 1));
    if (buffer == nullptr) return std::nullopt;
    size_t copied = 0;
    napi_get_value_string_utf8(env, value, buffer, length + 1, &copied);
    std::string text(buffer, copied);
    std::free(buffer);
    return text;
}

bool BoolProperty(napi_env env, napi_value object, const char* key) {
    bool present = false;
    napi_value value = nullptr;
    napi_valuetype type = napi_undefined;
    bool result = false;
    if (napi_has_named_property(env, object, key, &present) != napi_ok) {
        DropPendingException(env);
        return false;
    }
    if (!present) return false;
    if (napi_get_named_property(env, object, key, &value) != napi_ok) {
        DropPendingException(env);
        return false;
    }
    if (napi_typeof(env, value, &type) != napi_ok || type != napi_boolean) return false;
    if (napi_get_value_bool(env, value, &result) != napi_ok) return false;
    return result;
}

}  // namespace pindrel
