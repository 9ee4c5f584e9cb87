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
//
// One turn of the loop, in this order:
//   1. the work other threads queued, oldest first;
//   2. the timers that are due, earliest first;
//   3. everything the connection has read (replies, signals, calls to the
//      owner's objects), one message at a time until none is left; a
//      connection that fails here is dropped: the owner's dropped hook runs,
//      then every call still waiting is answered with an error;
//   4. a connection still not ready at its deadline is dropped the same way;
//   5. a wait for the wake-up, the connection's socket, the next timer or a
//      deadline, whichever comes first.
// Work that a handler queues runs on the next turn, after the wait, which
// the queueing itself cuts short.
#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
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

// Where a method call goes.
struct BusMethod {
    const char* destination;
    const char* path;
    const char* interface;
    const char* member;
};

// The strings of a reply's next argument, an array of strings (as
// ListActivatableNames and GetCapabilities answer); nothing when the reply
// holds something else there.
std::optional<std::set<std::string>> readStringArray(sd_bus_message* reply);

// What a failure came to: its errno and a sentence for the user.
struct BusFailure {
    int errnum = 0;
    std::string text;
};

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

    // Starts the thread, which takes no signals. False when it could not;
    // startFailure() then says why.
    bool start();
    const std::string& startFailure() const { return startFailure_; }

    // ---- Any thread ----

    void post(std::function<void()> work);
    bool onLoopThread() const { return std::this_thread::get_id() == loopThreadId_.load(); }
    bool isConnected() const { return connected_.load(); }

    // ---- Loop thread ----

    // Connects when not connected. True when there is a connection; false
    // when connecting failed, and connectFailure() says why.
    bool ensureBus();
    // The connection, or null when there is none.
    sd_bus* connection() const { return bus_.get(); }
    // The last failure to connect.
    const BusFailure& connectFailure() const { return lastConnectFailure_; }

    // Sends a method call. The handler runs exactly once, later, on this
    // thread: with the reply, with the error reply, or, when the connection
    // goes away or the deadline passes before an answer, with a synthesized
    // error. Without a deadline, the call may take kAnswerBound.
    void call(sd_bus_message* message, ReplyHandler handler,
              std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

    // Builds and sends a call to method, its arguments added by append
    // (none when it is empty; a negative errno from it is the call's
    // failure). The handler runs exactly once, as for call(): with the
    // reply, the error reply, or a synthesized error. When there is no
    // connection or the call cannot be built or sent, it runs at once,
    // before callMethod returns.
    void callMethod(const BusMethod& method, const std::function<int(sd_bus_message*)>& append,
                    ReplyHandler handler,
                    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

    void addTimer(std::chrono::steady_clock::time_point when, std::function<void()> work);

    // Adds an object's interface at path on the connection there is now,
    // declared whole in one table; it lasts as long as that connection (an
    // owner that wants it on every connection adds it in attach), or, when
    // slot is given, until the slot is released. Calls to it run on this
    // thread with userdata. Returns 0 or a negative errno.
    int exportInterface(const char* path, const char* interface, const sd_bus_vtable* vtable, void* userdata,
                        OwnedBusSlot* slot = nullptr);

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
    std::string startFailure_;
    // Set by the thread itself before it takes any work.
    std::atomic<std::thread::id> loopThreadId_;
    int wakeFd_ = -1;

    std::mutex queueMutex_;
    std::deque<std::function<void()>> queue_;

    std::atomic<bool> connected_{false};

    // Loop thread only.
    OwnedBus bus_;
    BusFailure lastConnectFailure_;
    // Set while the connection is not ready yet.
    std::optional<std::chrono::steady_clock::time_point> connectDeadline_;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers_;
};

}  // namespace platform
