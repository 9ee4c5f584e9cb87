// The handler tables and the quit events that signals from other processes
// turn into.
//
// The signal handler reads who sent the signal from /proc (the sender may
// exit right after sending) and appends that, with the signal's siginfo, to
// a non-blocking pipe, using async-signal-safe calls only. A poll handle on
// the host's main loop reads the pipe and dispatches each record as a quit
// event to the handler in the table, so handlers run on the thread that runs
// JavaScript, after the signal handler has long returned. The poll handle is
// unreferenced: it never keeps the host alive.
#include "platform/appevents/EventHandlers.h"
#include "platform/appevents/LoginManager.h"
#include "platform/appevents/SenderCapture.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <climits>
#include <cstdint>
#include <fcntl.h>
#include <mutex>
#include <sys/syscall.h>
#include <unistd.h>
#include <uv.h>

namespace platform {
namespace {

OSErr applicationQuitHandler(const AppleEvent* event, AppleEvent* reply, SRefCon refcon);

struct HandlerEntry {
    AEEventClass eventClass;
    AEEventID eventID;
    AEEventHandlerUPP handler;
    SRefCon refcon;
};

// Process-wide and never destroyed: a signal can arrive while static
// destructors run.
struct Tables {
    std::mutex lock;
    // The application starts with its own quit handler, which does what the
    // signal would have done without the layer.
    std::vector<HandlerEntry> application{
        {kCoreEventClass, kAEQuitApplication, applicationQuitHandler, nullptr}};
    std::vector<HandlerEntry> system;
};

Tables& theTables() {
    static Tables* tables = new Tables;
    return *tables;
}

constexpr std::array<int, 3> kQuitSignals{SIGTERM, SIGINT, SIGHUP};

// Written by the signal handler, read on the main loop: a header, then the
// sender's executable name and cgroup line. One write(2) per record, within
// PIPE_BUF, so records never interleave.
struct WireHeader {
    siginfo_t info;
    std::uint16_t exeLength;
    std::uint16_t cgroupLength;
    std::uint8_t alive;
};
constexpr std::size_t kWireMax =
    sizeof(WireHeader) + detail::kCapturedExeMax + detail::kCapturedCgroupMax;
static_assert(kWireMax <= PIPE_BUF, "a record must reach the pipe in one piece");

int gSignalPipe[2] = {-1, -1};
bool gCatching = false;  // main thread only
// What each signal did before the layer and the libuv watchers: what a quit
// that nobody listens to does.
struct sigaction gDefault[NSIG];
// libuv's own handler, which hands a signal to the host's process.on
// listeners.
struct sigaction gLibuvAction[NSIG];
uv_signal_t* gWatchers[NSIG] = {};
uv_poll_t* gPoll = nullptr;
unsigned char* gReadBuffer = nullptr;  // kReadBufferSize bytes, never freed
constexpr std::size_t kReadBufferSize = 64 * 1024;
std::size_t gReadUsed = 0;

bool sentByProcess(const siginfo_t& info) {
    // Only a process that sent the signal has an id; the kernel (a
    // terminal's Ctrl-C or hang-up) has none.
    return (info.si_code == SI_USER || info.si_code == SI_QUEUE) && info.si_pid > 0;
}

// Async-signal-safe only: the sender is read from /proc into fixed buffers
// (open, read, readlink, close), and the record goes out in one write.
void onQuitSignal(int signo, siginfo_t* info, void*) {
    const int savedErrno = errno;
    WireHeader header;
    std::memset(&header, 0, sizeof header);
    if (info != nullptr)
        header.info = *info;
    else
        header.info.si_signo = signo;
    detail::SenderCapture capture;
    if (sentByProcess(header.info)) detail::captureSender(header.info.si_pid, capture);
    header.alive = capture.alive ? 1 : 0;
    header.exeLength = capture.exeLength;
    header.cgroupLength = capture.cgroupLength;

    unsigned char wire[kWireMax];
    std::size_t size = 0;
    std::memcpy(wire, &header, sizeof header);
    size += sizeof header;
    std::memcpy(wire + size, capture.exe, capture.exeLength);
    size += capture.exeLength;
    std::memcpy(wire + size, capture.cgroup, capture.cgroupLength);
    size += capture.cgroupLength;
    // A full pipe drops the record; nothing else can be done safely here.
    ssize_t written = ::write(gSignalPipe[1], wire, size);
    (void)written;
    errno = savedErrno;
}

struct sigaction layerAction() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = onQuitSignal;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    return action;
}

bool isLayerAction(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == onQuitSignal;
}

bool sameHandler(const struct sigaction& a, const struct sigaction& b) {
    return (a.sa_flags & SA_SIGINFO) == (b.sa_flags & SA_SIGINFO) &&
           ((a.sa_flags & SA_SIGINFO) != 0 ? a.sa_sigaction == b.sa_sigaction
                                           : a.sa_handler == b.sa_handler);
}

// The reason a service manager's SIGTERM or SIGINT carries, from the login
// manager. It is asked on this thread, once per such signal and for at most
// a tenth of a second: such a quit is never held back, so the host is
// usually about to end, and asking here keeps the quits in their order.
OSType serviceManagerReason() {
    switch (detail::askLoginManager(100)) {
        case detail::SessionEnd::Shutdown:
            return kAEShutDown;
        case detail::SessionEnd::Restart:
            return kAERestart;
        case detail::SessionEnd::Logout:
            return kAEReallyLogOut;
        case detail::SessionEnd::Unknown:
            break;
    }
    return kAEQuitBySystem;
}

AppleEvent quitEventFromSignal(const siginfo_t& info, const detail::SenderSnapshot* sender) {
    AppleEvent event(kCoreEventClass, kAEQuitApplication);
    OSType reason = 0;
    if (info.si_signo == SIGHUP)
        reason = kAELogOut;
    else if (sender != nullptr && detail::isServiceManager(*sender))
        reason = serviceManagerReason();
    if (reason != 0) event.setAttribute(kAEQuitReason, typeType, &reason, sizeof reason);
    if (sender != nullptr) {
        const std::int32_t pid = sender->pid;
        event.setAttribute(keySenderPIDAttr, typeSInt32, &pid, sizeof pid);
    }
    event.setOriginSignal(info);
    return event;
}

void dispatch(const AppleEvent& event) {
    AEEventHandlerUPP handler = nullptr;
    SRefCon refcon = nullptr;
    if (AEGetEventHandler(event.eventClass(), event.eventID(), &handler, &refcon, false) != noErr &&
        AEGetEventHandler(event.eventClass(), event.eventID(), &handler, &refcon, true) != noErr)
        return;
    AppleEvent reply;
    handler(&event, &reply, refcon);
}

void dispatchRecord(const WireHeader& header, const unsigned char* body) {
    detail::SenderCapture capture;
    capture.alive = header.alive != 0;
    capture.exeLength = header.exeLength;
    capture.cgroupLength = header.cgroupLength;
    std::memcpy(capture.exe, body, header.exeLength);
    std::memcpy(capture.cgroup, body + header.exeLength, header.cgroupLength);
    if (!sentByProcess(header.info)) {
        dispatch(quitEventFromSignal(header.info, nullptr));
        return;
    }
    const detail::SenderSnapshot sender = detail::snapshotOf(header.info.si_pid, capture);
    // The handler's lookup of the sender answers from what was read at
    // delivery.
    detail::DeliveredSender delivered(sender);
    dispatch(quitEventFromSignal(header.info, &sender));
}

void onSignalPipeReadable(uv_poll_t*, int status, int) {
    if (status < 0) return;
    for (;;) {
        ssize_t n = ::read(gSignalPipe[0], gReadBuffer + gReadUsed, kReadBufferSize - gReadUsed);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // drained (EAGAIN)
        gReadUsed += std::size_t(n);
        std::size_t at = 0;
        for (;;) {
            if (gReadUsed - at < sizeof(WireHeader)) break;
            WireHeader header;
            std::memcpy(&header, gReadBuffer + at, sizeof header);
            if (header.exeLength > detail::kCapturedExeMax ||
                header.cgroupLength > detail::kCapturedCgroupMax) {
                gReadUsed = 0;  // cannot happen: the layer wrote it
                return;
            }
            const std::size_t size = sizeof header + header.exeLength + header.cgroupLength;
            if (gReadUsed - at < size) break;
            // Copied out first: a handler may run the loop's callbacks again.
            unsigned char body[detail::kCapturedExeMax + detail::kCapturedCgroupMax];
            std::memcpy(body, gReadBuffer + at + sizeof header, size - sizeof header);
            at += size;
            std::memmove(gReadBuffer, gReadBuffer + at, gReadUsed - at);
            gReadUsed -= at;
            at = 0;
            dispatchRecord(header, body);
        }
    }
}

void ignoreSignal(uv_signal_t*, int) {}

// Whether the host has a process.on listener for the signal now: Node keeps
// one libuv signal watcher per listened signal on the main loop.
bool hostListens(int signo) {
    struct Search {
        int signo;
        bool found;
    } search{signo, false};
    uv_walk(
        uv_default_loop(),
        [](uv_handle_t* handle, void* arg) {
            auto* s = static_cast<Search*>(arg);
            if (handle->type != UV_SIGNAL || !uv_is_active(handle) || uv_is_closing(handle))
                return;
            auto* watcher = reinterpret_cast<uv_signal_t*>(handle);
            if (watcher->signum == s->signo && watcher != gWatchers[s->signo]) s->found = true;
        },
        &search);
    return search.found;
}

// Starts catching the quit signals; main thread, once. A watcher of the
// layer's own stays started on each signal, unreferenced: libuv sets a
// signal's disposition only when its first watcher starts and resets it to
// the default when its last one stops, so with this one always there the
// host's listeners come and go without touching the layer's handler.
bool startCatching() {
    if (gCatching) return true;
    // Quit events are dispatched on the main loop, which only the main
    // thread may touch (a worker thread has a loop of its own).
    if (::gettid() != ::getpid()) return false;
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    // Room for thousands of records when the loop is busy; the default is
    // kept when the system refuses.
    (void)::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    uv_loop_t* loop = uv_default_loop();
    auto* poll = new uv_poll_t;
    if (uv_poll_init(loop, poll, fds[0]) != 0) {
        delete poll;
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    if (uv_poll_start(poll, UV_READABLE, onSignalPipeReadable) != 0) {
        // The handle belongs to the loop now; it is closed, and leaked.
        uv_close(reinterpret_cast<uv_handle_t*>(poll), nullptr);
        ::close(fds[1]);
        return false;  // fds[0] stays open: a closing poll handle may still refer to it
    }
    uv_unref(reinterpret_cast<uv_handle_t*>(poll));

    struct sigaction before[NSIG];
    uv_signal_t* watchers[NSIG] = {};
    bool started = true;
    for (int signo : kQuitSignals) {
        ::sigaction(signo, nullptr, &before[signo]);
        auto* watcher = new uv_signal_t;
        if (uv_signal_init(loop, watcher) != 0) {
            delete watcher;
            started = false;
            break;
        }
        watchers[signo] = watcher;
        if (uv_signal_start(watcher, ignoreSignal, signo) != 0) {
            started = false;
            break;
        }
        uv_unref(reinterpret_cast<uv_handle_t*>(watcher));
    }
    if (!started) {
        for (int signo : kQuitSignals) {
            if (watchers[signo] == nullptr) continue;
            uv_close(reinterpret_cast<uv_handle_t*>(watchers[signo]),
                     [](uv_handle_t* h) { delete reinterpret_cast<uv_signal_t*>(h); });
        }
        uv_close(reinterpret_cast<uv_handle_t*>(poll), nullptr);
        ::close(fds[1]);
        return false;
    }

    gReadBuffer = new unsigned char[kReadBufferSize];
    gSignalPipe[0] = fds[0];
    gSignalPipe[1] = fds[1];
    gPoll = poll;
    const struct sigaction action = layerAction();
    for (int signo : kQuitSignals) {
        gWatchers[signo] = watchers[signo];
        ::sigaction(signo, nullptr, &gLibuvAction[signo]);
        gDefault[signo] = before[signo];
        // The host listened already: what it did before its first listener
        // is gone, so a quit that nobody listens to does the default.
        if (sameHandler(before[signo], gLibuvAction[signo])) {
            std::memset(&gDefault[signo], 0, sizeof gDefault[signo]);
            gDefault[signo].sa_handler = SIG_DFL;
            sigemptyset(&gDefault[signo].sa_mask);
        }
        ::sigaction(signo, &action, nullptr);
    }
    gCatching = true;
    return true;
}

// Does what the signal would have done had the layer not caught it: it goes
// to the host's process.on listeners of this moment (through libuv's
// handler), or, when there are none, does what it did before the layer
// (Node's own default ends the process by the signal; ignore ignores). The
// signal is raised again on this thread with its original siginfo, so a
// chained handler still sees the real sender, and the layer's handler is put
// back when the process lives on.
//
// The earlier handler is never called directly: Node's own handler for
// SIGTERM and SIGINT raises the signal again itself and would come back here.
void passOn(siginfo_t info) {
    const int signo = info.si_signo;
    if (signo <= 0 || signo >= NSIG) return;
    struct sigaction current;
    ::sigaction(signo, nullptr, &current);
    // A handler that is neither the layer's nor libuv's was put there by
    // someone else's native code: the signal goes to it, as it stands.
    const bool ours = isLayerAction(current) || sameHandler(current, gLibuvAction[signo]);
    if (ours) {
        const struct sigaction& target = hostListens(signo) ? gLibuvAction[signo] : gDefault[signo];
        ::sigaction(signo, &target, nullptr);
    }
    info.si_signo = signo;
    ::syscall(SYS_rt_tgsigqueueinfo, ::getpid(), ::gettid(), signo, &info);
    if (ours) {
        const struct sigaction action = layerAction();
        ::sigaction(signo, &action, nullptr);
    }
}

OSErr applicationQuitHandler(const AppleEvent* event, AppleEvent*, SRefCon) {
    if (event == nullptr || !event->originSignal()) return errAEEventNotHandled;
    passOn(*event->originSignal());
    return noErr;
}

std::vector<HandlerEntry>& tableFor(Tables& tables, Boolean isSysHandler) {
    return isSysHandler ? tables.system : tables.application;
}

}  // namespace

OSErr AEGetEventHandler(AEEventClass theAEEventClass, AEEventID theAEEventID,
                        AEEventHandlerUPP* handler, SRefCon* handlerRefcon, Boolean isSysHandler) {
    Tables& tables = theTables();
    std::lock_guard<std::mutex> guard(tables.lock);
    for (const HandlerEntry& entry : tableFor(tables, isSysHandler)) {
        if (entry.eventClass == theAEEventClass && entry.eventID == theAEEventID) {
            if (handler != nullptr) *handler = entry.handler;
            if (handlerRefcon != nullptr) *handlerRefcon = entry.refcon;
            return noErr;
        }
    }
    return errAEHandlerNotFound;
}

OSErr AEInstallEventHandler(AEEventClass theAEEventClass, AEEventID theAEEventID,
                            AEEventHandlerUPP handler, SRefCon handlerRefcon,
                            Boolean isSysHandler) {
    if (handler == nullptr) return paramErr;
    if (!isSysHandler && theAEEventClass == kCoreEventClass && theAEEventID == kAEQuitApplication &&
        !startCatching())
        return ioErr;
    Tables& tables = theTables();
    std::lock_guard<std::mutex> guard(tables.lock);
    std::vector<HandlerEntry>& table = tableFor(tables, isSysHandler);
    for (HandlerEntry& entry : table) {
        if (entry.eventClass == theAEEventClass && entry.eventID == theAEEventID) {
            entry.handler = handler;
            entry.refcon = handlerRefcon;
            return noErr;
        }
    }
    table.push_back({theAEEventClass, theAEEventID, handler, handlerRefcon});
    return noErr;
}

}  // namespace platform
