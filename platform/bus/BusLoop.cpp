#include "platform/bus/BusLoop.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "platform/foundation/Detached.h"
#include "platform/foundation/MonotonicClock.h"
#include "platform/foundation/PosixIO.h"

namespace platform {

namespace {

// One outstanding method call. The handler runs exactly once: with the
// reply, with the error reply, or, when the connection goes away before an
// answer, with a synthesized error.
struct CallContext {
    ReplyHandler handler;
    bool answered = false;
};

int onReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* context = static_cast<CallContext*>(userdata);
    if (context->answered) return 0;
    context->answered = true;
    guarded([&] {
        if (sd_bus_message_is_method_error(m, nullptr))
            context->handler(nullptr, sd_bus_message_get_error(m));
        else
            context->handler(m, nullptr);
    });
    return 0;
}

void onCallSlotDestroyed(void* userdata) {
    auto* context = static_cast<CallContext*>(userdata);
    if (!context->answered) {
        context->answered = true;
        sd_bus_error error = SD_BUS_ERROR_MAKE_CONST(SD_BUS_ERROR_DISCONNECTED,
                                                     "The bus connection closed before the reply arrived");
        guarded([&] { context->handler(nullptr, &error); });
    }
    delete context;
}

}  // namespace

std::optional<std::set<std::string>> readStringArray(sd_bus_message* reply) {
    if (!reply || sd_bus_message_enter_container(reply, 'a', "s") <= 0) return std::nullopt;
    std::set<std::string> items;
    const char* item = nullptr;
    int r;
    while ((r = sd_bus_message_read(reply, "s", &item)) > 0) items.insert(item);
    if (r < 0 || sd_bus_message_exit_container(reply) < 0) return std::nullopt;
    return items;
}

bool BusLoop::start() {
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        startFailure_ = std::strerror(errno);
        return false;
    }
    // The layer's thread takes no signals: they belong to the host.
    try {
        runDetached([this] { run(); }, ThreadSignals::Blocked);
    } catch (const std::system_error& e) {
        startFailure_ = e.what();
        return false;
    }
    return true;
}

// ---- Any thread ----

void BusLoop::post(std::function<void()> work) {
    {
        std::lock_guard lock(queueMutex_);
        queue_.push_back(std::move(work));
        // The thread takes the whole queue per wake-up: only the work that
        // finds it empty has to wake it.
        if (queue_.size() > 1) return;
    }
    const uint64_t one = 1;
    (void)posix::writeSome(wakeFd_, &one, sizeof one);
}

// ---- Loop thread ----

void BusLoop::run() {
    pthread_setname_np(pthread_self(), threadName_.c_str());
    loopThreadId_.store(std::this_thread::get_id());
    for (;;) {
        std::deque<std::function<void()>> work;
        {
            std::lock_guard lock(queueMutex_);
            work.swap(queue_);
        }
        for (auto& item : work) guarded(item);
        work.clear();

        runDueTimers();
        processBus();
        enforceConnectDeadline();

        pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {-1, 0, 0}};
        int timeoutMs = nextTimerTimeoutMs();
        if (connectDeadline_) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*connectDeadline_ -
                                                                     std::chrono::steady_clock::now());
            int connectMs = int(std::clamp<long long>(left.count(), 0, 60000));
            timeoutMs = timeoutMs < 0 ? connectMs : std::min(timeoutMs, connectMs);
        }
        if (bus_) {
            fds[1].fd = sd_bus_get_fd(bus_.get());
            int events = sd_bus_get_events(bus_.get());
            fds[1].events = static_cast<short>(events > 0 ? events : POLLIN);
            uint64_t until = 0;
            if (sd_bus_get_timeout(bus_.get(), &until) >= 0 && until != UINT64_MAX) {
                const int busMs = millisecondsUntil(until, 60000);
                timeoutMs = timeoutMs < 0 ? busMs : std::min(timeoutMs, busMs);
            }
        }
        int r = poll(fds, bus_ ? 2 : 1, timeoutMs);
        if (r > 0 && (fds[0].revents & POLLIN)) {
            uint64_t count;
            ssize_t ignored = read(wakeFd_, &count, sizeof count);
            (void)ignored;
        }
    }
}

// sd-bus answers the calls of a connection it found closed on its next
// turns; the connection is dropped before that, so that the owner knows of
// it by the time the first of them is answered.
void BusLoop::processBus() {
    while (bus_) {
        if (sd_bus_is_open(bus_.get()) <= 0) {
            dropConnection();
            return;
        }
        int r = sd_bus_process(bus_.get(), nullptr);
        if (r < 0) {
            dropConnection();
            return;
        }
        if (r == 0 && sd_bus_is_open(bus_.get()) > 0) return;
    }
}

// A connection the daemon took but has not let in within the bound is
// ended the way a broken one is: sd-bus sees the socket closed and answers
// every waiting call as it does for any lost connection.
void BusLoop::enforceConnectDeadline() {
    if (!connectDeadline_) return;
    if (!bus_) {
        connectDeadline_.reset();
        return;
    }
    if (sd_bus_is_ready(bus_.get()) > 0) {
        connectDeadline_.reset();
        return;
    }
    if (std::chrono::steady_clock::now() < *connectDeadline_) return;
    connectDeadline_.reset();
    shutdown(sd_bus_get_fd(bus_.get()), SHUT_RDWR);
    processBus();
}

// The connection broke: the owner forgets what it kept on it, every call
// still waiting is answered with an error, and the next work connects anew.
void BusLoop::dropConnection() {
    const OwnedBus old = std::move(bus_);
    connected_.store(false);
    if (hooks_.dropped) hooks_.dropped();
    // A closing connection answers one waiting call per turn; the calls
    // still waiting when it is freed are answered as their slots go.
    while (sd_bus_is_open(old.get()) == 0 && sd_bus_process(old.get(), nullptr) > 0) {
    }
}

// The address sd_bus_open_user tries and the variable it took it from, so
// that a failure to connect says what to check.
static std::string sessionBusAddress() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) return std::string(address) + " (from DBUS_SESSION_BUS_ADDRESS)";
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime) return "unix:path=" + std::string(runtime) + "/bus (from XDG_RUNTIME_DIR)";
    return "";
}

bool BusLoop::ensureBus() {
    if (bus_) return true;
    sd_bus* fresh = nullptr;
    int r = sd_bus_open_user(&fresh);
    if (r < 0) {
        lastConnectFailure_.errnum = -r;
        if (r == -ENOMEDIUM)  // sd-bus found no address to try
            lastConnectFailure_.text =
                "cannot connect to the D-Bus session bus: neither DBUS_SESSION_BUS_ADDRESS "
                "nor XDG_RUNTIME_DIR is set";
        else
            lastConnectFailure_.text = "cannot connect to the D-Bus session bus at " + sessionBusAddress() +
                                       ": " + std::strerror(-r);
        return false;
    }
    bus_.reset(fresh);
    sd_bus_set_method_call_timeout(
        bus_.get(), uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(kAnswerBound).count()));
    connectDeadline_ = std::chrono::steady_clock::now() + kAnswerBound;
    int err = hooks_.attach ? -hooks_.attach(bus_.get()) : 0;
    if (err > 0) {
        bus_.reset();
        connectDeadline_.reset();
        lastConnectFailure_ = {
            err, std::string("cannot set up the session-bus connection: ") + std::strerror(err)};
        return false;
    }
    connected_.store(true);
    return true;
}

void BusLoop::call(sd_bus_message* message, ReplyHandler handler,
                   std::optional<std::chrono::steady_clock::time_point> deadline) {
    // 0 means the connection's own bound; a deadline already passed still
    // gets a moment, since 0 would mean no deadline at all.
    uint64_t timeoutUs = 0;
    if (deadline) {
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(*deadline -
                                                                          std::chrono::steady_clock::now());
        timeoutUs = uint64_t(std::max<long long>(left.count(), 1));
    }
    auto* context = new CallContext{std::move(handler)};
    sd_bus_slot* slot = nullptr;
    int r = sd_bus_call_async(bus_.get(), &slot, message, &onReply, context, timeoutUs);
    if (r < 0) {
        context->answered = true;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        const BusErrorContents freed(&error);
        sd_bus_error_set_errno(&error, r);
        guarded([&] { context->handler(nullptr, &error); });
        delete context;
        return;
    }
    // Floating, the slot lives on with the connection after this reference
    // goes, until the call is answered.
    const OwnedBusSlot owned(slot);
    sd_bus_slot_set_destroy_callback(slot, &onCallSlotDestroyed);
    sd_bus_slot_set_floating(slot, 1);
}

void BusLoop::callMethod(const BusMethod& method, const std::function<int(sd_bus_message*)>& append,
                         ReplyHandler handler,
                         std::optional<std::chrono::steady_clock::time_point> deadline) {
    sd_bus_message* m = nullptr;
    int r = bus_ ? sd_bus_message_new_method_call(bus_.get(), &m, method.destination, method.path,
                                                  method.interface, method.member)
                 : -ENOTCONN;
    const OwnedBusMessage owned(m);
    if (r >= 0 && append) r = append(m);
    if (r < 0) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        const BusErrorContents freed(&error);
        sd_bus_error_set_errno(&error, r);
        guarded([&] { handler(nullptr, &error); });
        return;
    }
    call(m, std::move(handler), deadline);
}

// ---- Objects and names ----

int BusLoop::exportInterface(const char* path, const char* interface, const sd_bus_vtable* vtable,
                             void* userdata, OwnedBusSlot* slot) {
    if (!bus_) return -ENOTCONN;
    // No slot asked for: the export floats, owned by the connection.
    if (!slot) return sd_bus_add_object_vtable(bus_.get(), nullptr, path, interface, vtable, userdata);
    sd_bus_slot* made = nullptr;
    const int r = sd_bus_add_object_vtable(bus_.get(), &made, path, interface, vtable, userdata);
    if (r >= 0) slot->reset(made);
    return r;
}

void BusLoop::requestName(const std::string& name, std::function<void(NameRequest)> done) {
    // The bus daemon's own answers to RequestName.
    constexpr uint32_t kDoNotQueue = 4;
    constexpr uint32_t kPrimaryOwner = 1;
    constexpr uint32_t kAlreadyOwner = 4;
    callMethod(
        {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName"},
        [&name](sd_bus_message* m) { return sd_bus_message_append(m, "su", name.c_str(), kDoNotQueue); },
        [done = std::move(done)](sd_bus_message* reply, const sd_bus_error* error) {
            uint32_t answer = 0;
            if (error || sd_bus_message_read(reply, "u", &answer) < 0)
                done(NameRequest::failed);
            else if (answer == kPrimaryOwner || answer == kAlreadyOwner)
                done(NameRequest::owned);
            else
                done(NameRequest::ownedByOther);
        });
}

// ---- Timers ----

void BusLoop::addTimer(std::chrono::steady_clock::time_point when, std::function<void()> work) {
    timers_.emplace(when, std::move(work));
}

void BusLoop::runDueTimers() {
    auto now = std::chrono::steady_clock::now();
    while (!timers_.empty() && timers_.begin()->first <= now) {
        auto work = std::move(timers_.begin()->second);
        timers_.erase(timers_.begin());
        guarded(work);
    }
}

int BusLoop::nextTimerTimeoutMs() const {
    if (timers_.empty()) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(timers_.begin()->first -
                                                             std::chrono::steady_clock::now());
    return int(std::clamp<long long>(left.count(), 0, 60000));
}

}  // namespace platform
