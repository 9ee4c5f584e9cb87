// The application's own object on the bus. GNOME Shell hands a click on a
// notification posted through its own interface to the application's bus
// name, as org.freedesktop.Application.ActivateAction; when nobody owns the
// name, the bus starts the application from its service file first and the
// call waits until the name is taken. So once the delegate is installed, a
// process whose id the bus can start exports the object and then takes the
// name (in that order, so that a call the bus held finds the object there),
// and turns each such call from the shell into a response.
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
    SD_BUS_METHOD("Open", "assa{sv}", "", &UNUserNotificationCenter::Impl::onOpen,
                  SD_BUS_VTABLE_UNPRIVILEGED),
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

}  // namespace notifications

// Once per process, when the delegate is first installed.
void UNUserNotificationCenter::Impl::claimApplication() {
    if (applicationClaimed) return;
    const std::string& id = thisApplication().id;
    if (id.empty() || applicationObjectPath(id).empty() || loop.ensureBus()) return;
    applicationClaimed = true;
    askActivatable([this](std::optional<std::set<std::string>> names) {
        if (!names || !names->count(thisApplication().id) || !loop.connection()) return;
        applicationWanted = true;
        exportApplication();
        takeApplicationName();
    });
}

void UNUserNotificationCenter::Impl::exportApplication() {
    const std::string path = applicationObjectPath(thisApplication().id);
    (void)loop.exportInterface(path.c_str(), kApplicationInterface, kApplicationVtable, this);
}

// Without queueing: when another process (a second instance) owns the
// name, it keeps it, and the shell's clicks go there.
void UNUserNotificationCenter::Impl::takeApplicationName() {
    loop.requestName(thisApplication().id, [this](BusLoop::NameRequest result) {
        applicationNameOwned = result == BusLoop::NameRequest::owned;
        if (applicationNameOwned) route.reset();
    });
}

void UNUserNotificationCenter::Impl::askNameOwner(const char* name,
                                                  std::function<void(std::optional<std::string>)> done) {
    sd_bus_message* m = nullptr;
    int r = loop.connection() ? sd_bus_message_new_method_call(loop.connection(), &m, kBusService, kBusPath,
                                                               kBusInterface, "GetNameOwner")
                              : -ENOTCONN;
    const OwnedBusMessage owned(m);
    if (r >= 0) r = sd_bus_message_append(m, "s", name);
    if (r < 0) {
        done(std::nullopt);
        return;
    }
    loop.call(m, [done = std::move(done)](sd_bus_message* reply, const sd_bus_error* error) {
        const char* owner = nullptr;
        if (error || sd_bus_message_read(reply, "s", &owner) < 0)
            done(std::nullopt);
        else
            done(std::string(owner));
    });
}

void UNUserNotificationCenter::Impl::askActivatable(
    std::function<void(std::optional<std::set<std::string>>)> done) {
    sd_bus_message* m = nullptr;
    const int r = loop.connection()
                      ? sd_bus_message_new_method_call(loop.connection(), &m, kBusService, kBusPath,
                                                       kBusInterface, "ListActivatableNames")
                      : -ENOTCONN;
    const OwnedBusMessage owned(m);
    if (r < 0) {
        done(std::nullopt);
        return;
    }
    loop.call(m, [done = std::move(done)](sd_bus_message* reply, const sd_bus_error* error) {
        if (error || sd_bus_message_enter_container(reply, 'a', "s") < 0) {
            done(std::nullopt);
            return;
        }
        std::set<std::string> names;
        const char* name = nullptr;
        while (sd_bus_message_read(reply, "s", &name) > 0) names.insert(name);
        done(std::move(names));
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

// Answered at once, whoever calls: the shell's call must not wait on the
// application. Any peer on the bus can make this call, so only one from
// the owner of the shell's notification interface becomes a response.
int UNUserNotificationCenter::Impl::onActivateAction(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Impl*>(userdata);
    const char* action = nullptr;
    std::optional<Target> target;
    if (sd_bus_message_read(m, "s", &action) >= 0 && std::strcmp(action, kResponseAction) == 0)
        target = readTarget(m);
    const char* senderName = sd_bus_message_get_sender(m);
    const std::string sender = senderName ? senderName : "";
    const int r = sd_bus_reply_method_return(m, "");
    if (!target || sender.empty()) return r;
    self->askNameOwner(kShellService,
                       [self, sender, target = std::move(*target)](std::optional<std::string> owner) {
                           if (!owner || *owner != sender) return;
                           Shown clicked;
                           clicked.identifier = target.identifier;
                           clicked.categoryIdentifier = target.category;
                           self->respond(clicked, target.action);
                       });
    return r;
}

}  // namespace platform
