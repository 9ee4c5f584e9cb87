// The notification centre over the freedesktop notification service.
//
// One thread of the layer owns the sd_bus connection and everything that
// belongs to it (posted notifications, categories, cached capabilities);
// other threads only append work to a queue and wake it through an eventfd.
// The state is allocated once and never freed, and the thread is never
// joined: a host that exits (normally, by process.exit() or by an uncaught
// exception) must not wait for it or abort because of it.
#include "platform/notifications/UNUserNotificationCenter.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

namespace platform {

// ---- Values ------------------------------------------------------------------

std::shared_ptr<const UNNotificationSound> UNNotificationSound::defaultSound() {
    // The freedesktop sound theme's name for an incoming message.
    static const auto* sound =
        new std::shared_ptr<const UNNotificationSound>(std::make_shared<UNNotificationSound>("message-new-instant"));
    return *sound;
}

std::shared_ptr<const UNNotificationRequest> UNNotificationRequest::requestWithIdentifier(
    std::string identifier, const UNNotificationContent& content, std::nullptr_t) {
    auto request = std::make_shared<UNNotificationRequest>();
    request->identifier = std::move(identifier);
    request->content = content;
    return request;
}

std::shared_ptr<const UNNotificationAction> UNNotificationAction::actionWithIdentifier(
    std::string identifier, std::string title, UNNotificationActionOptions options) {
    auto action = std::make_shared<UNNotificationAction>();
    action->identifier = std::move(identifier);
    action->title = std::move(title);
    action->options = options;
    return action;
}

std::shared_ptr<const UNNotificationCategory> UNNotificationCategory::categoryWithIdentifier(
    std::string identifier, std::vector<std::shared_ptr<const UNNotificationAction>> actions,
    std::vector<std::string> intentIdentifiers, UNNotificationCategoryOptions options) {
    auto category = std::make_shared<UNNotificationCategory>();
    category->identifier = std::move(identifier);
    category->actions = std::move(actions);
    category->intentIdentifiers = std::move(intentIdentifiers);
    category->options = options;
    return category;
}

void UNUserNotificationCenterDelegate::willPresentNotification(UNUserNotificationCenter&,
                                                               std::shared_ptr<const UNNotification>,
                                                               UNPresentationCompletion completionHandler) {
    completionHandler(UNNotificationPresentationOptionBanner | UNNotificationPresentationOptionList |
                      UNNotificationPresentationOptionSound);
}

void UNUserNotificationCenterDelegate::didReceiveNotificationResponse(UNUserNotificationCenter&,
                                                                      std::shared_ptr<const UNNotificationResponse>,
                                                                      UNResponseCompletion completionHandler) {
    completionHandler();
}

NSOperatingSystemVersion NSProcessInfoOperatingSystemVersion() { return {11, 0, 0}; }

// ---- The centre's machinery ----------------------------------------------------

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr const char* kPosixDomain = "NSPOSIXErrorDomain";
constexpr const char* kUnavailableName = "UNUserNotificationCenterUnavailable";
constexpr const char* kDefaultActionKey = "default";
constexpr const char* kDefaultActionLabel = "Open";
constexpr uint32_t kClosedByUser = 2;
constexpr uint32_t kClosedExpired = 1;
// mate-notification-daemon reports a click on its close control as an
// expiry. Its own timeout is fixed at 7 s from the moment it shows the
// popup (after Notify reached it; a replacement starts it again) and stops
// while the pointer is on it, so an "expiry" from it sooner after the
// Notify call is the user's close.
constexpr const char* kCloseAsExpiryName = "Notification Daemon";
constexpr const char* kCloseAsExpiryVendor = "MATE";
constexpr auto kCloseAsExpiryBefore = std::chrono::milliseconds(6500);
// A delegate that neither answers nor drops its presentation completion
// must not hold a notification back for ever.
constexpr auto kPresentationDeadline = std::chrono::seconds(10);
// Servers report every close, but one that does not must not make the
// table of shown notifications grow without end. The bound is far above
// what a desktop keeps open at once (an entry is a few dozen bytes), so a
// burst of posts never loses the responses to its earliest notifications.
constexpr size_t kMaxTracked = 65536;

constexpr UNNotificationPresentationOptions kDefaultPresentation =
    UNNotificationPresentationOptionBanner | UNNotificationPresentationOptionList |
    UNNotificationPresentationOptionSound;
constexpr UNNotificationPresentationOptions kVisible = UNNotificationPresentationOptionBanner |
                                                       UNNotificationPresentationOptionAlert |
                                                       UNNotificationPresentationOptionList;

NSError posixError(int errnum, const std::string& what) {
    return NSError{kPosixDomain, errnum, what + ": " + std::strerror(errnum)};
}

NSError busError(const sd_bus_error* error) {
    NSError result;
    result.domain = error && error->name ? error->name : "org.freedesktop.DBus.Error.Failed";
    result.code = error ? sd_bus_error_get_errno(error) : EIO;
    result.localizedDescription = error && error->message ? error->message : result.domain;
    return result;
}

bool isNoServer(const sd_bus_error* error) {
    return sd_bus_error_has_name(error, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
           sd_bus_error_has_name(error, SD_BUS_ERROR_NAME_HAS_NO_OWNER);
}

// A body is data: with "body-markup" servers would read it as markup.
std::string escapeMarkup(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
    return out;
}

// Runs a handler given by the caller; nothing it throws may reach the loop.
template <typename F>
void guarded(F&& f) {
    try {
        f();
    } catch (...) {
    }
}

using ReplyHandler = std::function<void(sd_bus_message* reply, const sd_bus_error* error)>;

// One outstanding method call. The handler runs exactly once: with the
// reply, with the error reply, or, when the connection goes away before an
// answer, with a synthesized error.
struct CallContext {
    ReplyHandler handler;
    bool answered = false;
};

int onReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* context = static_cast<CallContext*>(userdata);
    if (context->answered) return 0;
    context->answered = true;
    guarded([&] {
        if (sd_bus_message_is_method_error(m, nullptr))
            context->handler(nullptr, sd_bus_message_get_error(m));
        else
            context->handler(m, nullptr);
    });
    return 0;
}

void onCallSlotDestroyed(void* userdata) {
    auto* context = static_cast<CallContext*>(userdata);
    if (!context->answered) {
        context->answered = true;
        sd_bus_error error = SD_BUS_ERROR_MAKE_CONST(SD_BUS_ERROR_DISCONNECTED,
                                                     "The bus connection closed before the reply arrived");
        guarded([&] { context->handler(nullptr, &error); });
    }
    delete context;
}

std::optional<std::set<std::string>> readStringArray(sd_bus_message* reply) {
    if (sd_bus_message_enter_container(reply, 'a', "s") < 0) return std::nullopt;
    std::set<std::string> items;
    const char* item = nullptr;
    int r;
    while ((r = sd_bus_message_read(reply, "s", &item)) > 0) items.insert(item);
    if (r < 0) return std::nullopt;
    sd_bus_message_exit_container(reply);
    return items;
}

}  // namespace

struct UNUserNotificationCenter::Impl {
    // A request on its way to the server.
    struct Post {
        std::shared_ptr<const UNNotificationRequest> request;
        std::function<void(std::optional<NSError>)> completion;
        UNNotificationPresentationOptions options = kDefaultPresentation;

        void complete(std::optional<NSError> error) {
            if (!completion) return;
            auto done = std::move(completion);
            completion = nullptr;
            guarded([&] { done(std::move(error)); });
        }
    };

    // A notification the server showed for this process.
    struct Shown {
        std::shared_ptr<const UNNotificationRequest> request;
        std::string sender;  // the server's unique name; only it may report on it
        bool actionInvoked = false;
        std::chrono::steady_clock::time_point sentAt;  // when its Notify went out
        uint64_t sequence = 0;
    };

    // Per request identifier: the server's id while shown, and posts of the
    // same identifier waiting for an earlier one to be answered (so that
    // each replaces the one before).
    struct Identified {
        uint32_t serverId = 0;
        bool inFlight = false;
        std::deque<Post> waiting;
    };

    Impl() = default;

    // ---- Any thread ----

    void post(std::function<void()> work) {
        {
            std::lock_guard lock(queueMutex);
            queue.push_back(std::move(work));
        }
        uint64_t one = 1;
        ssize_t n;
        do n = write(wakeFd, &one, sizeof one);
        while (n < 0 && errno == EINTR);
    }

    bool onLoopThread() const { return std::this_thread::get_id() == loopThreadId; }

    std::shared_ptr<UNUserNotificationCenterDelegate> currentDelegate() {
        std::lock_guard lock(delegateMutex);
        return delegate.lock();
    }

    // ---- Loop thread ----

    void run() {
        pthread_setname_np(pthread_self(), "notifications");
        for (;;) {
            std::deque<std::function<void()>> work;
            {
                std::lock_guard lock(queueMutex);
                work.swap(queue);
            }
            for (auto& item : work) guarded(item);
            work.clear();

            runDueTimers();
            processBus();

            pollfd fds[2] = {{wakeFd, POLLIN, 0}, {-1, 0, 0}};
            int timeoutMs = nextTimerTimeoutMs();
            if (bus) {
                fds[1].fd = sd_bus_get_fd(bus);
                int events = sd_bus_get_events(bus);
                fds[1].events = static_cast<short>(events > 0 ? events : POLLIN);
                uint64_t until = 0;
                if (sd_bus_get_timeout(bus, &until) >= 0 && until != UINT64_MAX) {
                    timespec now{};
                    clock_gettime(CLOCK_MONOTONIC, &now);
                    uint64_t nowUs = uint64_t(now.tv_sec) * 1000000u + uint64_t(now.tv_nsec) / 1000u;
                    int busMs = until <= nowUs ? 0 : int(std::min<uint64_t>((until - nowUs + 999) / 1000, 60000));
                    timeoutMs = timeoutMs < 0 ? busMs : std::min(timeoutMs, busMs);
                }
            }
            int r = poll(fds, bus ? 2 : 1, timeoutMs);
            if (r > 0 && (fds[0].revents & POLLIN)) {
                uint64_t count;
                ssize_t ignored = read(wakeFd, &count, sizeof count);
                (void)ignored;
            }
        }
    }

    void processBus() {
        while (bus) {
            int r = sd_bus_process(bus, nullptr);
            if (r < 0) {
                dropConnection();
                return;
            }
            if (r == 0) return;
        }
    }

    // The connection broke: every call still waiting is answered with an
    // error, what was shown on it is forgotten, and the next work connects anew.
    void dropConnection() {
        sd_bus* old = bus;
        bus = nullptr;
        connected.store(false);
        capabilities.reset();
        forgetShown();
        sd_bus_flush_close_unref(old);
    }

    // Connects when not connected. Returns the failure's text, or nothing.
    std::optional<std::string> ensureBus() {
        if (bus) return std::nullopt;
        sd_bus* fresh = nullptr;
        int r = sd_bus_open_user(&fresh);
        if (r < 0) {
            lastConnectErrno = -r;
            if (r == -ENOMEDIUM)  // sd-bus found no address to try
                return std::string("cannot connect to the D-Bus session bus: neither DBUS_SESSION_BUS_ADDRESS "
                                   "nor XDG_RUNTIME_DIR is set");
            return std::string("cannot connect to the D-Bus session bus: ") + std::strerror(-r);
        }
        bus = fresh;
        // Responses arrive as signals addressed to this connection.
        int m1 = sd_bus_match_signal_async(bus, nullptr, nullptr, kPath, kInterface, "ActionInvoked",
                                           &Impl::onActionInvoked, nullptr, this);
        int m2 = sd_bus_match_signal_async(bus, nullptr, nullptr, kPath, kInterface, "NotificationClosed",
                                           &Impl::onNotificationClosed, nullptr, this);
        // A new server starts its ids afresh: what the old one showed is gone.
        int m3 = sd_bus_add_match_async(bus, nullptr,
                                        "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                                        "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
                                        "arg0='org.freedesktop.Notifications'",
                                        &Impl::onNameOwnerChanged, nullptr, this);
        if (m1 < 0 || m2 < 0 || m3 < 0) {
            int err = -(m1 < 0 ? m1 : m2 < 0 ? m2 : m3);
            sd_bus_flush_close_unref(bus);
            bus = nullptr;
            lastConnectErrno = err;
            return std::string("cannot listen for notification responses: ") + std::strerror(err);
        }
        connected.store(true);
        return std::nullopt;
    }

    // Sends a method call of the notification service. The handler runs
    // exactly once, later, on this thread.
    void call(sd_bus_message* message, ReplyHandler handler) {
        auto* context = new CallContext{std::move(handler)};
        sd_bus_slot* slot = nullptr;
        int r = sd_bus_call_async(bus, &slot, message, &onReply, context, 0);
        if (r < 0) {
            context->answered = true;
            sd_bus_error error = SD_BUS_ERROR_NULL;
            sd_bus_error_set_errno(&error, r);
            guarded([&] { context->handler(nullptr, &error); });
            sd_bus_error_free(&error);
            delete context;
            return;
        }
        sd_bus_slot_set_destroy_callback(slot, &onCallSlotDestroyed);
        sd_bus_slot_set_floating(slot, 1);
        sd_bus_slot_unref(slot);
    }

    void callGetCapabilities(std::function<void(std::optional<std::set<std::string>>, const sd_bus_error*)> done) {
        sd_bus_message* message = nullptr;
        int r = sd_bus_message_new_method_call(bus, &message, kService, kPath, kInterface, "GetCapabilities");
        if (r < 0) {
            sd_bus_error error = SD_BUS_ERROR_NULL;
            sd_bus_error_set_errno(&error, r);
            done(std::nullopt, &error);
            sd_bus_error_free(&error);
            return;
        }
        call(message, [this, done = std::move(done)](sd_bus_message* reply, const sd_bus_error* error) {
            if (error) {
                done(std::nullopt, error);
                return;
            }
            auto caps = readStringArray(reply);
            if (!caps) {
                sd_bus_error bad = SD_BUS_ERROR_MAKE_CONST(SD_BUS_ERROR_INVALID_SIGNATURE,
                                                           "GetCapabilities answered with something other than strings");
                done(std::nullopt, &bad);
                return;
            }
            if (bus) capabilities = *caps;
            done(std::move(caps), nullptr);
        });
        sd_bus_message_unref(message);
    }

    // ---- Settings and authorization ----

    void settings(std::function<void(UNNotificationSettings)> completion) {
        auto finish = [completion = std::move(completion)](UNNotificationSettings settings) {
            guarded([&] { completion(settings); });
        };
        if (ensureBus()) {
            finish({UNAuthorizationStatusDenied, UNAlertStyleNone});
            return;
        }
        callGetCapabilities([finish](std::optional<std::set<std::string>> caps, const sd_bus_error*) {
            if (!caps) {
                finish({UNAuthorizationStatusDenied, UNAlertStyleNone});
                return;
            }
            finish({UNAuthorizationStatusAuthorized,
                    caps->count("persistence") ? UNAlertStyleAlert : UNAlertStyleBanner});
        });
    }

    void authorize(std::function<void(bool, std::optional<NSError>)> completion) {
        auto finish = [completion = std::move(completion)](bool granted, std::optional<NSError> error) {
            guarded([&] { completion(granted, std::move(error)); });
        };
        if (auto failure = ensureBus()) {
            finish(false, NSError{kPosixDomain, lastConnectErrno, *failure});
            return;
        }
        callGetCapabilities([finish](std::optional<std::set<std::string>> caps, const sd_bus_error* error) {
            if (caps)
                finish(true, std::nullopt);
            else if (isNoServer(error))
                finish(false, std::nullopt);
            else
                finish(false, busError(error));
        });
    }

    // ---- Posting ----

    void addRequest(Post post) {
        if (!post.request) {
            post.complete(NSError{kPosixDomain, EINVAL, "addNotificationRequest needs a request"});
            return;
        }
        if (auto failure = ensureBus()) {
            post.complete(NSError{kPosixDomain, lastConnectErrno, *failure});
            return;
        }
        if (capabilities) {
            askDelegate(std::move(post));
            return;
        }
        // Whether the body is read as markup is known only from the server.
        waitingForCapabilities.push_back(std::move(post));
        if (waitingForCapabilities.size() > 1) return;
        callGetCapabilities([this](std::optional<std::set<std::string>>, const sd_bus_error*) {
            // On failure the posts go on: Notify reports the same error to each.
            auto posts = std::move(waitingForCapabilities);
            waitingForCapabilities.clear();
            for (auto& each : posts) askDelegate(std::move(each));
        });
    }

    // The delegate decides how the notification is presented; its answer
    // takes effect once, and a dropped or forgotten answer means the default.
    struct PresentationAnswer {
        Impl* impl;
        std::optional<Post> post;
        std::atomic<bool> answered{false};

        void answer(UNNotificationPresentationOptions options) {
            if (answered.exchange(true)) return;
            auto* owner = impl;
            auto pending = std::make_shared<Post>(std::move(*post));
            post.reset();
            pending->options = options;
            owner->post([owner, pending] { owner->present(std::move(*pending)); });
        }

        ~PresentationAnswer() {
            if (!answered.load() && post) answer(kDefaultPresentation);
        }
    };

    void askDelegate(Post post) {
        auto delegateNow = currentDelegate();
        if (!delegateNow) {
            post.options = kDefaultPresentation;
            present(std::move(post));
            return;
        }
        auto notification = std::make_shared<UNNotification>();
        notification->date = std::chrono::system_clock::now();
        notification->request = post.request;
        auto answer = std::make_shared<PresentationAnswer>();
        answer->impl = this;
        answer->post = std::move(post);
        std::weak_ptr<PresentationAnswer> late = answer;
        addTimer(std::chrono::steady_clock::now() + kPresentationDeadline, [late] {
            if (auto pending = late.lock()) pending->answer(kDefaultPresentation);
        });
        UNPresentationCompletion completion = [answer](UNNotificationPresentationOptions options) {
            answer->answer(options);
        };
        answer.reset();
        guarded([&] { delegateNow->willPresentNotification(*center, notification, std::move(completion)); });
    }

    void present(Post post) {
        if (!(post.options & kVisible)) {
            // The delegate chose not to show it: nothing was refused.
            post.complete(std::nullopt);
            return;
        }
        auto& entry = identified[post.request->identifier];
        if (entry.inFlight) {
            entry.waiting.push_back(std::move(post));
            return;
        }
        sendNotify(std::move(post));
    }

    void sendNotify(Post post) {
        const std::string identifier = post.request->identifier;
        auto& entry = identified[identifier];
        if (!bus) {
            post.complete(NSError{"org.freedesktop.DBus.Error.Disconnected", ECONNRESET,
                                  "The bus connection closed before the notification was posted"});
            settleIdentifier(identifier);
            return;
        }
        const auto& content = post.request->content;
        std::vector<std::pair<std::string, std::string>> actions{{kDefaultActionKey, kDefaultActionLabel}};
        if (!content.categoryIdentifier.empty()) {
            auto found = categories.find(content.categoryIdentifier);
            if (found != categories.end())
                for (const auto& action : found->second->actions)
                    if (action) actions.emplace_back(action->identifier, action->title);
        }
        const bool markup = capabilities && capabilities->count("body-markup");
        const std::string body = markup ? escapeMarkup(content.body) : content.body;
        const bool sound = content.sound && (post.options & UNNotificationPresentationOptionSound);

        sd_bus_message* m = nullptr;
        int r = sd_bus_message_new_method_call(bus, &m, kService, kPath, kInterface, "Notify");
        if (r >= 0)
            r = sd_bus_message_append(m, "susss", program_invocation_short_name, entry.serverId, "",
                                      content.title.c_str(), body.c_str());
        if (r >= 0) r = sd_bus_message_open_container(m, 'a', "s");
        for (const auto& [key, label] : actions) {
            if (r >= 0) r = sd_bus_message_append(m, "ss", key.c_str(), label.c_str());
        }
        if (r >= 0) r = sd_bus_message_close_container(m);
        if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
        if (r >= 0 && sound)
            r = sd_bus_message_append(m, "{sv}", "sound-name", "s", content.sound->name().c_str());
        if (r >= 0) r = sd_bus_message_close_container(m);
        if (r >= 0) r = sd_bus_message_append(m, "i", int32_t(-1));
        if (r < 0) {
            sd_bus_message_unref(m);
            post.complete(posixError(-r, "cannot build the notification"));
            settleIdentifier(identifier);
            return;
        }
        entry.inFlight = true;
        auto pending = std::make_shared<Post>(std::move(post));
        const auto sentAt = std::chrono::steady_clock::now();
        call(m, [this, pending, identifier, sentAt](sd_bus_message* reply, const sd_bus_error* error) {
            uint32_t id = 0;
            if (!error && sd_bus_message_read(reply, "u", &id) < 0) {
                pending->complete(NSError{SD_BUS_ERROR_INVALID_SIGNATURE, EBADMSG,
                                          "Notify answered without a notification id"});
            } else if (error) {
                pending->complete(busError(error));
            } else {
                remember(id, identifier, pending->request, sd_bus_message_get_sender(reply), sentAt);
                pending->complete(std::nullopt);
            }
            identified[identifier].inFlight = false;
            settleIdentifier(identifier);
        });
        sd_bus_message_unref(m);
    }

    // After a post of this identifier was answered: send the next one
    // waiting, or drop the entry when nothing is left of it.
    void settleIdentifier(const std::string& identifier) {
        auto found = identified.find(identifier);
        if (found == identified.end()) return;
        auto& entry = found->second;
        if (entry.inFlight) return;
        if (!entry.waiting.empty()) {
            Post next = std::move(entry.waiting.front());
            entry.waiting.pop_front();
            sendNotify(std::move(next));
            return;
        }
        if (entry.serverId == 0) identified.erase(found);
    }

    void remember(uint32_t id, const std::string& identifier, std::shared_ptr<const UNNotificationRequest> request,
                  const char* sender, std::chrono::steady_clock::time_point sentAt) {
        auto& entry = identified[identifier];
        if (entry.serverId != 0 && entry.serverId != id) forgetId(entry.serverId, false);
        entry.serverId = id;
        auto existing = shown.find(id);
        if (existing != shown.end()) {
            order.erase(existing->second.sequence);
            // Another identifier's notification with this id is gone.
            if (existing->second.request->identifier != identifier) {
                auto other = identified.find(existing->second.request->identifier);
                if (other != identified.end() && other->second.serverId == id) other->second.serverId = 0;
            }
        }
        Shown& s = shown[id];
        s.request = std::move(request);
        s.sender = sender ? sender : "";
        s.actionInvoked = false;
        s.sequence = ++sequence;
        s.sentAt = sentAt;
        order[s.sequence] = id;
        while (shown.size() > kMaxTracked && !order.empty()) forgetId(order.begin()->second, true);
    }

    // Forgets one shown notification; clearIdentifier also unlinks its
    // request identifier so that a later post does not try to replace it.
    void forgetId(uint32_t id, bool clearIdentifier) {
        auto found = shown.find(id);
        if (found == shown.end()) return;
        order.erase(found->second.sequence);
        const std::string identifier = found->second.request->identifier;
        shown.erase(found);
        if (!clearIdentifier) return;
        auto entry = identified.find(identifier);
        if (entry == identified.end() || entry->second.serverId != id) return;
        entry->second.serverId = 0;
        if (!entry->second.inFlight && entry->second.waiting.empty()) identified.erase(entry);
    }

    void forgetShown() {
        shown.clear();
        order.clear();
        for (auto it = identified.begin(); it != identified.end();) {
            it->second.serverId = 0;
            if (!it->second.inFlight && it->second.waiting.empty())
                it = identified.erase(it);
            else
                ++it;
        }
    }

    // ---- Responses ----

    // Only the server that showed a notification may report on it.
    Shown* shownFrom(uint32_t id, sd_bus_message* m) {
        auto found = shown.find(id);
        if (found == shown.end()) return nullptr;
        const char* sender = sd_bus_message_get_sender(m);
        if (!sender || found->second.sender != sender) return nullptr;
        return &found->second;
    }

    static int onActionInvoked(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<Impl*>(userdata);
        uint32_t id = 0;
        const char* key = nullptr;
        if (sd_bus_message_read(m, "us", &id, &key) < 0) return 0;
        Shown* s = self->shownFrom(id, m);
        if (!s) return 0;
        s->actionInvoked = true;
        std::string action = std::strcmp(key, kDefaultActionKey) == 0 ? UNNotificationDefaultActionIdentifier : key;
        self->respond(s->request, std::move(action));
        return 0;
    }

    static int onNotificationClosed(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<Impl*>(userdata);
        uint32_t id = 0, reason = 0;
        if (sd_bus_message_read(m, "uu", &id, &reason) < 0) return 0;
        Shown* s = self->shownFrom(id, m);
        if (!s) return 0;
        // Servers close a notification after its action was invoked; that
        // close is part of the same interaction, not a dismissal.
        bool dismissed = reason == kClosedByUser && !s->actionInvoked;
        bool earlyExpiry = reason == kClosedExpired && !s->actionInvoked &&
                           std::chrono::steady_clock::now() - s->sentAt < kCloseAsExpiryBefore;
        auto request = s->request;
        const std::string sender = s->sender;
        self->forgetId(id, true);
        if (dismissed) self->respond(std::move(request), UNNotificationDismissActionIdentifier);
        if (earlyExpiry) self->dismissIfCloseReportedAsExpiry(std::move(request), sender);
        return 0;
    }

    // An early expiry is a dismissal when it comes from the server known to
    // report its close control that way; from any other it is an expiry.
    void dismissIfCloseReportedAsExpiry(std::shared_ptr<const UNNotificationRequest> request,
                                        const std::string& sender) {
        sd_bus_message* m = nullptr;
        if (!bus || sd_bus_message_new_method_call(bus, &m, sender.c_str(), kPath, kInterface,
                                                   "GetServerInformation") < 0)
            return;
        call(m, [this, request](sd_bus_message* reply, const sd_bus_error* error) {
            const char *name = nullptr, *vendor = nullptr, *version = nullptr, *protocol = nullptr;
            if (error || sd_bus_message_read(reply, "ssss", &name, &vendor, &version, &protocol) < 0) return;
            if (std::strcmp(name, kCloseAsExpiryName) == 0 && std::strcmp(vendor, kCloseAsExpiryVendor) == 0)
                respond(request, UNNotificationDismissActionIdentifier);
        });
        sd_bus_message_unref(m);
    }

    static int onNameOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<Impl*>(userdata);
        const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
        if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) < 0) return 0;
        if (std::strcmp(name, kService) != 0) return 0;
        self->capabilities.reset();
        if (oldOwner && *oldOwner) self->forgetShown();
        return 0;
    }

    void respond(std::shared_ptr<const UNNotificationRequest> request, std::string actionIdentifier) {
        auto delegateNow = currentDelegate();
        if (!delegateNow) return;
        auto notification = std::make_shared<UNNotification>();
        notification->date = std::chrono::system_clock::now();
        notification->request = std::move(request);
        auto response = std::make_shared<UNNotificationResponse>();
        response->notification = std::move(notification);
        response->actionIdentifier = std::move(actionIdentifier);
        // Nothing waits on this completion; it only has to be harmless to
        // call more than once, or never.
        auto called = std::make_shared<std::atomic<bool>>(false);
        UNResponseCompletion completion = [called] { called->exchange(true); };
        guarded([&] { delegateNow->didReceiveNotificationResponse(*center, response, std::move(completion)); });
    }

    // ---- Timers ----

    void addTimer(std::chrono::steady_clock::time_point when, std::function<void()> work) {
        timers.emplace(when, std::move(work));
    }

    void runDueTimers() {
        auto now = std::chrono::steady_clock::now();
        while (!timers.empty() && timers.begin()->first <= now) {
            auto work = std::move(timers.begin()->second);
            timers.erase(timers.begin());
            guarded(work);
        }
    }

    int nextTimerTimeoutMs() const {
        if (timers.empty()) return -1;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(timers.begin()->first -
                                                                 std::chrono::steady_clock::now());
        return int(std::clamp<long long>(left.count(), 0, 60000));
    }

    // ---- State ----

    UNUserNotificationCenter* center = nullptr;
    std::thread::id loopThreadId;
    int wakeFd = -1;

    std::mutex queueMutex;
    std::deque<std::function<void()>> queue;

    mutable std::mutex delegateMutex;
    std::weak_ptr<UNUserNotificationCenterDelegate> delegate;

    std::atomic<bool> connected{false};

    // Loop thread only.
    sd_bus* bus = nullptr;
    int lastConnectErrno = 0;
    std::optional<std::set<std::string>> capabilities;
    std::vector<Post> waitingForCapabilities;
    std::map<std::string, std::shared_ptr<const UNNotificationCategory>> categories;
    std::unordered_map<std::string, Identified> identified;
    std::unordered_map<uint32_t, Shown> shown;
    std::map<uint64_t, uint32_t> order;
    uint64_t sequence = 0;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers;
};

namespace {

struct Process {
    std::shared_ptr<UNUserNotificationCenter> center;
    std::optional<std::string> startFailure;
};

}  // namespace

std::shared_ptr<UNUserNotificationCenter> UNUserNotificationCenter::currentNotificationCenter() {
    // Made once and never destroyed; see the note at the top of this file.
    static Process* process = [] {
        auto* p = new Process;
        auto* impl = new Impl;
        impl->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (impl->wakeFd < 0) {
            p->startFailure = std::string("cannot start the notification centre: ") + std::strerror(errno);
            return p;
        }
        // The layer's thread takes no signals: they belong to the host.
        sigset_t all, previous;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous);
        try {
            std::thread loop([impl] { impl->run(); });
            impl->loopThreadId = loop.get_id();
            loop.detach();
        } catch (const std::system_error& e) {
            p->startFailure = std::string("cannot start the notification centre: ") + e.what();
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        if (p->startFailure) return p;
        p->center = std::shared_ptr<UNUserNotificationCenter>(new UNUserNotificationCenter(impl));
        impl->center = p->center.get();
        return p;
    }();
    if (process->startFailure) throw NSException(kUnavailableName, *process->startFailure);

    Impl* impl = process->center->impl_;
    if (impl->connected.load()) return process->center;

    std::optional<std::string> failure;
    if (impl->onLoopThread()) {
        failure = impl->ensureBus();
    } else {
        std::promise<std::optional<std::string>> result;
        auto answer = result.get_future();
        impl->post([impl, &result] { result.set_value(impl->ensureBus()); });
        failure = answer.get();
    }
    if (failure) throw NSException(kUnavailableName, *failure);
    return process->center;
}

void UNUserNotificationCenter::getNotificationSettingsWithCompletionHandler(
    std::function<void(UNNotificationSettings)> completionHandler) {
    impl_->post([impl = impl_, completion = std::move(completionHandler)]() mutable {
        impl->settings(std::move(completion));
    });
}

void UNUserNotificationCenter::requestAuthorizationWithOptions(
    UNAuthorizationOptions, std::function<void(bool, std::optional<NSError>)> completionHandler) {
    // Desktop servers have no per-application permission to ask for: the
    // options change nothing.
    impl_->post([impl = impl_, completion = std::move(completionHandler)]() mutable {
        impl->authorize(std::move(completion));
    });
}

void UNUserNotificationCenter::setDelegate(std::weak_ptr<UNUserNotificationCenterDelegate> delegate) {
    std::lock_guard lock(impl_->delegateMutex);
    impl_->delegate = std::move(delegate);
}

std::shared_ptr<UNUserNotificationCenterDelegate> UNUserNotificationCenter::delegate() const {
    return impl_->currentDelegate();
}

void UNUserNotificationCenter::setNotificationCategories(UNNotificationCategorySet categories) {
    impl_->post([impl = impl_, categories = std::move(categories)] {
        impl->categories.clear();
        for (const auto& category : categories)
            if (category) impl->categories[category->identifier] = category;
    });
}

void UNUserNotificationCenter::getNotificationCategoriesWithCompletionHandler(
    std::function<void(UNNotificationCategorySet)> completionHandler) {
    impl_->post([impl = impl_, completion = std::move(completionHandler)] {
        UNNotificationCategorySet all;
        for (const auto& [identifier, category] : impl->categories) all.push_back(category);
        guarded([&] { completion(std::move(all)); });
    });
}

void UNUserNotificationCenter::addNotificationRequest(
    std::shared_ptr<const UNNotificationRequest> request,
    std::function<void(std::optional<NSError>)> completionHandler) {
    impl_->post([impl = impl_, request = std::move(request), completion = std::move(completionHandler)]() mutable {
        Impl::Post post;
        post.request = std::move(request);
        post.completion = std::move(completion);
        impl->addRequest(std::move(post));
    });
}

}  // namespace platform
