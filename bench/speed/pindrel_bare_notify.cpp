// The fastest way to post desktop notifications from one process: a bare
// sd-bus client sending Notify calls on the session bus named by
// DBUS_SESSION_BUS_ADDRESS. It is the upper bound the addon is measured
// against.
//
//   pindrel_bare_notify COUNT serial|parallel
//
// Prints one JSON line: {"count":N,"mode":"...","seconds":S,"failed":F}.
#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Async calls sent but not yet answered. Plain ints are enough here: onReply runs inside
// sd_bus_process, on the same thread as the send loop.
int gPending = 0;
int gFailed = 0;

// Arguments must follow the Notify signature susssasa{sv}i in order. Returns the first negative
// errno from sd-bus, otherwise its non-negative result.
int appendNotify(sd_bus_message* m, int index) {
    const std::string summary = "bench " + std::to_string(index);
    // A replaced id of 0 asks for a new notification, so no call overwrites an earlier one.
    int r = sd_bus_message_append(m, "susss", "node", 0u, "", summary.c_str(), "body");
    if (r < 0) return r;
    // An array takes its element count first: 2 strings, forming one action key and its label.
    r = sd_bus_message_append(m, "as", 2, "default", "");
    if (r < 0) return r;
    // One dictionary entry: the key, then the variant's type "s", then its value.
    r = sd_bus_message_append(m, "a{sv}", 1, "sound-name", "s", "message-new-instant");
    if (r < 0) return r;
    return sd_bus_message_append(m, "i", -1);
}

// Also runs when a call times out, since sd-bus then delivers an error reply of its own, so
// gPending still falls.
int onReply(sd_bus_message* reply, void* /*userdata*/, sd_bus_error* /*error*/) {
    if (sd_bus_message_is_method_error(reply, nullptr)) ++gFailed;
    --gPending;
    return 0;
}

int newNotify(sd_bus* bus, sd_bus_message** m, int index) {
    int r = sd_bus_message_new_method_call(bus, m, "org.freedesktop.Notifications",
                                           "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                           "Notify");
    if (r < 0) return r;
    return appendNotify(*m, index);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || (std::strcmp(argv[2], "serial") != 0 && std::strcmp(argv[2], "parallel") != 0)) {
        std::fprintf(stderr, "usage: %s COUNT serial|parallel\n", argv[0]);
        return 2;
    }
    const int count = std::atoi(argv[1]);
    const bool parallel = std::strcmp(argv[2], "parallel") == 0;

    sd_bus* bus = nullptr;
    int r = sd_bus_open_user(&bus);
    if (r < 0) {
        std::fprintf(stderr, "cannot connect to the session bus: %s\n", std::strerror(-r));
        return 1;
    }
    // Connect before the clock starts, as the addon's connection is made
    // before its first call is timed.
    const char* unique = nullptr;
    // Opening the bus only begins the handshake; asking for the unique name blocks until the bus
    // has assigned one.
    sd_bus_get_unique_name(bus, &unique);

    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        sd_bus_message* m = nullptr;
        r = newNotify(bus, &m, i);
        if (r < 0) {
            std::fprintf(stderr, "cannot build Notify: %s\n", std::strerror(-r));
            return 1;
        }
        if (parallel) {
            r = sd_bus_call_async(bus, nullptr, m, onReply, nullptr, 0);
            if (r < 0)
                ++gFailed;
            else
                ++gPending;
        } else {
            sd_bus_error error = SD_BUS_ERROR_NULL;
            sd_bus_message* reply = nullptr;
            // An error reply also gives a negative result, so it counts as failed just as onReply
            // counts it.
            if (sd_bus_call(bus, m, 0, &error, &reply) < 0) ++gFailed;
            sd_bus_error_free(&error);
            sd_bus_message_unref(reply);
        }
        // A queued async call holds its own reference to the message.
        sd_bus_message_unref(m);
    }
    while (gPending > 0) {
        r = sd_bus_process(bus, nullptr);
        if (r < 0) break;
        // Wait only when nothing was left to process.
        if (r == 0) sd_bus_wait(bus, UINT64_MAX);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Calls still unanswered after a broken loop count as failed: 3 error replies and 10 pending
    // give 13.
    std::printf("{\"count\":%d,\"mode\":\"%s\",\"seconds\":%.6f,\"failed\":%d}\n", count,
                parallel ? "parallel" : "serial", seconds, gFailed + gPending);
    sd_bus_flush_close_unref(bus);
    return 0;
}
