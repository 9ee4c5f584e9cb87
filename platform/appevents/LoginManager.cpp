// Why a service manager is ending this process, as the login manager tells
// it over the system bus: a shutdown or a reboot being prepared, or the
// process's own session closing. Read-only calls on a connection of their
// own, all within one deadline: a bus or manager that does not answer in
// time gives no reason, never a longer wait.
#include "platform/appevents/LoginManager.h"

#include <systemd/sd-bus.h>

#include <cstdint>
#include <string>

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
    sd_bus_message* reply = nullptr;  // a successful reply, owned
};

int onReply(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto* pending = static_cast<Pending*>(userdata);
    pending->done = true;
    if (!sd_bus_message_is_method_error(message, nullptr)) pending->reply = sd_bus_message_ref(message);
    return 1;
}

class Asker {
public:
    Asker(sd_bus* bus, std::uint64_t deadline) : bus_(bus), deadline_(deadline) {}

    // Sends the call that `build` has appended arguments to and waits for
    // its answer until the deadline. The reply (owned by the caller), or
    // null on any failure or when time ran out.
    template <typename Build>
    sd_bus_message* callMethod(const char* path, const char* interface, const char* member, Build build) {
        sd_bus_message* call = nullptr;
        if (sd_bus_message_new_method_call(bus_, &call, kService, path, interface, member) < 0)
            return nullptr;
        Pending pending;
        sd_bus_slot* slot = nullptr;
        const std::uint64_t now = monotonicMicroseconds();
        int r = now < deadline_ && build(call) >= 0
                    ? sd_bus_call_async(bus_, &slot, call, onReply, &pending, deadline_ - now)
                    : -1;
        sd_bus_message_unref(call);
        while (r >= 0 && !pending.done) {
            r = sd_bus_process(bus_, nullptr);
            if (r < 0 || pending.done) break;
            if (r > 0) continue;
            const std::uint64_t at = monotonicMicroseconds();
            if (at >= deadline_) break;
            r = sd_bus_wait(bus_, deadline_ - at);
        }
        sd_bus_slot_unref(slot);  // a call still waiting is forgotten
        return pending.reply;
    }

    sd_bus_message* getProperty(const char* path, const char* interface, const char* name) {
        sd_bus_message* reply = callMethod(path, kProperties, "Get", [&](sd_bus_message* m) {
            return sd_bus_message_append(m, "ss", interface, name);
        });
        return reply;
    }

private:
    sd_bus* bus_;
    std::uint64_t deadline_;
};

// The variant of a Properties.Get reply, read with `signature`.
template <typename... Out>
bool readVariant(sd_bus_message* reply, const char* signature, Out*... out) {
    if (reply == nullptr) return false;
    bool ok = sd_bus_message_enter_container(reply, SD_BUS_TYPE_VARIANT, signature) > 0 &&
              sd_bus_message_read(reply, signature, out...) > 0;
    return ok;
}

// What a scheduled or prepared shutdown's type means for the application.
SessionEnd fromShutdownType(const std::string& type) {
    if (type.find("reboot") != std::string::npos || type == "kexec") return SessionEnd::Restart;
    return SessionEnd::Shutdown;
}

}  // namespace

SessionEnd askLoginManager(int boundMs) {
    const std::uint64_t deadline = monotonicMicroseconds() + std::uint64_t(boundMs > 0 ? boundMs : 0) * 1000u;
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) return SessionEnd::Unknown;
    Asker ask(bus, deadline);
    SessionEnd end = SessionEnd::Unknown;

    sd_bus_message* reply = ask.getProperty(kManagerPath, kManager, "PreparingForShutdown");
    int preparing = 0;
    const bool known = readVariant(reply, "b", &preparing);
    sd_bus_message_unref(reply);
    if (known && preparing) {
        reply = ask.getProperty(kManagerPath, kManager, "ScheduledShutdown");
        const char* type = nullptr;
        std::uint64_t usec = 0;
        std::string typeText;
        if (readVariant(reply, "(st)", &type, &usec) && type != nullptr) typeText = type;
        sd_bus_message_unref(reply);
        end = fromShutdownType(typeText);
    } else if (known) {
        // Process id 0: the session of the caller, as the manager sees it
        // (our own id means nothing to it inside a pid namespace).
        reply = ask.callMethod(kManagerPath, kManager, "GetSessionByPID", [](sd_bus_message* m) {
            return sd_bus_message_append(m, "u", std::uint32_t(0));
        });
        const char* sessionPath = nullptr;
        std::string path;
        if (reply != nullptr && sd_bus_message_read(reply, "o", &sessionPath) > 0 && sessionPath != nullptr)
            path = sessionPath;
        sd_bus_message_unref(reply);
        if (!path.empty()) {
            reply = ask.getProperty(path.c_str(), kSession, "State");
            const char* state = nullptr;
            if (readVariant(reply, "s", &state) && state != nullptr && std::string(state) == "closing")
                end = SessionEnd::Logout;
            sd_bus_message_unref(reply);
        }
    }
    sd_bus_close_unref(bus);  // no flush: every call was sent or given up
    return end;
}

}  // namespace platform::detail
