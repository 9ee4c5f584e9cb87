// Responses: the server's ActionInvoked and NotificationClosed signals,
// from the server that showed the notification only, become one response
// per interaction; a new owner of the service name means what the old one
// showed is gone. The signals are subscribed here too, on each fresh
// connection, so a signal's way in and its handling read in one place.
#include <systemd/sd-bus.h>

#include <cstring>
#include <utility>

#include "platform/notifications/CentreState.h"

namespace platform {

using namespace notifications;

namespace {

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

}  // namespace

// Adds to a fresh connection the matches for the server's signals.
// Returns 0 or a negative errno.
int UNUserNotificationCenter::Impl::attach(sd_bus* bus) {
    // Responses arrive as signals addressed to this connection.
    int m1 = sd_bus_match_signal_async(bus, nullptr, nullptr, kPath, kInterface, "ActionInvoked",
                                       &Impl::onActionInvoked, nullptr, this);
    int m2 = sd_bus_match_signal_async(bus, nullptr, nullptr, kPath, kInterface, "NotificationClosed",
                                       &Impl::onNotificationClosed, nullptr, this);
    // A new server starts its ids afresh: what the old one showed is gone.
    // A shell that comes or goes changes which way posts go.
    int m3 = 0;
    for (const char* name : {kService, kShellService}) {
        const std::string match =
            std::string(
                "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='") +
            name + "'";
        if (m3 >= 0)
            m3 =
                sd_bus_add_match_async(bus, nullptr, match.c_str(), &Impl::onNameOwnerChanged, nullptr, this);
    }
    if (m1 < 0 || m2 < 0 || m3 < 0) return m1 < 0 ? m1 : m2 < 0 ? m2 : m3;
    // The shell's owner as it is now; asked after the match, so that every
    // later change arrives as a signal after this answer.
    shellOwnerAnswered = false;
    askNameOwner(kShellService, [this](std::optional<std::string> owner) {
        if (!loop.connection()) return;
        shellOwner = std::move(owner);
        shellOwnerAnswered = true;
        auto waiting = std::move(waitingForShellOwner);
        waitingForShellOwner.clear();
        for (auto& resume : waiting) resume();
    });
    // A connection made again after a broken one claims the application's
    // object and name again.
    if (applicationWanted) claimApplication();
    return 0;
}

int UNUserNotificationCenter::Impl::onActionInvoked(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Impl*>(userdata);
    uint32_t id = 0;
    const char* key = nullptr;
    if (sd_bus_message_read(m, "us", &id, &key) < 0) return 0;
    // Only the server that showed a notification may report on it.
    Shown* s = self->shown.shownFrom(id, sd_bus_message_get_sender(m));
    if (!s) return 0;
    s->actionInvoked = true;
    std::string action =
        std::strcmp(key, kDefaultActionKey) == 0 ? UNNotificationDefaultActionIdentifier : key;
    self->respond(*s, std::move(action));
    return 0;
}

int UNUserNotificationCenter::Impl::onNotificationClosed(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Impl*>(userdata);
    uint32_t id = 0, reason = 0;
    if (sd_bus_message_read(m, "uu", &id, &reason) < 0) return 0;
    Shown* s = self->shown.shownFrom(id, sd_bus_message_get_sender(m));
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
void UNUserNotificationCenter::Impl::dismissIfCloseReportedAsExpiry(Shown closed) {
    const std::string sender = closed.sender;
    askServerInformation(sender,
                         [this, closed = std::move(closed)](std::optional<ServerInformation> information) {
                             if (information && information->name == kCloseAsExpiryName &&
                                 information->vendor == kCloseAsExpiryVendor)
                                 respond(closed, UNNotificationDismissActionIdentifier);
                         });
}

int UNUserNotificationCenter::Impl::onNameOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Impl*>(userdata);
    const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) < 0) return 0;
    self->route.reset();
    if (std::strcmp(name, kShellService) == 0) {
        self->shellOwner = newOwner ? newOwner : "";
        return 0;
    }
    if (std::strcmp(name, kService) != 0) return 0;
    self->capabilities.reset();
    self->serverName.reset();
    if (oldOwner && *oldOwner) self->shown.forgetAll();
    return 0;
}

// The response's request is made again from what the table kept: its
// identifier and category, not its title, body or sound.
void UNUserNotificationCenter::Impl::respond(const Shown& shownNotification, std::string actionIdentifier) {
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

}  // namespace platform
