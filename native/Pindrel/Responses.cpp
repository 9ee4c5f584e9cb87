// The addon as the notification centre's delegate: notifications are shown
// even while the application is in front, and each click or dismissal is
// carried to the JavaScript handler set with setResponseHandler. A response
// that comes while no handler is set is held until one is: a click that
// started the application again reaches it as soon as the application
// first posts or sets its handler (either installs the delegate, and the
// centre takes the application's name only then), so it comes first when
// the application posts before it sets its handler.
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "Exports.h"
#include "Frame.h"
#include "JsErrors.h"
#include "platform/notifications/UNUserNotificationCenter.h"

namespace pindrel {

// The "tolvane" prefix marks names the addon makes itself, as the platform's
// convention asks of anything that shares its identifier space (see Posting.cpp).
const char kNotificationActionIdentifier[] = "tolvane.action";

namespace {

// One response on its way to JavaScript.
struct ResponseEvent {
    std::string identifier;
    std::string action;
};
using OwnedResponseEvent = std::unique_ptr<ResponseEvent>;

// Hands the event to the JavaScript thread, which owns it from then on;
// when Node refuses it, it is freed here.
void QueueResponse(napi_threadsafe_function tsfn, OwnedResponseEvent event) {
    if (napi_call_threadsafe_function(tsfn, event.get(), napi_tsfn_nonblocking) == napi_ok)
        (void)event.release();
}

const char* ResponseActionName(const std::string& actionIdentifier) {
    if (actionIdentifier == platform::UNNotificationDefaultActionIdentifier) return "default";
    if (actionIdentifier == platform::UNNotificationDismissActionIdentifier) return "dismiss";
    if (actionIdentifier == kNotificationActionIdentifier) return "action";
    return "unknown";
}

// At most this many responses wait for a handler; beyond it the oldest goes.
// A host that never sets one holds no more than a few kilobytes for it.
constexpr std::size_t kMaxHeldResponses = 64;

// Named with the same maker's prefix, as the platform's delegate classes are.
class TolvaneNotificationDelegate final : public platform::UNUserNotificationCenterDelegate {
public:
    // Guards gResponseTsfn: swapped on the JavaScript thread, read on the
    // centre's thread. One lock for the class, not per instance.
    static std::mutex gResponseLock;
    static napi_threadsafe_function gResponseTsfn;
    // Responses that came while no handler was set, oldest first; under
    // gResponseLock.
    static std::deque<OwnedResponseEvent>* gHeldResponses;

    // Under gResponseLock, with a handler set: hands the held responses to
    // it, in the order they came.
    static void deliverHeld() {
        if (gHeldResponses == nullptr) return;
        while (!gHeldResponses->empty()) {
            OwnedResponseEvent event = std::move(gHeldResponses->front());
            gHeldResponses->pop_front();
            QueueResponse(gResponseTsfn, std::move(event));
        }
    }

    void willPresentNotification(platform::UNUserNotificationCenter& /*center*/,
                                 std::shared_ptr<const platform::UNNotification> /*notification*/,
                                 platform::UNPresentationCompletion completionHandler) override {
        // Banner, list and sound; never the badge.
        completionHandler(platform::UNNotificationPresentationOptionBanner |
                          platform::UNNotificationPresentationOptionList |
                          platform::UNNotificationPresentationOptionSound);
    }

    void didReceiveNotificationResponse(platform::UNUserNotificationCenter& /*center*/,
                                        std::shared_ptr<const platform::UNNotificationResponse> response,
                                        platform::UNResponseCompletion completionHandler) override {
        {
            // The identifier is one this addon posted, read from a
            // JavaScript string: valid UTF-8 already.
            auto event = std::make_unique<ResponseEvent>();
            if (response && response->notification && response->notification->request)
                event->identifier = response->notification->request->identifier;
            event->action = ResponseActionName(response ? response->actionIdentifier : std::string());
            std::lock_guard<std::mutex> lock(gResponseLock);
            if (gResponseTsfn != nullptr) {
                QueueResponse(gResponseTsfn, std::move(event));
            } else {
                if (gHeldResponses == nullptr) gHeldResponses = new std::deque<OwnedResponseEvent>();
                gHeldResponses->push_back(std::move(event));
                if (gHeldResponses->size() > kMaxHeldResponses) gHeldResponses->pop_front();
            }
        }
        // Outside the lock, for every response, handler or not.
        completionHandler();
    }
};

std::mutex TolvaneNotificationDelegate::gResponseLock;
napi_threadsafe_function TolvaneNotificationDelegate::gResponseTsfn = nullptr;
// Never freed, like the rest of the addon's process-wide state.
std::deque<OwnedResponseEvent>* TolvaneNotificationDelegate::gHeldResponses = nullptr;

// Held here for the life of the process: the centre keeps its delegate only
// weakly. Never freed, so nothing is torn down while the centre's thread may
// still be calling it at exit.
std::shared_ptr<TolvaneNotificationDelegate>* gDelegate = nullptr;

void EmitResponseOnJsThread(napi_env env, napi_value js_callback, void* /*context*/, void* data) {
    // Owned again here, whether or not the environment can still take it.
    const OwnedResponseEvent event(static_cast<ResponseEvent*>(data));
    if (env != nullptr && js_callback != nullptr && event != nullptr) {
        napi_value receiver = nullptr;
        napi_value args[2] = {nullptr, nullptr};
        napi_get_undefined(env, &receiver);
        napi_create_string_utf8(env, event->identifier.data(), event->identifier.size(), &args[0]);
        napi_create_string_utf8(env, event->action.data(), event->action.size(), &args[1]);
        // The handler's own failure is its business; the host never sees it.
        CallDroppingExceptions(env, receiver, js_callback, 2, args);
    }
}

// Node finalizes the current handler's function itself when the environment
// goes away. Forgetting it here keeps a late response from the centre's
// thread from reaching freed memory; a replaced function is no longer current
// and changes nothing.
void ForgetResponseTsfn(napi_env /*env*/, void* finalize_data, void* /*hint*/) {
    std::lock_guard<std::mutex> lock(TolvaneNotificationDelegate::gResponseLock);
    auto* self = static_cast<napi_threadsafe_function*>(finalize_data);
    if (TolvaneNotificationDelegate::gResponseTsfn == *self)
        TolvaneNotificationDelegate::gResponseTsfn = nullptr;
    delete self;
}

}  // namespace

void EnsureDelegate() {
    // Main thread and workers alike may be first.
    static std::mutex installing;
    std::lock_guard<std::mutex> lock(installing);
    if (gDelegate != nullptr) return;
    auto delegate = std::make_shared<TolvaneNotificationDelegate>();
    // Installed first, remembered after: when the centre cannot be reached,
    // the next call tries again.
    platform::UNUserNotificationCenter::currentNotificationCenter()->setDelegate(delegate);
    gDelegate = new std::shared_ptr<TolvaneNotificationDelegate>(std::move(delegate));
}

napi_value SetResponseHandler(napi_env env, napi_callback_info info) {
    size_t argc = 1;
    napi_value argv[1] = {nullptr};
    napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
    napi_valuetype type = napi_undefined;
    if (argc >= 1) napi_typeof(env, argv[0], &type);
    if (argc < 1 || type != napi_function) {
        napi_throw_type_error(env, nullptr, "setResponseHandler expects a function");
        return nullptr;
    }

    napi_value resource_name = nullptr;
    napi_create_string_utf8(env, "notificationResponse", NAPI_AUTO_LENGTH, &resource_name);
    // The finalize data names the function it belongs to; it is filled in
    // once the function exists, before anything can finalize it.
    auto* self = new napi_threadsafe_function(nullptr);
    napi_threadsafe_function tsfn = nullptr;
    if (napi_create_threadsafe_function(env, argv[0], nullptr, resource_name, 0, 1, self, ForgetResponseTsfn,
                                        nullptr, EmitResponseOnJsThread, &tsfn) != napi_ok) {
        delete self;
        napi_throw_error(env, nullptr, kNoThreadSafeFunctionMessage);
        return nullptr;
    }
    *self = tsfn;
    napi_unref_threadsafe_function(env, tsfn);

    {
        std::lock_guard<std::mutex> lock(TolvaneNotificationDelegate::gResponseLock);
        // Released under the lock: the old function may belong to a worker
        // whose environment is going away, and only the lock keeps Node from
        // finalizing it meanwhile. Releasing never finalizes on this thread.
        napi_threadsafe_function old = TolvaneNotificationDelegate::gResponseTsfn;
        TolvaneNotificationDelegate::gResponseTsfn = tsfn;
        if (old != nullptr) napi_release_threadsafe_function(old, napi_tsfn_release);
        TolvaneNotificationDelegate::deliverHeld();
    }

    try {
        EnsureDelegate();
    } catch (const platform::NSException& exception) {
        // The handler stays in place; the delegate is installed by a later
        // call once the centre can be reached.
        napi_throw_error(env, nullptr, ErrorMessageFor(exception.reason()));
    }
    return nullptr;
}

}  // namespace pindrel
