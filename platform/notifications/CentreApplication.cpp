// The application's own object on the bus. GNOME Shell hands a click on a
// notification posted through its own interface to the application's bus
// name, as org.freedesktop.Application.ActivateAction; when nobody owns the
// name, the bus starts the application from its service file first and the
// call waits until the name is taken. So once the delegate is installed, a
// process whose id has a desktop entry and a service file exports the
// object and then takes the name (in that order, so that a call the bus
// held finds the object there), and turns each such call from the shell
// into a response. Posts go through the shell only while the name is this
// process's: a click on them comes back here, or starts the application.
#include <systemd/sd-bus.h>

#include <cstring>
#include <utility>

#include "platform/notifications/CentreState.h"

namespace platform {

using namespace notifications;

namespace {

constexpr const char* kBusService = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
constexpr const char* kBusInterface = "org.freedesktop.DBus";

const sd_bus_vtable kApplicationVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Activate", "a{sv}", "", &UNUserNotificationCenter::Impl::onActivate,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Open", "asa{sv}", "", &UNUserNotificationCenter::Impl::onOpen, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ActivateAction", "sava{sv}", "", &UNUserNotificationCenter::Impl::onActivateAction,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

bool busNameElementChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The target a click carries: (identifier, action identifier, category).
struct Target {
    std::string identifier;
    std::string action;
    std::string category;
};

std::optional<Target> readTarget(sd_bus_message* m) {
    if (sd_bus_message_enter_container(m, 'a', "v") <= 0) return std::nullopt;
    if (sd_bus_message_enter_container(m, 'v', "(sss)") <= 0) return std::nullopt;
    const char *identifier = nullptr, *action = nullptr, *category = nullptr;
    if (sd_bus_message_read(m, "(sss)", &identifier, &action, &category) <= 0) return std::nullopt;
    return Target{identifier, action, category};
}

}  // namespace

namespace notifications {

std::string applicationObjectPath(std::string_view id) {
    // A well-known bus name: two or more elements, none empty or starting
    // with a digit, of letters, digits, '_' and '-'.
    if (id.empty() || id.size() > 255) return {};
    std::string path = "/";
    bool elementStart = true;
    int elements = 1;
    for (char c : id) {
        if (c == '.') {
            if (elementStart) return {};
            ++elements;
            elementStart = true;
            path += '/';
            continue;
        }
        if (!busNameElementChar(c) || (elementStart && c >= '0' && c <= '9')) return {};
        elementStart = false;
        path += c == '-' ? '_' : c;
    }
    if (elementStart || elements < 2) return {};
    return path;
}

// The desktop's shared services are named in the namespaces of the
// specifications that define them: freedesktop.org's (the bus itself, the
// notification server, the portals and their back ends, the screen saver,
// the secret store, ...) and GTK's (the shell's notification interface,
// GVfs, ...). An application's own id belongs in its maker's namespace, so
// an id in one of these is treated as a service's: taking such a name
// while its service is not running would make every caller of that service
// in the session fail, while leaving it costs the application no more than
// its clicks after it exits (it posts the freedesktop way).
bool isDesktopServiceName(std::string_view id) {
    for (std::string_view reserved : {"org.freedesktop", "org.gtk"}) {
        if (id.size() >= reserved.size() && id.substr(0, reserved.size()) == reserved &&
            (id.size() == reserved.size() || id[reserved.size()] == '.'))
            return true;
    }
    return false;
}

}  // namespace notifications

bool UNUserNotificationCenter::Impl::applicationNameEligible() {
    const DesktopApplication& application = thisApplication();
    return application.hasEntry && !applicationObjectPath(application.id).empty() &&
           !isDesktopServiceName(application.id);
}

bool UNUserNotificationCenter::Impl::claimDue() const {
    return applicationWanted && application == ApplicationState::unclaimed && applicationNameEligible();
}

// Asks the bus whether it can start the id, exports the object, takes the
// name. Any step that fails leaves the state unclaimed (the object
// withdrawn), so that posts go the freedesktop way and the next one tries
// again.
void UNUserNotificationCenter::Impl::claimApplication(std::function<void()> done) {
    // Connecting starts the claim itself (attach), so it comes first.
    const bool connected = !claimDue() || loop.ensureBus();
    if (application == ApplicationState::asking || application == ApplicationState::exported) {
        if (done) waitingForClaim.push_back(std::move(done));
        return;
    }
    if (!connected || !claimDue()) {
        if (done) done();
        return;
    }
    if (done) waitingForClaim.push_back(std::move(done));
    application = ApplicationState::asking;
    askActivatable([this](std::optional<std::set<std::string>> names) {
        if (application != ApplicationState::asking) return;  // the connection went meanwhile
        if (!names) {
            finishClaim(ApplicationState::unclaimed);
            return;
        }
        if (!names->count(thisApplication().id)) {
            finishClaim(ApplicationState::unstartable);
            return;
        }
        if (!exportApplication()) {
            finishClaim(ApplicationState::unclaimed);
            return;
        }
        takeApplicationName();
    });
}

void UNUserNotificationCenter::Impl::finishClaim(ApplicationState state) {
    application = state;
    if (state != ApplicationState::owned) applicationObject.reset();
    // Posts choose their route again with what is known now.
    route.reset();
    auto waiting = std::move(waitingForClaim);
    waitingForClaim.clear();
    for (auto& each : waiting) guarded(each);
}

bool UNUserNotificationCenter::Impl::exportApplication() {
    const std::string path = applicationObjectPath(thisApplication().id);
    applicationObject.reset();
    if (loop.exportInterface(path.c_str(), kApplicationInterface, kApplicationVtable, this,
                             &applicationObject) < 0)
        return false;
    application = ApplicationState::exported;
    return true;
}

// Without queueing: when another process (a second instance) owns the
// name, it keeps it, and the shell's clicks go there; this process posts
// the freedesktop way, and its clicks come back to it.
void UNUserNotificationCenter::Impl::takeApplicationName() {
    loop.requestName(thisApplication().id, [this](BusLoop::NameRequest result) {
        if (application != ApplicationState::exported) return;  // the connection went meanwhile
        finishClaim(result == BusLoop::NameRequest::owned          ? ApplicationState::owned
                    : result == BusLoop::NameRequest::ownedByOther ? ApplicationState::ownedByOther
                                                                   : ApplicationState::unclaimed);
    });
}

void UNUserNotificationCenter::Impl::askNameOwner(const char* name,
                                                  std::function<void(std::optional<std::string>)> done) {
    loop.callMethod(
        {kBusService, kBusPath, kBusInterface, "GetNameOwner"},
        [name](sd_bus_message* m) { return sd_bus_message_append(m, "s", name); },
        [done = std::move(done)](sd_bus_message* reply, const sd_bus_error* error) {
            const char* owner = nullptr;
            if (!error && sd_bus_message_read(reply, "s", &owner) > 0)
                done(std::string(owner));
            else if (error && sd_bus_error_has_name(error, SD_BUS_ERROR_NAME_HAS_NO_OWNER))
                done(std::string());
            else
                done(std::nullopt);
        });
}

void UNUserNotificationCenter::Impl::askActivatable(
    std::function<void(std::optional<std::set<std::string>>)> done) {
    loop.callMethod({kBusService, kBusPath, kBusInterface, "ListActivatableNames"}, nullptr,
                    [done = std::move(done)](sd_bus_message* reply, const sd_bus_error* error) {
                        done(error ? std::nullopt : readStringArray(reply));
                    });
}

// Starting or opening the application asks nothing of the centre: the host
// is running by now, which is all these calls want.
int UNUserNotificationCenter::Impl::onActivate(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "");
}

int UNUserNotificationCenter::Impl::onOpen(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "");
}

// Any peer on the bus can make this call; only one from the owner of the
// shell's notification interface, as known when the call arrives, becomes
// a response. The sender is checked before anything of the call is read,
// so a stranger's call costs nothing but its refusal. The shell's call is
// answered at once: it must not wait on the application.
int UNUserNotificationCenter::Impl::onActivateAction(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Impl*>(userdata);
    const char* sender = sd_bus_message_get_sender(m);
    if (!sender || !self->shellOwner || self->shellOwner->empty() || *self->shellOwner != sender)
        return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_ACCESS_DENIED,
                                          "Only the notification shell activates this application's actions");
    const char* action = nullptr;
    std::optional<Target> target;
    if (sd_bus_message_read(m, "s", &action) > 0 && std::strcmp(action, kResponseAction) == 0)
        target = readTarget(m);
    const int r = sd_bus_reply_method_return(m, "");
    if (!target) return r;
    Shown clicked;
    clicked.identifier = std::move(target->identifier);
    clicked.categoryIdentifier = std::move(target->category);
    self->respond(clicked, std::move(target->action));
    return r;
}

}  // namespace platform
