// Posting: a request waits for the server's capabilities (whether a body
// is read as markup) and the route, is shown to the delegate, and goes out:
// as the shell's own AddNotification where the bus can start the
// application for a click, else as Notify, behind an earlier post of its
// identifier. The answer completes it.
#include <errno.h>
#include <systemd/sd-bus.h>

#include <cstring>
#include <utility>

#include "platform/notifications/CentreState.h"
#include "platform/notifications/EventSounds.h"

namespace platform {

using namespace notifications;

namespace {

constexpr const char* kDefaultActionLabel = "Open";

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

}  // namespace

void UNUserNotificationCenter::Impl::addRequest(Post post) {
    if (!post.request) {
        post.complete(NSError{kPOSIXErrorDomain, EINVAL, "addNotificationRequest needs a request"});
        return;
    }
    if (!loop.ensureBus()) {
        const BusFailure& failure = loop.connectFailure();
        post.complete(NSError{kPOSIXErrorDomain, failure.errnum, failure.text});
        return;
    }
    if (capabilities && route && !claimDue()) {
        admit(std::move(post));
        return;
    }
    // Whether the body is read as markup is known only from the server.
    waitingForCapabilities.push_back(std::move(post));
    if (waitingForCapabilities.size() > 1) return;
    prepare([this] {
        // On failure the posts go on: Notify reports the same error to each.
        auto posts = std::move(waitingForCapabilities);
        waitingForCapabilities.clear();
        for (auto& each : posts) admit(std::move(each));
    });
}

void UNUserNotificationCenter::Impl::prepare(std::function<void()> done) {
    if (capabilities) {
        chooseRoute(std::move(done));
        return;
    }
    callGetCapabilities(
        [this, done = std::move(done)](std::optional<std::set<std::string>>, const sd_bus_error*) mutable {
            chooseRoute(std::move(done));
        });
}

// The shell's own interface only where a click comes back to this
// process or starts it again: GNOME Shell answers there, and this process
// owns its id's name (which it takes only for an id the bus can start). A
// claim not yet made, or failed before, is tried first.
void UNUserNotificationCenter::Impl::chooseRoute(std::function<void()> done) {
    if (claimDue()) route.reset();
    if (route) {
        done();
        return;
    }
    if (claimDue() || application == ApplicationState::asking || application == ApplicationState::exported) {
        claimApplication([this, done = std::move(done)]() mutable {
            // Chosen here from the settled state; a claim that failed again
            // is tried by the next post, not by this one.
            pickRouteOnceShellKnown(std::move(done));
        });
        return;
    }
    pickRouteOnceShellKnown(std::move(done));
}

// The shell's owner is asked for as the connection is made: a post that
// comes before the answer waits for it.
void UNUserNotificationCenter::Impl::pickRouteOnceShellKnown(std::function<void()> done) {
    if (loop.connection() && !shellOwnerAnswered) {
        waitingForShellOwner.push_back([this, done = std::move(done)] {
            pickRoute();
            done();
        });
        return;
    }
    pickRoute();
    done();
}

void UNUserNotificationCenter::Impl::pickRoute() {
    if (!loop.connection()) return;
    const bool shell = serverName && desktopNamed(*serverName) == Desktop::gnomeShell &&
                       !shellRefusedApplication && shellOwner && !shellOwner->empty() &&
                       application == ApplicationState::owned;
    route = shell ? Route::shell : Route::freedesktop;
}

// What the user set for the application on the desktop: notifications
// turned off refuse the post, sounds turned off leave its sound out.
void UNUserNotificationCenter::Impl::admit(Post post) {
    const ApplicationPolicy policy = applicationPolicy();
    if (!policy.enabled) {
        post.complete(NSError{
            kUNErrorDomain, kUNErrorCodeNotificationsNotAllowed,
            "Notifications are turned off for " + thisApplication().name + " in the desktop's settings"});
        return;
    }
    post.soundAllowed = policy.sounds;
    post.bannersAllowed = policy.banners;
    askDelegate(std::move(post));
}

void UNUserNotificationCenter::Impl::PresentationAnswer::answer(UNNotificationPresentationOptions options) {
    if (answered.exchange(true)) return;
    auto* owner = impl;
    Post chosen = std::move(*post);
    post.reset();
    chosen.options = options;
    // An answer given on the loop's own thread (as the delegate's call
    // returns, usually) is acted on at once; only one from another thread
    // needs the queue.
    if (owner->loop.onLoopThread()) {
        owner->present(std::move(chosen));
        return;
    }
    auto pending = std::make_shared<Post>(std::move(chosen));
    owner->loop.post([owner, pending] { owner->present(std::move(*pending)); });
}

UNUserNotificationCenter::Impl::PresentationAnswer::~PresentationAnswer() {
    if (!answered.load() && post) answer(kDefaultPresentation);
}

void UNUserNotificationCenter::Impl::askDelegate(Post post) {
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

void UNUserNotificationCenter::Impl::present(Post post) {
    if (!(post.options & kVisible)) {
        // The delegate chose not to show it: nothing was refused.
        post.complete(std::nullopt);
        return;
    }
    // The shell replaces a notification of the same id itself, in the
    // order the posts arrive.
    if (route == Route::shell) {
        sendAddNotification(std::move(post));
        return;
    }
    auto& entry = shown.entry(post.request->identifier);
    if (entry.inFlight) {
        entry.waiting.push_back(std::move(post));
        return;
    }
    sendNotify(std::move(post));
}

void UNUserNotificationCenter::Impl::sendNotify(Post post) {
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
    const bool sound = post.soundWanted();
    const DesktopApplication& application = thisApplication();

    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(loop.connection(), &m, kService, kPath, kInterface, "Notify");
    const OwnedBusMessage owned(m);
    if (r >= 0)
        r = sd_bus_message_append(m, "susss", application.name.c_str(), entry.serverId,
                                  application.icon.c_str(), content.title.c_str(), body.c_str());
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "s");
    for (const auto& [key, label] : actions) {
        if (r >= 0) r = sd_bus_message_append(m, "ss", key.c_str(), label.c_str());
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
    if (r >= 0 && sound)
        r = sd_bus_message_append(m, "{sv}", "sound-name", "s", content.sound->name().c_str());
    // The desktops key the banner's name and icon and the user's settings on it.
    if (r >= 0 && !application.id.empty())
        r = sd_bus_message_append(m, "{sv}", "desktop-entry", "s", application.id.c_str());
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_append(m, "i", int32_t(-1));
    if (r < 0) {
        post.complete(posixError(-r, "cannot build the notification"));
        settleIdentifier(identifier);
        return;
    }
    entry.inFlight = true;
    auto pending = std::make_shared<Post>(std::move(post));
    const auto sentAt = std::chrono::steady_clock::now();
    const auto deadline = pending->deadline;
    loop.call(
        m,
        [this, pending, identifier, sentAt](sd_bus_message* reply, const sd_bus_error* error) {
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
        },
        deadline);
}

namespace {

// The target a click hands back: all a new process needs to make the
// response (the notification's identifier, the action's, the category's).
int appendTarget(sd_bus_message* m, const std::string& identifier, const std::string& action,
                 const std::string& category) {
    return sd_bus_message_append(m, "v", "(sss)", identifier.c_str(), action.c_str(), category.c_str());
}

}  // namespace

// Title, body and actions; the shell shows the application's own name and
// icon from its entry, reads the body as plain text, and keeps the
// notification across its restarts until the user acts on it.
void UNUserNotificationCenter::Impl::sendAddNotification(Post post) {
    if (!loop.connection()) {
        post.complete(NSError{"org.freedesktop.DBus.Error.Disconnected", ECONNRESET,
                              "The bus connection closed before the notification was posted"});
        return;
    }
    const auto& content = post.request->content;
    const std::string& identifier = post.request->identifier;
    const std::string& category = content.categoryIdentifier;
    const std::string action = std::string("app.") + kResponseAction;
    std::vector<std::shared_ptr<const UNNotificationAction>> buttons;
    if (!category.empty())
        if (auto found = categories.find(category); found != categories.end())
            for (const auto& each : found->second->actions)
                if (each) buttons.push_back(each);

    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(loop.connection(), &m, kShellService, kShellPath, kShellInterface,
                                           "AddNotification");
    const OwnedBusMessage owned(m);
    if (r >= 0) r = sd_bus_message_append(m, "ss", thisApplication().id.c_str(), identifier.c_str());
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
    if (r >= 0) r = sd_bus_message_append(m, "{sv}", "title", "s", content.title.c_str());
    if (r >= 0) r = sd_bus_message_append(m, "{sv}", "body", "s", content.body.c_str());
    if (r >= 0) r = sd_bus_message_append(m, "{sv}", "default-action", "s", action.c_str());
    if (r >= 0) r = sd_bus_message_open_container(m, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append(m, "s", "default-action-target");
    if (r >= 0) r = appendTarget(m, identifier, UNNotificationDefaultActionIdentifier, category);
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0 && !buttons.empty()) {
        r = sd_bus_message_open_container(m, 'e', "sv");
        if (r >= 0) r = sd_bus_message_append(m, "s", "buttons");
        if (r >= 0) r = sd_bus_message_open_container(m, 'v', "aa{sv}");
        if (r >= 0) r = sd_bus_message_open_container(m, 'a', "a{sv}");
        for (const auto& button : buttons) {
            if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
            if (r >= 0) r = sd_bus_message_append(m, "{sv}", "label", "s", button->title.c_str());
            if (r >= 0) r = sd_bus_message_append(m, "{sv}", "action", "s", action.c_str());
            if (r >= 0) r = sd_bus_message_open_container(m, 'e', "sv");
            if (r >= 0) r = sd_bus_message_append(m, "s", "target");
            if (r >= 0) r = appendTarget(m, identifier, button->identifier, category);
            if (r >= 0) r = sd_bus_message_close_container(m);
            if (r >= 0) r = sd_bus_message_close_container(m);
        }
        if (r >= 0) r = sd_bus_message_close_container(m);
        if (r >= 0) r = sd_bus_message_close_container(m);
        if (r >= 0) r = sd_bus_message_close_container(m);
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r < 0) {
        post.complete(posixError(-r, "cannot build the notification"));
        return;
    }
    auto pending = std::make_shared<Post>(std::move(post));
    const auto deadline = pending->deadline;
    loop.call(
        m,
        [this, pending](sd_bus_message*, const sd_bus_error* error) {
            // A shell that does not know the application's entry: this post
            // and every later one go the freedesktop way.
            if (error && sd_bus_error_has_name(error, kShellInvalidApp)) {
                shellRefusedApplication = true;
                route = Route::freedesktop;
                present(std::move(*pending));
                return;
            }
            if (!error) soundShellPost(*pending);
            pending->complete(error ? std::optional<NSError>(busError(error)) : std::nullopt);
        },
        deadline);
}

// The shell's own interface carries no sound, so the application sounds
// what the shell would have for a freedesktop notification: its sound, as
// it shows the banner, when the user lets the application sound and show
// banners, the desktop is not set to "do not disturb", and event sounds are
// on.
void UNUserNotificationCenter::Impl::soundShellPost(const Post& post) {
    if (!post.soundWanted() || !post.bannersAllowed) return;
    const DesktopSounds desktop = gnomeDesktopSounds();
    if (!desktop.banners || !desktop.eventSounds) return;
    const auto& content = post.request->content;
    const DesktopApplication& application = thisApplication();
    playEventSound({content.sound->name(), content.title, desktop.theme, application.name, application.id});
}

// After a post of this identifier was answered: send the next one
// waiting, or drop the entry when nothing is left of it.
void UNUserNotificationCenter::Impl::settleIdentifier(const std::string& identifier) {
    if (auto next = shown.settle(identifier)) sendNotify(std::move(*next));
}

}  // namespace platform
