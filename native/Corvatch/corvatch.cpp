// corvatch: tells JavaScript about every request to quit the application and
// holds back user quits from a chosen list of applications.
//
// HandleQuitEvent is put in front of the application's existing quit handler.
// Each quit event is classified (reason, sender) and reported to the
// JavaScript callback, which the handler calls itself: quit events are
// dispatched on the main thread, which runs JavaScript. Only after the
// callback has returned is the request either answered without quitting or
// handed on to the earlier handler, so a host that the request ends has
// heard of it first, and a request is held back only once JavaScript has
// been told.
#include <node_api.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "native/JsExceptions.h"
#include "platform/appevents/EventHandlers.h"
#include "platform/appevents/NSRunningApplication.h"

using namespace platform;
using addons::DropPendingException;

namespace {

// Written once when an installation succeeds, never freed. Every access is
// on the main thread, where JavaScript and the quit handler run, except the
// list of senders, which the layer's own thread reads once it is published.
AEEventHandlerUPP gHandlerUPP = nullptr;
AEEventHandlerUPP gPreviousHandler = nullptr;
SRefCon gPreviousRefcon = nullptr;
std::atomic<const std::set<std::string>*> gInterceptSenders{nullptr};
napi_env gEnv = nullptr;  // cleared when the environment goes away
napi_ref gCallback = nullptr;
napi_async_context gAsyncContext = nullptr;

constexpr const char kArgumentsMessage[] = "interceptQuitEvents expects (string[], function)";
constexpr std::size_t kIdentifierBufferSize = 256;

const char* QuitReasonName(const AppleEvent* event) {
    OSType code = 0;
    DescType actualType = 0;
    Size actualSize = 0;
    OSErr err =
        AEGetAttributePtr(event, kAEQuitReason, typeType, &actualType, &code, sizeof code, &actualSize);
    if (err != noErr || code == 0) return "user";
    switch (code) {
    case kAELogOut:
    case kAEReallyLogOut: return "logout";
    case kAEShowRestartDialog:
    case kAERestart: return "restart";
    case kAEShowShutdownDialog:
    case kAEShutDown: return "shutdown";
    default: return "system";
    }
}

// The sender's application id, under the platform's name for it: on Linux
// the desktop application id when the sender runs in a desktop application
// scope, else the file name of its executable ("dash" for sh, "python3.11"
// for python3), as NSRunningApplication reads it.
std::optional<std::string> SenderBundleId(const AppleEvent* event) {
    std::int32_t pid = 0;
    DescType actualType = 0;
    Size actualSize = 0;
    OSErr err =
        AEGetAttributePtr(event, keySenderPIDAttr, typeSInt32, &actualType, &pid, sizeof pid, &actualSize);
    if (err != noErr || pid <= 0) return std::nullopt;
    std::shared_ptr<NSRunningApplication> app =
        NSRunningApplication::runningApplicationWithProcessIdentifier(pid);
    if (!app) return std::nullopt;
    std::optional<std::string> id = app->bundleIdentifier();
    if (id && id->empty()) return std::nullopt;
    return id;
}

bool HoldsBack(const char* reason, const std::optional<std::string>& sender) {
    const std::set<std::string>* senders = gInterceptSenders.load(std::memory_order_acquire);
    return senders != nullptr && std::strcmp(reason, "user") == 0 && sender && senders->count(*sender) > 0;
}

// Asked by the layer on its own thread as each quit arrives; answers as
// HandleQuitEvent will.
bool MayHoldQuit(const AppleEvent* preview) {
    return HoldsBack(QuitReasonName(preview), SenderBundleId(preview));
}

void SetString(napi_env env, napi_value object, const char* name, const char* text) {
    napi_value value = nullptr;
    if (text != nullptr)
        napi_create_string_utf8(env, text, NAPI_AUTO_LENGTH, &value);
    else
        napi_get_null(env, &value);
    napi_set_named_property(env, object, name, value);
}

// Calls the callback with one report and returns once it has returned;
// false when it could not be called (the environment is going away). An
// exception it throws is dropped: it must not stop later reports.
bool ReportQuit(const char* reason, const std::optional<std::string>& sender, bool held) {
    napi_env env = gEnv;
    if (env == nullptr || gCallback == nullptr) return false;
    napi_handle_scope scope = nullptr;
    if (napi_open_handle_scope(env, &scope) != napi_ok) return false;
    bool called = false;
    napi_value callback = nullptr, self = nullptr, report = nullptr, intercepted = nullptr, result = nullptr;
    if (napi_get_reference_value(env, gCallback, &callback) == napi_ok && callback != nullptr &&
        napi_get_undefined(env, &self) == napi_ok && napi_create_object(env, &report) == napi_ok &&
        napi_get_boolean(env, held, &intercepted) == napi_ok) {
        SetString(env, report, "reason", reason);
        SetString(env, report, "sender", sender ? sender->c_str() : nullptr);
        napi_set_named_property(env, report, "intercepted", intercepted);
        // In a callback scope, as for any call from the loop: the microtasks
        // and next-tick callbacks it queues run before it counts as
        // returned.
        napi_value resource = nullptr;
        napi_callback_scope callbackScope = nullptr;
        if (napi_create_object(env, &resource) == napi_ok &&
            napi_open_callback_scope(env, resource, gAsyncContext, &callbackScope) == napi_ok) {
            const napi_status status = napi_call_function(env, self, callback, 1, &report, &result);
            called = status == napi_ok;
            if (DropPendingException(env)) called = true;  // it ran and threw
            napi_close_callback_scope(env, callbackScope);
        }
    }
    napi_close_handle_scope(env, scope);
    return called;
}

void ForgetEnvironment(void*) {
    // Quits that arrive while the process ends are passed on unreported.
    if (gCallback != nullptr) napi_delete_reference(gEnv, gCallback);
    if (gAsyncContext != nullptr) napi_async_destroy(gEnv, gAsyncContext);
    gCallback = nullptr;
    gAsyncContext = nullptr;
    gEnv = nullptr;
}

OSErr HandleQuitEvent(const AppleEvent* event, AppleEvent* reply, SRefCon) {
    const char* reason = QuitReasonName(event);
    const std::optional<std::string> sender = SenderBundleId(event);
    bool held = HoldsBack(reason, sender);
    if (!ReportQuit(reason, sender, held)) held = false;
    if (held) return noErr;
    if (gPreviousHandler != nullptr) return gPreviousHandler(event, reply, gPreviousRefcon);
    return errAEEventNotHandled;
}

napi_value InterceptQuitEvents(napi_env env, napi_callback_info cbinfo) {
    size_t argc = 2;
    napi_value argv[2] = {nullptr, nullptr};
    napi_get_cb_info(env, cbinfo, &argc, argv, nullptr, nullptr);

    napi_value result = nullptr;
    if (gHandlerUPP != nullptr) {
        napi_get_boolean(env, true, &result);
        return result;
    }

    bool isArray = false;
    napi_valuetype callbackType = napi_undefined;
    if (argc < 2 || napi_is_array(env, argv[0], &isArray) != napi_ok || !isArray ||
        napi_typeof(env, argv[1], &callbackType) != napi_ok || callbackType != napi_function) {
        napi_throw_type_error(env, nullptr, kArgumentsMessage);
        return nullptr;
    }

    auto senders = std::make_unique<std::set<std::string>>();
    uint32_t length = 0;
    napi_get_array_length(env, argv[0], &length);
    for (uint32_t i = 0; i < length; ++i) {
        napi_value element = nullptr;
        if (napi_get_element(env, argv[0], i, &element) != napi_ok) {
            // A getter that threw leaves its exception pending; it would make
            // this call throw and every later Node-API call fail.
            DropPendingException(env);
            continue;
        }
        char buffer[kIdentifierBufferSize];
        size_t copied = 0;
        if (napi_get_value_string_utf8(env, element, buffer, sizeof buffer, &copied) != napi_ok ||
            copied == 0)
            continue;
        senders->insert(std::string(buffer, copied));
    }

    AEEventHandlerUPP previousHandler = nullptr;
    SRefCon previousRefcon = nullptr;
    if (AEGetEventHandler(kCoreEventClass, kAEQuitApplication, &previousHandler, &previousRefcon, false) !=
            noErr ||
        previousHandler == nullptr) {
        napi_get_boolean(env, false, &result);
        return result;
    }

    napi_value resourceName = nullptr;
    napi_create_string_utf8(env, "corvatch", NAPI_AUTO_LENGTH, &resourceName);
    napi_ref callback = nullptr;
    napi_async_context asyncContext = nullptr;
    if (napi_create_reference(env, argv[1], 1, &callback) != napi_ok ||
        napi_async_init(env, nullptr, resourceName, &asyncContext) != napi_ok) {
        if (callback != nullptr) napi_delete_reference(env, callback);
        napi_get_boolean(env, false, &result);
        return result;
    }

    AEEventHandlerUPP handler = NewAEEventHandlerUPP(HandleQuitEvent);
    if (AEInstallEventHandler(kCoreEventClass, kAEQuitApplication, handler, nullptr, false) != noErr) {
        napi_delete_reference(env, callback);
        napi_async_destroy(env, asyncContext);
        napi_get_boolean(env, false, &result);
        return result;
    }

    gPreviousHandler = previousHandler;
    gPreviousRefcon = previousRefcon;
    gInterceptSenders.store(senders.release(), std::memory_order_release);
    gEnv = env;
    gCallback = callback;
    gAsyncContext = asyncContext;
    gHandlerUPP = handler;
    napi_add_env_cleanup_hook(env, ForgetEnvironment, nullptr);
    AESetQuitHoldCheck(MayHoldQuit);
    napi_get_boolean(env, true, &result);
    return result;
}

}  // namespace

extern "C" {

NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1(void) { return 8; }

NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
    napi_property_descriptor descriptor = {
        "interceptQuitEvents", nullptr, InterceptQuitEvents, nullptr, nullptr, nullptr,
        napi_default,          nullptr};
    napi_define_properties(env, exports, 1, &descriptor);
    return exports;
}

}  // extern "C"
