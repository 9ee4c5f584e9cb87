#pragma once
// The notification centre's state and its work, shared by the files that
// make it up: UNUserNotificationCenter.cpp (the connection, settings,
// authorization and the public API), CentrePosting.cpp (a post from the
// capabilities query through the delegate to Notify or AddNotification and
// its answer), CentreResponses.cpp (the server's signals and the responses
// made of them) and CentreApplication.cpp (the application's own object on
// the bus, which the shell activates for a click).
//
// Who owns what: the centre's BusLoop (platform/bus/BusLoop.h) is its one
// thread and owns the connection; the state below is touched on that thread
// only, except the delegate, which is set from any thread behind a lock.
// ShownNotifications (ShownNotifications.h) is plain data, bounded in size.
#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bus/BusLoop.h"
#include "platform/notifications/DesktopApplication.h"
#include "platform/notifications/ShownNotifications.h"
#include "platform/notifications/UNUserNotificationCenter.h"

namespace platform::notifications {

// What the centre's files share: the service's names, the presentation
// options, and how bus failures become NSErrors.
inline constexpr const char* kService = "org.freedesktop.Notifications";
inline constexpr const char* kPath = "/org/freedesktop/Notifications";
inline constexpr const char* kInterface = "org.freedesktop.Notifications";
inline constexpr const char* kDefaultActionKey = "default";
// GNOME Shell's own notification interface, and the application interface
// it activates for a click on a notification posted through it.
inline constexpr const char* kShellService = "org.gtk.Notifications";
inline constexpr const char* kShellPath = "/org/gtk/Notifications";
inline constexpr const char* kShellInterface = "org.gtk.Notifications";
inline constexpr const char* kShellInvalidApp = "org.gtk.Notifications.InvalidApp";
inline constexpr const char* kApplicationInterface = "org.freedesktop.Application";
// The application action every click names; its target says which
// notification and which of its actions.
inline constexpr const char* kResponseAction = "notification-response";
// The user turned the application's notifications off.
inline constexpr const char* kUNErrorDomain = "UNErrorDomain";
inline constexpr long kUNErrorCodeNotificationsNotAllowed = 1;

// A delegate that neither answers nor drops its presentation completion
// must not hold a notification back for ever.
inline constexpr auto kPresentationDeadline = std::chrono::seconds(10);
// Servers report every close, but one that does not must not make the
// table of shown notifications grow without end. The bound is far above
// what a desktop keeps open at once (an entry is a few dozen bytes), so a
// burst of posts never loses the responses to its earliest notifications.
inline constexpr size_t kMaxTracked = 65536;

inline constexpr UNNotificationPresentationOptions kDefaultPresentation =
    UNNotificationPresentationOptionBanner | UNNotificationPresentationOptionList |
    UNNotificationPresentationOptionSound;
inline constexpr UNNotificationPresentationOptions kVisible = UNNotificationPresentationOptionBanner |
                                                              UNNotificationPresentationOptionAlert |
                                                              UNNotificationPresentationOptionList;

NSError posixError(int errnum, const std::string& what);
NSError busError(const sd_bus_error* error);

// What GetServerInformation tells.
struct ServerInformation {
    std::string name;
    std::string vendor;
};

// Which way a post goes: the freedesktop interface, or the shell's own,
// which can start the application again for a click.
enum class Route { freedesktop, shell };

// The object path of an application id on the bus ('/' for '.', '_' for
// '-'); empty when the id is not a valid bus name.
std::string applicationObjectPath(std::string_view id);

// Whether the id names a service that the desktop itself provides rather
// than an application: such a name is never taken.
bool isDesktopServiceName(std::string_view id);

// Where the application stands with its own object and name on the bus.
// Both the claim and the choice of route read it.
enum class ApplicationState {
    unclaimed,     // not tried yet, or the last try failed: a later post tries again
    asking,        // asking the bus whether it can start the id, exporting, asking for the name
    exported,      // the object is on the bus; the name is asked for
    owned,         // this process owns the name: the shell's clicks come here
    ownedByOther,  // another process (a second instance) owns it, and gets those clicks
    unstartable,   // the bus has no service for the id: nothing is asked again on this connection
};

}  // namespace platform::notifications

namespace platform {

struct UNUserNotificationCenter::Impl {
    // A request on its way to the server.
    struct Post {
        std::shared_ptr<const UNNotificationRequest> request;
        std::function<void(std::optional<NSError>)> completion;
        UNNotificationPresentationOptions options = notifications::kDefaultPresentation;
        // Whether the user lets this application play sounds, and show
        // banners (a desktop sounds a notification as it shows the banner).
        bool soundAllowed = true;
        bool bannersAllowed = true;
        // Whether it is to sound: it has a sound, the delegate's options
        // keep it, and the user lets the application sound.
        bool soundWanted() const {
            return request->content.sound && (options & UNNotificationPresentationOptionSound) &&
                   soundAllowed;
        }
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

    Impl()
        : loop("notifications",
               BusLoop::Hooks{[this](sd_bus* bus) { return attach(bus); }, [this] { dropped(); }}) {}

    // ---- Any thread ----

    std::shared_ptr<UNUserNotificationCenterDelegate> currentDelegate() {
        std::lock_guard lock(delegateMutex);
        return delegate.lock();
    }

    // ---- Connection, settings, authorization (UNUserNotificationCenter.cpp) ----

    void dropped();
    void askServerName(std::function<void()> done);
    // GetServerInformation of the server that owns destination (a unique or
    // a well-known name); nothing when it does not answer as the interface says.
    void askServerInformation(const std::string& destination,
                              std::function<void(std::optional<notifications::ServerInformation>)> done);
    void callGetCapabilities(
        std::function<void(std::optional<std::set<std::string>>, const sd_bus_error*)> done);
    void settings(std::function<void(UNNotificationSettings)> completion);
    notifications::ApplicationPolicy applicationPolicy();
    void authorize(std::function<void(bool, std::optional<NSError>)> completion);

    // ---- Posting (CentrePosting.cpp) ----

    void addRequest(Post post);
    void admit(Post post);
    // The capabilities and the route, asked when not known.
    void prepare(std::function<void()> done);
    void chooseRoute(std::function<void()> done);
    // The route from what is known now: the server, the shell's owner and
    // the application's state.
    void pickRoute();
    void pickRouteOnceShellKnown(std::function<void()> done);

    // The delegate decides how the notification is presented; its answer
    // takes effect once, and a dropped or forgotten answer means the default.
    struct PresentationAnswer {
        Impl* impl;
        std::optional<Post> post;
        std::atomic<bool> answered{false};

        void answer(UNNotificationPresentationOptions options);
        ~PresentationAnswer();
    };

    void askDelegate(Post post);
    void present(Post post);
    void sendNotify(Post post);
    void sendAddNotification(Post post);
    void soundShellPost(const Post& post);
    void settleIdentifier(const std::string& identifier);

    // ---- Responses (CentreResponses.cpp) ----

    int attach(sd_bus* bus);
    static int onActionInvoked(sd_bus_message* m, void* userdata, sd_bus_error*);
    static int onNotificationClosed(sd_bus_message* m, void* userdata, sd_bus_error*);
    static int onNameOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*);
    void dismissIfCloseReportedAsExpiry(Shown closed);
    void respond(const Shown& shownNotification, std::string actionIdentifier);

    // ---- The application on the bus (CentreApplication.cpp) ----

    // Whether this process may own its id's name at all: it has an id with
    // a desktop entry, the id is a bus name, and not one of the desktop's.
    static bool applicationNameEligible();
    // Whether a post has to try the claim first.
    bool claimDue() const;
    // Exports the object and takes the name when the bus can start the id;
    // done runs once the state is settled (owned or not).
    void claimApplication(std::function<void()> done = nullptr);
    void finishClaim(notifications::ApplicationState state);
    bool exportApplication();
    void takeApplicationName();
    void askNameOwner(const char* name, std::function<void(std::optional<std::string>)> done);
    void askActivatable(std::function<void(std::optional<std::set<std::string>>)> done);
    static int onActivate(sd_bus_message* m, void* userdata, sd_bus_error*);
    static int onOpen(sd_bus_message* m, void* userdata, sd_bus_error*);
    static int onActivateAction(sd_bus_message* m, void* userdata, sd_bus_error*);

    // ---- State ----

    UNUserNotificationCenter* centre = nullptr;
    BusLoop loop;

    mutable std::mutex delegateMutex;
    std::weak_ptr<UNUserNotificationCenterDelegate> delegate;

    // Loop thread only.
    std::optional<std::set<std::string>> capabilities;
    // The server's name, asked with its capabilities when the application
    // has an id: it tells whose per-application settings count.
    std::optional<std::string> serverName;
    std::vector<Post> waitingForCapabilities;
    // Which way posts go; known with the capabilities and forgotten with
    // them, when the shell's own interface changes hands, and when a claim
    // of the application's name settles.
    std::optional<notifications::Route> route;
    // The shell refused the application (it does not know its entry):
    // every later post goes the freedesktop way.
    bool shellRefusedApplication = false;
    // Set once the delegate is installed: from then on the application
    // claims its name, and keeps its object and name on every connection.
    bool applicationWanted = false;
    notifications::ApplicationState application = notifications::ApplicationState::unclaimed;
    // The exported object, released when a claim fails half-way.
    OwnedBusSlot applicationObject;
    // What waits for a claim on its way to settle.
    std::vector<std::function<void()>> waitingForClaim;
    // The owner of the shell's notification interface, as the bus last
    // told (asked on each connection, then followed through
    // NameOwnerChanged): empty when nobody owns it, nothing until known.
    // Only its calls become clicks.
    std::optional<std::string> shellOwner;
    // Whether this connection's question about that owner is answered
    // (answered with an error too), and what waits for the answer: a route
    // chosen before it would take the shell for absent, for good.
    bool shellOwnerAnswered = false;
    std::vector<std::function<void()>> waitingForShellOwner;
    std::map<std::string, std::shared_ptr<const UNNotificationCategory>> categories;
    ShownNotifications<Post> shown{notifications::kMaxTracked};
};

}  // namespace platform
