// The notification centre over the freedesktop notification service: its
// settings, posting, the user's responses, and the public API.
//
// Three pieces, each in a file of its own:
// - BusLoop (BusLoop.h): the layer's one thread. It owns the sd_bus
//   connection, connects on demand and drops a broken connection, runs
//   timers, and answers each method call exactly once. Other threads only
//   append work to its queue, which wakes it through an eventfd.
// - ShownNotifications (ShownNotifications.h): which request identifiers
//   are shown under which server ids, and the posts waiting to replace them.
//   Plain data, bounded in size.
// - The centre's state below (categories, cached capabilities, the shown
//   notifications), which only the loop's thread touches; the delegate,
//   set from any thread, is behind a lock.
// Everything is allocated once and never freed, and the thread is never
// joined: a host that exits (normally, by process.exit() or by an uncaught
// exception) must not wait for it or abort because of it.
#include "platform/notifications/UNUserNotificationCenter.h"

#include <errno.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include "platform/notifications/BusLoop.h"
#include "platform/notifications/ShownNotifications.h"

namespace platform {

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
        // When its caller gave up waiting: a post queued behind the
        // capabilities query or an earlier post of its identifier gets only
        // what is left of the bound.
        std::chrono::steady_clock::time_point deadline;

        void complete(std::optional<NSError> error) {
            if (!completion) return;
            auto done = std::move(completion);
            completion = nullptr;
            guarded([&] { done(std::move(error)); });
        }
    };

    using Shown = ShownNotifications<Post>::Shown;

    Impl() : loop(BusLoop::Hooks{[this](sd_bus* bus) { return attach(bus); }, [this] { dropped(); }}) {}

    // ---- Any thread ----

    std::shared_ptr<UNUserNotificationCenterDelegate> currentDelegate() {
        std::lock_guard lock(delegateMutex);
        return delegate.lock();
    }

    // ---- Connection ----

    // Adds to a fresh connection the matches for the server's signals.
    // Returns 0 or a negative errno.
    int attach(sd_bus* bus) {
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
        return m1 < 0 ? m1 : m2 < 0 ? m2 : m3 < 0 ? m3 : 0;
    }

    // The connection broke: what was shown on it is forgotten.
    void dropped() {
        capabilities.reset();
        shown.forgetAll();
    }

    void callGetCapabilities(std::function<void(std::optional<std::set<std::string>>, const sd_bus_error*)> done) {
        sd_bus_message* message = nullptr;
        int r = sd_bus_message_new_method_call(loop.connection(), &message, kService, kPath, kInterface,
                                               "GetCapabilities");
        if (r < 0) {
            sd_bus_error error = SD_BUS_ERROR_NULL;
            sd_bus_error_set_errno(&error, r);
            done(std::nullopt, &error);
            sd_bus_error_free(&error);
            return;
        }
        loop.call(message, [this, done = std::move(done)](sd_bus_message* reply, const sd_bus_error* error) {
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
            if (loop.connection()) capabilities = *caps;
            done(std::move(caps), nullptr);
        });
        sd_bus_message_unref(message);
    }

    // ---- Settings and authorization ----

    void settings(std::function<void(UNNotificationSettings)> completion) {
        auto finish = [completion = std::move(completion)](UNNotificationSettings settings) {
            guarded([&] { completion(settings); });
        };
        if (loop.ensureBus()) {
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
        if (auto failure = loop.ensureBus()) {
            finish(false, NSError{kPosixDomain, loop.connectErrno(), *failure});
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
        if (auto failure = loop.ensureBus()) {
            post.complete(NSError{kPosixDomain, loop.connectErrno(), *failure});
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
            Post answered = std::move(*post);
            post.reset();
            answered.options = options;
            // An answer given on the loop's own thread (as the delegate's
            // call returns, usually) is acted on at once; only one from
            // another thread needs the queue.
            if (owner->loop.onLoopThread()) {
                owner->present(std::move(answered));
                return;
            }
            auto pending = std::make_shared<Post>(std::move(answered));
            owner->loop.post([owner, pending] { owner->present(std::move(*pending)); });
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
        UNPresentationCompletion completion = [answer](UNNotificationPresentationOptions options) {
            answer->answer(options);
        };
        answer.reset();
        guarded([&] { delegateNow->willPresentNotification(*centre, notification, std::move(completion)); });
        // Only an answer still owed needs the deadline.
        auto owed = late.lock();
        if (!owed || owed->answered.load()) return;
        loop.addTimer(std::chrono::steady_clock::now() + kPresentationDeadline, [late] {
            if (auto pending = late.lock()) pending->answer(kDefaultPresentation);
        });
    }

    void present(Post post) {
        if (!(post.options & kVisible)) {
            // The delegate chose not to show it: nothing was refused.
            post.complete(std::nullopt);
            return;
        }
        auto& entry = shown.entry(post.request->identifier);
        if (entry.inFlight) {
            entry.waiting.push_back(std::move(post));
            return;
        }
        sendNotify(std::move(post));
    }

    void sendNotify(Post post) {
        const std::string identifier = post.request->identifier;
        auto& entry = shown.entry(identifier);
        if (!loop.connection()) {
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
        int r = sd_bus_message_new_method_call(loop.connection(), &m, kService, kPath, kInterface, "Notify");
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
        const auto deadline = pending->deadline;
        loop.call(m, [this, pending, identifier, sentAt](sd_bus_message* reply, const sd_bus_error* error) {
            uint32_t id = 0;
            if (!error && sd_bus_message_read(reply, "u", &id) < 0) {
                pending->complete(NSError{SD_BUS_ERROR_INVALID_SIGNATURE, EBADMSG,
                                          "Notify answered without a notification id"});
            } else if (error) {
                pending->complete(busError(error));
            } else {
                shown.remember(id, identifier, pending->request->content.categoryIdentifier,
                               sd_bus_message_get_sender(reply), sentAt);
                pending->complete(std::nullopt);
            }
            shown.entry(identifier).inFlight = false;
            settleIdentifier(identifier);
        }, deadline);
        sd_bus_message_unref(m);
    }

    // After a post of this identifier was answered: send the next one
    // waiting, or drop the entry when nothing is left of it.
    void settleIdentifier(const std::string& identifier) {
        if (auto next = shown.settle(identifier)) sendNotify(std::move(*next));
    }

    // ---- Responses ----

    // Only the server that showed a notification may report on it.
    Shown* shownFrom(uint32_t id, sd_bus_message* m) { return shown.shownFrom(id, sd_bus_message_get_sender(m)); }

    static int onActionInvoked(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<Impl*>(userdata);
        uint32_t id = 0;
        const char* key = nullptr;
        if (sd_bus_message_read(m, "us", &id, &key) < 0) return 0;
        Shown* s = self->shownFrom(id, m);
        if (!s) return 0;
        s->actionInvoked = true;
        std::string action = std::strcmp(key, kDefaultActionKey) == 0 ? UNNotificationDefaultActionIdentifier : key;
        self->respond(*s, std::move(action));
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
        Shown closed = *s;
        self->shown.forget(id, true);
        if (dismissed) self->respond(closed, UNNotificationDismissActionIdentifier);
        if (earlyExpiry) self->dismissIfCloseReportedAsExpiry(std::move(closed));
        return 0;
    }

    // An early expiry is a dismissal when it comes from the server known to
    // report its close control that way; from any other it is an expiry.
    void dismissIfCloseReportedAsExpiry(Shown closed) {
        sd_bus_message* m = nullptr;
        if (!loop.connection() || sd_bus_message_new_method_call(loop.connection(), &m, closed.sender.c_str(),
                                                                 kPath, kInterface, "GetServerInformation") < 0)
            return;
        loop.call(m, [this, closed = std::move(closed)](sd_bus_message* reply, const sd_bus_error* error) {
            const char *name = nullptr, *vendor = nullptr, *version = nullptr, *protocol = nullptr;
            if (error || sd_bus_message_read(reply, "ssss", &name, &vendor, &version, &protocol) < 0) return;
            if (std::strcmp(name, kCloseAsExpiryName) == 0 && std::strcmp(vendor, kCloseAsExpiryVendor) == 0)
                respond(closed, UNNotificationDismissActionIdentifier);
        });
        sd_bus_message_unref(m);
    }

    static int onNameOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<Impl*>(userdata);
        const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
        if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) < 0) return 0;
        if (std::strcmp(name, kService) != 0) return 0;
        self->capabilities.reset();
        if (oldOwner && *oldOwner) self->shown.forgetAll();
        return 0;
    }

    // The response's request is made again from what the table kept: its
    // identifier and category, not its title, body or sound.
    void respond(const Shown& shownNotification, std::string actionIdentifier) {
        auto delegateNow = currentDelegate();
        if (!delegateNow) return;
        auto request = std::make_shared<UNNotificationRequest>();
        request->identifier = shownNotification.identifier;
        request->content.categoryIdentifier = shownNotification.categoryIdentifier;
        auto notification = std::make_shared<UNNotification>();
        notification->date = std::chrono::system_clock::now();
        notification->request = std::move(request);
        auto response = std::make_shared<UNNotificationResponse>();
        response->notification = std::move(notification);
        response->actionIdentifier = std::move(actionIdentifier);
        // Nothing waits on this completion; it only has to be harmless to
        // call more than once, or never.
        UNResponseCompletion completion = [] {};
        guarded([&] { delegateNow->didReceiveNotificationResponse(*centre, response, std::move(completion)); });
    }

    // ---- State ----

    UNUserNotificationCenter* centre = nullptr;
    BusLoop loop;

    mutable std::mutex delegateMutex;
    std::weak_ptr<UNUserNotificationCenterDelegate> delegate;

    // Loop thread only.
    std::optional<std::set<std::string>> capabilities;
    std::vector<Post> waitingForCapabilities;
    std::map<std::string, std::shared_ptr<const UNNotificationCategory>> categories;
    ShownNotifications<Post> shown{kMaxTracked};
};

namespace {

struct Process {
    std::shared_ptr<UNUserNotificationCenter> centre;
    std::optional<std::string> startFailure;
};

}  // namespace

std::shared_ptr<UNUserNotificationCenter> UNUserNotificationCenter::currentNotificationCenter() {
    // Made once and never destroyed; see the note at the top of this file.
    static Process* process = [] {
        auto* p = new Process;
        auto* impl = new Impl;
        if (auto failure = impl->loop.start()) {
            p->startFailure = "cannot start the notification centre: " + *failure;
            return p;
        }
        p->centre = std::shared_ptr<UNUserNotificationCenter>(new UNUserNotificationCenter(impl));
        impl->centre = p->centre.get();
        return p;
    }();
    if (process->startFailure) throw NSException(kUnavailableName, *process->startFailure);

    Impl* impl = process->centre->impl_;
    if (impl->loop.isConnected()) return process->centre;

    std::optional<std::string> failure;
    if (impl->loop.onLoopThread()) {
        failure = impl->loop.ensureBus();
    } else {
        std::promise<std::optional<std::string>> result;
        auto answer = result.get_future();
        impl->loop.post([impl, &result] { result.set_value(impl->loop.ensureBus()); });
        failure = answer.get();
    }
    if (failure) throw NSException(kUnavailableName, *failure);
    return process->centre;
}

void UNUserNotificationCenter::getNotificationSettingsWithCompletionHandler(
    std::function<void(UNNotificationSettings)> completionHandler) {
    impl_->loop.post([impl = impl_, completion = std::move(completionHandler)]() mutable {
        impl->settings(std::move(completion));
    });
}

void UNUserNotificationCenter::requestAuthorizationWithOptions(
    UNAuthorizationOptions, std::function<void(bool, std::optional<NSError>)> completionHandler) {
    // Desktop servers have no per-application permission to ask for: the
    // options change nothing.
    impl_->loop.post([impl = impl_, completion = std::move(completionHandler)]() mutable {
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
    impl_->loop.post([impl = impl_, categories = std::move(categories)] {
        impl->categories.clear();
        for (const auto& category : categories)
            if (category) impl->categories[category->identifier] = category;
    });
}

void UNUserNotificationCenter::getNotificationCategoriesWithCompletionHandler(
    std::function<void(UNNotificationCategorySet)> completionHandler) {
    impl_->loop.post([impl = impl_, completion = std::move(completionHandler)] {
        UNNotificationCategorySet all;
        for (const auto& [identifier, category] : impl->categories) all.push_back(category);
        guarded([&] { completion(std::move(all)); });
    });
}

void UNUserNotificationCenter::addNotificationRequest(
    std::shared_ptr<const UNNotificationRequest> request,
    std::function<void(std::optional<NSError>)> completionHandler) {
    const auto deadline = std::chrono::steady_clock::now() + BusLoop::kAnswerBound;
    impl_->loop.post([impl = impl_, request = std::move(request), completion = std::move(completionHandler),
                      deadline]() mutable {
        Impl::Post post;
        post.deadline = deadline;
        post.request = std::move(request);
        post.completion = std::move(completion);
        impl->addRequest(std::move(post));
    });
}

}  // namespace platform
