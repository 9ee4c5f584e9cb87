#pragma once
// A thread of its own with one session-bus connection, for a part of the
// layer that talks on the bus. Each part keeps its own loop and its own
// connection; they share nothing but this code.
//
// The loop owns the sd_bus connection, its timers and whatever its owner
// keeps on it (signal matches, exported objects), connects on demand and
// drops a broken connection, and answers each method call it makes exactly
// once. Other threads only append work to its queue, which wakes it through
// an eventfd. A loop is allocated once and never freed, and its thread is
// never joined: a host that exits (normally, by process.exit() or by an
// uncaught exception) must not wait for it or abort because of it.
#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/bus/BusHandles.h"

namespace platform {

// Runs a handler given by the caller; nothing it throws may reach the loop.
template <typename F>
void guarded(F&& f) {
    try {
        f();
    } catch (...) {
    }
}

using ReplyHandler = std::function<void(sd_bus_message* reply, const sd_bus_error* error)>;

class BusLoop {
public:
    // What the loop's owner keeps on a connection. attach runs on each fresh
    // connection before it counts as connected and adds the owner's signal
    // matches and exported objects (a negative errno refuses the
    // connection); dropped runs when a connection breaks, before its waiting
    // calls are answered.
    struct Hooks {
        std::function<int(sd_bus* bus)> attach;
        std::function<void()> dropped;
    };

    // The longest the bus may keep anything waiting: a fresh connection
    // that is not ready by then is dropped (sd-bus itself would wait 90 s
    // for a daemon that accepted it and then never answers), and every
    // method call without a deadline of its own is answered with a time-out
    // error by then.
    static constexpr std::chrono::seconds kAnswerBound{10};

    // threadName: what the thread is called in the process's thread list
    // (at most 15 bytes).
    BusLoop(std::string threadName, Hooks hooks)
        : threadName_(std::move(threadName)), hooks_(std::move(hooks)) {}

    // Starts the thread, which takes no signals. Returns why it could not.
    std::optional<std::string> start();

    // ---- Any thread ----

    void post(std::function<void()> work);
    bool onLoopThread() const { return std::this_thread::get_id() == loopThreadId_.load(); }
    bool isConnected() const { return connected_.load(); }

    // ---- Loop thread ----

    // Connects when not connected. Returns the failure's text, or nothing.
    std::optional<std::string> ensureBus();
    // The connection, or null when there is none.
    sd_bus* connection() const { return bus_.get(); }
    // The errno of the last failure to connect.
    int connectErrno() const { return lastConnectErrno_; }

    // Sends a method call. The handler runs exactly once, later, on this
    // thread: with the reply, with the error reply, or, when the connection
    // goes away or the deadline passes before an answer, with a synthesized
    // error. Without a deadline, the call may take kAnswerBound.
    void call(sd_bus_message* message, ReplyHandler handler,
              std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

    void addTimer(std::chrono::steady_clock::time_point when, std::function<void()> work);

    // Adds an object's interface at path on the connection there is now,
    // declared whole in one table; it lasts as long as that connection (an
    // owner that wants it on every connection adds it in attach). Calls to
    // it run on this thread with userdata. Returns 0 or a negative errno.
    int exportInterface(const char* path, const char* interface, const sd_bus_vtable* vtable, void* userdata);

    // What asking for a well-known name came to.
    enum class NameRequest { owned, ownedByOther, failed };
    // Asks the bus for a well-known name without queueing: a name another
    // connection owns stays its own, and this one is never handed it later.
    // done runs once, on this thread.
    void requestName(const std::string& name, std::function<void(NameRequest)> done);

private:
    void run();
    void processBus();
    void dropConnection();
    void runDueTimers();
    void enforceConnectDeadline();
    int nextTimerTimeoutMs() const;

    std::string threadName_;
    Hooks hooks_;
    // Set by the thread itself before it takes any work.
    std::atomic<std::thread::id> loopThreadId_;
    int wakeFd_ = -1;

    std::mutex queueMutex_;
    std::deque<std::function<void()>> queue_;

    std::atomic<bool> connected_{false};

    // Loop thread only.
    OwnedBus bus_;
    int lastConnectErrno_ = 0;
    // Set while the connection is not ready yet.
    std::optional<std::chrono::steady_clock::time_point> connectDeadline_;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers_;
};

}  // namespace platform
