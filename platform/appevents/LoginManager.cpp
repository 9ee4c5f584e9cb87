// Why a service manager is ending this process, as the login manager tells
// it over the system bus: a shutdown or a reboot being prepared, or the
// process's own session closing. Read-only calls on a connection of their
// own, all within one deadline: a bus or manager that does not answer in
// time gives no reason, never a longer wait.
#include "platform/appevents/LoginManager.h"

#include <systemd/sd-bus.h>

#include <cstdint>
#include <string>

#include "platform/bus/BusHandles.h"
#include "platform/foundation/MonotonicClock.h"

namespace platform::detail {
namespace {

constexpr const char* kService = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSession = "org.freedesktop.login1.Session";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

struct Pending {
    bool done = false;
    OwnedBusMessage reply;  // a successful reply
};

int onReply(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto* pending = static_cast<Pending*>(userdata);
    pending->done = true;
    if (!sd_bus_message_is_method_error(message, nullptr)) pending->reply.reset(sd_bus_message_ref(message));
    return 1;
}

class Asker {
public:
    Asker(sd_bus* bus, std::uint64_t deadline) : bus_(bus), deadline_(deadline) {}

    // Sends the call that `build` has appended arguments to and waits for
    // its answer until the deadline. The reply, or null on any failure or
    // when time ran out.
    template <typename Build>
    OwnedBusMessage callMethod(const char* path, const char* interface, const char* member, Build build) {
        sd_bus_message* made = nullptr;
        if (sd_bus_message_new_method_call(bus_, &made, kService, path, interface, member) < 0)
            return nullptr;
        const OwnedBusMessage call(made);
        Pending pending;
        sd_bus_slot* slot = nullptr;
        const std::uint64_t now = monotonicMicroseconds();
        int r = now < deadline_ && build(call.get()) >= 0
                    ? sd_bus_call_async(bus_, &slot, call.get(), onReply, &pending, deadline_ - now)
                    : -1;
        // Released before `pending`: a call still waiting is forgotten.
        const OwnedBusSlot waiting(slot);
        while (r >= 0 && !pending.done) {
            r = sd_bus_process(bus_, nullptr);
            if (r < 0 || pending.done) break;
            if (r > 0) continue;
            const std::uint64_t at = monotonicMicroseconds();
            if (at >= deadline_) break;
            r = sd_bus_wait(bus_, deadline_ - at);
        }
        return std::move(pending.reply);
    }

    OwnedBusMessage getProperty(const char* path, const char* interface, const char* name) {
        return callMethod(path, kProperties, "Get",
                          [&](sd_bus_message* m) { return sd_bus_message_append(m, "ss", interface, name); });
    }

private:
    sd_bus* bus_;
    std::uint64_t deadline_;
};

// The variant of a Properties.Get reply, read with `signature`.
template <typename... Out>
bool readVariant(const OwnedBusMessage& reply, const char* signature, Out*... out) {
    if (reply == nullptr) return false;
    return sd_bus_message_enter_container(reply.get(), SD_BUS_TYPE_VARIANT, signature) > 0 &&
           sd_bus_message_read(reply.get(), signature, out...) > 0;
}

// What a scheduled or prepared shutdown's type means for the application.
SessionEnd fromShutdownType(const std::string& type) {
    if (type.find("reboot") != std::string::npos || type == "kexec") return SessionEnd::Restart;
    return SessionEnd::Shutdown;
}

}  // namespace

SessionEnd askLoginManager(int boundMs) {
    const std::uint64_t deadline = monotonicMicroseconds() + std::uint64_t(boundMs > 0 ? boundMs : 0) * 1000u;
    sd_bus* opened = nullptr;
    if (sd_bus_open_system(&opened) < 0) return SessionEnd::Unknown;
    const OwnedBusUnflushed bus(opened);  // no flush: every call was sent or given up
    Asker ask(bus.get(), deadline);

    int preparing = 0;
    if (!readVariant(ask.getProperty(kManagerPath, kManager, "PreparingForShutdown"), "b", &preparing))
        return SessionEnd::Unknown;
    if (preparing) {
        const OwnedBusMessage reply = ask.getProperty(kManagerPath, kManager, "ScheduledShutdown");
        const char* type = nullptr;
        std::uint64_t usec = 0;
        return fromShutdownType(readVariant(reply, "(st)", &type, &usec) && type != nullptr ? type : "");
    }
    // Process id 0: the session of the caller, as the manager sees it (our
    // own id means nothing to it inside a pid namespace).
    const OwnedBusMessage session =
        ask.callMethod(kManagerPath, kManager, "GetSessionByPID",
                       [](sd_bus_message* m) { return sd_bus_message_append(m, "u", std::uint32_t(0)); });
    const char* sessionPath = nullptr;
    if (session == nullptr || sd_bus_message_read(session.get(), "o", &sessionPath) <= 0 ||
        sessionPath == nullptr)
        return SessionEnd::Unknown;
    const OwnedBusMessage reply = ask.getProperty(sessionPath, kSession, "State");
    const char* state = nullptr;
    if (readVariant(reply, "s", &state) && state != nullptr && std::string(state) == "closing")
        return SessionEnd::Logout;
    return SessionEnd::Unknown;
}

}  // namespace platform::detail
