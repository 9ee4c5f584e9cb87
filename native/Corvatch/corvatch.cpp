// corvatch: tells JavaScript about every request to quit the application and
// holds back user quits from a chosen list of applications.
//
// HandleQuitEvent is put in front of the application's existing quit handler.
// Each quit event is classified (reason, sender), reported to JavaScript
// through a thread-safe function, and then either answered without quitting
// or handed on to the earlier handler. A request is held back only once its
// report has been queued, so JavaScript always learns of a quit it must act
// on.
#include <node_api.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/appevents/EventHandlers.h"
#include "platform/appevents/NSRunningApplication.h"

using namespace platform;

namespace {

// One record per quit event, handed to the JavaScript thread. Zero-filled;
// the strings are owned copies.
struct QuitInfo {
    char* reason;
    char* sender;  // null when there is no sender
    std::uint8_t intercepted;
};

// Written once when an installation succeeds, never cleared or freed. Every
// access is on the main thread, where JavaScript and the quit handler run.
AEEventHandlerUPP gHandlerUPP = nullptr;
AEEventHandlerUPP gPreviousHandler = nullptr;
SRefCon gPreviousRefcon = nullptr;
std::set<std::string>* gInterceptSenders = nullptr;
napi_threadsafe_function gQuitTsfn = nullptr;

constexpr const char kArgumentsMessage[] = "interceptQuitEvents expects (string[], function)";
constexpr std::size_t kIdentifierBufferSize = 256;

void FreeInfo(QuitInfo* info) {
    if (info == nullptr) return;
    std::free(info->reason);
    std::free(info->sender);
    std::free(info);
}

const char* QuitReasonName(const AppleEvent* event) {
    OSType code = 0;
    DescType actualType = 0;
    Size actualSize = 0;
    OSErr err = AEGetAttributePtr(event, kAEQuitReason, typeType, &actualType, &code, sizeof code,
                                  &actualSize);
    if (err != noErr || code == 0) return "user";
    switch (code) {
        case kAELogOut:
        case kAEReallyLogOut:
            return "logout";
        case kAEShowRestartDialog:
        case kAERestart:
            return "restart";
        case kAEShowShutdownDialog:
        case kAEShutDown:
            return "shutdown";
        default:
            return "system";
    }
}

std::optional<std::string> SenderBundleId(const AppleEvent* event) {
    std::int32_t pid = 0;
    DescType actualType = 0;
    Size actualSize = 0;
    OSErr err = AEGetAttributePtr(event, keySenderPIDAttr, typeSInt32, &actualType, &pid,
                                  sizeof pid, &actualSize);
    if (err != noErr || pid <= 0) return std::nullopt;
    std::shared_ptr<NSRunningApplication> app =
        NSRunningApplication::runningApplicationWithProcessIdentifier(pid);
    if (!app) return std::nullopt;
    return app->bundleIdentifier();
}

void SetString(napi_env env, napi_value object, const char* name, const char* text) {
    napi_value value;
    if (text != nullptr)
        napi_create_string_utf8(env, text, NAPI_AUTO_LENGTH, &value);
    else
        napi_get_null(env, &value);
    napi_set_named_property(env, object, name, value);
}

void EmitQuitOnJsThread(napi_env env, napi_value jsCallback, void*, void* data) {
    auto* info = static_cast<QuitInfo*>(data);
    if (env != nullptr && jsCallback != nullptr && info != nullptr) {
        napi_value self, report, intercepted, result;
        napi_get_undefined(env, &self);
        napi_create_object(env, &report);
        SetString(env, report, "reason", info->reason);
        SetString(env, report, "sender", info->sender);
        napi_get_boolean(env, info->intercepted != 0, &intercepted);
        napi_set_named_property(env, report, "intercepted", intercepted);
        if (napi_call_function(env, self, jsCallback, 1, &report, &result) ==
            napi_pending_exception) {
            napi_value exception;
            napi_get_and_clear_last_exception(env, &exception);
        }
    }
    FreeInfo(info);
}

OSErr HandleQuitEvent(const AppleEvent* event, AppleEvent* reply, SRefCon) {
    const char* reason = QuitReasonName(event);
    std::optional<std::string> sender = SenderBundleId(event);
    const bool hasSender = sender && !sender->empty();

    bool held = gQuitTsfn != nullptr && std::strcmp(reason, "user") == 0 && hasSender &&
                gInterceptSenders != nullptr && gInterceptSenders->count(*sender) > 0;

    if (gQuitTsfn != nullptr) {
        auto* info = static_cast<QuitInfo*>(std::calloc(1, sizeof(QuitInfo)));
        bool queued = false;
        if (info != nullptr) {
            info->reason = strdup(reason);
            info->sender = hasSender ? strdup(sender->c_str()) : nullptr;
            info->intercepted = held ? 1 : 0;
            // A record that could not be filled in is not worth reporting;
            // it is treated like one that could not be queued.
            if (info->reason != nullptr && (!hasSender || info->sender != nullptr))
                queued = napi_call_threadsafe_function(gQuitTsfn, info, napi_tsfn_nonblocking) ==
                         napi_ok;
        }
        if (!queued) {
            FreeInfo(info);
            held = false;
        }
    }

    if (held) return noErr;
    if (gPreviousHandler != nullptr) return gPreviousHandler(event, reply, gPreviousRefcon);
    return errAEEventNotHandled;
}

napi_value InterceptQuitEvents(napi_env env, napi_callback_info cbinfo) {
    size_t argc = 2;
    napi_value argv[2] = {nullptr, nullptr};
    napi_get_cb_info(env, cbinfo, &argc, argv, nullptr, nullptr);

    napi_value result;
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
        napi_value element;
        if (napi_get_element(env, argv[0], i, &element) != napi_ok) {
            // A getter that threw leaves its exception pending; it would make
            // this call throw and every later Node-API call fail.
            bool pending = false;
            if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
                napi_value exception;
                napi_get_and_clear_last_exception(env, &exception);
            }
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
    if (AEGetEventHandler(kCoreEventClass, kAEQuitApplication, &previousHandler, &previousRefcon,
                          false) != noErr ||
        previousHandler == nullptr) {
        napi_get_boolean(env, false, &result);
        return result;
    }

    napi_value resourceName;
    napi_create_string_utf8(env, "corvatch", NAPI_AUTO_LENGTH, &resourceName);
    napi_threadsafe_function tsfn = nullptr;
    if (napi_create_threadsafe_function(env, argv[1], nullptr, resourceName, 0, 1, nullptr,
                                        nullptr, nullptr, EmitQuitOnJsThread, &tsfn) != napi_ok) {
        napi_get_boolean(env, false, &result);
        return result;
    }
    napi_unref_threadsafe_function(env, tsfn);

    AEEventHandlerUPP handler = NewAEEventHandlerUPP(HandleQuitEvent);
    if (AEInstallEventHandler(kCoreEventClass, kAEQuitApplication, handler, nullptr, false) !=
        noErr) {
        napi_release_threadsafe_function(tsfn, napi_tsfn_release);
        napi_get_boolean(env, false, &result);
        return result;
    }

    gPreviousHandler = previousHandler;
    gPreviousRefcon = previousRefcon;
    gInterceptSenders = senders.release();
    gQuitTsfn = tsfn;
    gHandlerUPP = handler;
    napi_get_boolean(env, true, &result);
    return result;
}

}  // namespace

extern "C" {

NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1(void) {
    return 8;
}

NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
    napi_property_descriptor descriptor = {
        "interceptQuitEvents", nullptr, InterceptQuitEvents, nullptr, nullptr, nullptr,
        napi_default, nullptr};
    napi_define_properties(env, exports, 1, &descriptor);
    return exports;
}

}  // extern "C"
