// The handler tables and the quit events that signals from other processes
// turn into.
//
// The signal handler does nothing but append the signal's siginfo to a
// non-blocking pipe (little else is async-signal-safe). A poll handle on the
// host's main loop reads the pipe and dispatches each record as a quit event
// to the handler in the table, so handlers run on the thread that runs
// JavaScript, after the signal handler has long returned. The poll handle is
// unreferenced: it never keeps the host alive.
#include "platform/appevents/AppleEvents.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/syscall.h>
#include <unistd.h>
#include <uv.h>

namespace platform {
namespace {

OSErr ApplicationQuitHandler(const AppleEvent* event, AppleEvent* reply, SRefCon refcon);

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
        {kCoreEventClass, kAEQuitApplication, ApplicationQuitHandler, nullptr}};
    std::vector<HandlerEntry> system;
};

Tables& TheTables() {
    static Tables* tables = new Tables;
    return *tables;
}

constexpr std::array<int, 3> kQuitSignals{SIGTERM, SIGINT, SIGHUP};

// Written by the signal handler, read on the main loop. One write(2) per
// record, far below PIPE_BUF, so records never interleave.
struct SignalRecord {
    siginfo_t info;
};

int gSignalPipe[2] = {-1, -1};
bool gCatching = false;  // main thread only
struct sigaction gPrevious[NSIG];  // what each signal did before the layer
uv_poll_t* gPoll = nullptr;
SignalRecord gPartial;  // a record whose first bytes have been read
std::size_t gPartialBytes = 0;

void OnQuitSignal(int signo, siginfo_t* info, void*) {
    const int savedErrno = errno;
    SignalRecord record;
    if (info != nullptr) {
        record.info = *info;
    } else {
        std::memset(&record, 0, sizeof record);
        record.info.si_signo = signo;
    }
    // A full pipe (hundreds of unread quits) drops the record; nothing else
    // can be done safely here.
    ssize_t written = ::write(gSignalPipe[1], &record, sizeof record);
    (void)written;
    errno = savedErrno;
}

struct sigaction LayerAction() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = OnQuitSignal;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    return action;
}

bool IsLayerAction(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == OnQuitSignal;
}

AppleEvent QuitEventFromSignal(const siginfo_t& info) {
    AppleEvent event(kCoreEventClass, kAEQuitApplication);
    if (info.si_signo == SIGHUP) {
        const OSType reason = kAELogOut;
        event.setAttribute(kAEQuitReason, typeType, &reason, sizeof reason);
    }
    // Only a process that sent the signal has an id; the kernel (a terminal's
    // Ctrl-C or hang-up) has none.
    if (info.si_code == SI_USER || info.si_code == SI_QUEUE) {
        const std::int32_t pid = info.si_pid;
        event.setAttribute(keySenderPIDAttr, typeSInt32, &pid, sizeof pid);
    }
    event.setOriginSignal(info);
    return event;
}

void Dispatch(const AppleEvent& event) {
    AEEventHandlerUPP handler = nullptr;
    SRefCon refcon = nullptr;
    if (AEGetEventHandler(event.eventClass(), event.eventID(), &handler, &refcon, false) != noErr &&
        AEGetEventHandler(event.eventClass(), event.eventID(), &handler, &refcon, true) != noErr)
        return;
    AppleEvent reply;
    handler(&event, &reply, refcon);
}

void OnSignalPipeReadable(uv_poll_t*, int status, int) {
    if (status < 0) return;
    for (;;) {
        auto* bytes = reinterpret_cast<unsigned char*>(&gPartial);
        ssize_t n = ::read(gSignalPipe[0], bytes + gPartialBytes, sizeof gPartial - gPartialBytes);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // drained (EAGAIN)
        gPartialBytes += std::size_t(n);
        if (gPartialBytes < sizeof gPartial) continue;
        gPartialBytes = 0;
        const siginfo_t info = gPartial.info;
        Dispatch(QuitEventFromSignal(info));
    }
}

// Starts catching the quit signals; main thread, once.
bool StartCatching() {
    if (gCatching) return true;
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    auto* poll = new uv_poll_t;
    if (uv_poll_init(uv_default_loop(), poll, fds[0]) != 0) {
        delete poll;
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    if (uv_poll_start(poll, UV_READABLE, OnSignalPipeReadable) != 0) {
        // The handle belongs to the loop now; it is closed, and leaked.
        uv_close(reinterpret_cast<uv_handle_t*>(poll), nullptr);
        ::close(fds[1]);
        return false;  // fds[0] stays open: a closing poll handle may still refer to it
    }
    uv_unref(reinterpret_cast<uv_handle_t*>(poll));
    gSignalPipe[0] = fds[0];
    gSignalPipe[1] = fds[1];
    gPoll = poll;
    const struct sigaction action = LayerAction();
    for (int signo : kQuitSignals) ::sigaction(signo, &action, &gPrevious[signo]);
    gCatching = true;
    return true;
}

// Does what the signal would have done had the layer not caught it: the
// disposition from before the layer is put back and the signal raised again
// on this thread with its original siginfo, so a chained handler still sees
// the real sender. A disposition that ends the process ends it here. If the
// process lives on (a JavaScript listener, or ignore), the layer catches the
// signal again, and whatever the earlier disposition left behind (a one-shot
// handler resets itself) is what it will do next time.
//
// The earlier handler is never called directly: Node's own handler for
// SIGTERM and SIGINT raises the signal again itself and would come back here.
void PassOn(siginfo_t info) {
    const int signo = info.si_signo;
    if (signo <= 0 || signo >= NSIG) return;
    struct sigaction current;
    ::sigaction(signo, nullptr, &current);
    // Someone (a later JavaScript listener) replaced the layer's handler:
    // the signal goes to them, and the layer stays out of the way.
    const bool ours = IsLayerAction(current);
    if (ours) ::sigaction(signo, &gPrevious[signo], nullptr);
    info.si_signo = signo;
    ::syscall(SYS_rt_tgsigqueueinfo, ::getpid(), ::gettid(), signo, &info);
    if (ours) {
        const struct sigaction action = LayerAction();
        ::sigaction(signo, &action, &gPrevious[signo]);
    }
}

OSErr ApplicationQuitHandler(const AppleEvent* event, AppleEvent*, SRefCon) {
    if (event == nullptr || !event->originSignal()) return errAEEventNotHandled;
    PassOn(*event->originSignal());
    return noErr;
}

std::vector<HandlerEntry>& Table(Tables& tables, Boolean isSysHandler) {
    return isSysHandler ? tables.system : tables.application;
}

}  // namespace

OSErr AEGetEventHandler(AEEventClass theAEEventClass, AEEventID theAEEventID,
                        AEEventHandlerUPP* handler, SRefCon* handlerRefcon, Boolean isSysHandler) {
    Tables& tables = TheTables();
    std::lock_guard<std::mutex> guard(tables.lock);
    for (const HandlerEntry& entry : Table(tables, isSysHandler)) {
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
        !StartCatching())
        return ioErr;
    Tables& tables = TheTables();
    std::lock_guard<std::mutex> guard(tables.lock);
    std::vector<HandlerEntry>& table = Table(tables, isSysHandler);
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
