// The quit signals on the main loop: installing the layer, dispatching each
// quit as a quit event, and passing on a quit the application does not hold
// back. The other contexts of the quit path live beside it: the signal
// handler (QuitSignalHandler.cpp), the watchdog's thread (QuitWatchdog.cpp)
// and the records they all share (QuitRecords.h).
//
// A poll handle on the host's main loop reads the signal handler's first
// pipe and hands each record as a quit event to the dispatch it was started
// with (the handler tables', EventHandlers.cpp), so handlers run on the
// thread that runs JavaScript, after the signal handler has long returned.
// The poll handle is unreferenced: it never keeps the host alive. Everything
// here runs on the main thread.
#include "platform/appevents/QuitSignals.h"

#include <fcntl.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <uv.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "platform/appevents/QuitRecords.h"
#include "platform/appevents/QuitSignalHandler.h"
#include "platform/appevents/QuitWatchdog.h"

namespace platform::detail {
namespace {

bool gCatching = false;
QuitEventDispatch gDispatch = nullptr;
RecordReader* gMainReader = nullptr;
// What each signal did before the layer and the libuv watchers: what a quit
// that nobody listens to does.
std::array<struct sigaction, NSIG> gDefault;
// libuv's own handler, which hands a signal to the host's process.on
// listeners.
std::array<struct sigaction, NSIG> gLibuvAction;
std::array<uv_signal_t*, NSIG> gWatchers{};
// The record being dispatched (0: none), and whether passing it on settled
// it.
std::uint64_t gDispatching = 0;
bool gDispatchSettled = false;

void onSignalPipeReadable(uv_poll_t*, int status, int) {
    if (status < 0) return;
    gMainReader->drain([](const WireHeader& header, const unsigned char* body) {
        const std::uint64_t outer = gDispatching;
        gDispatching = header.sequence;
        const bool outerSettled = gDispatchSettled;
        gDispatchSettled = false;
        withQuitEvent(header, body, true, [](const AppleEvent& event) { gDispatch(event); });
        // Held, or not handled at all: dealt with all the same.
        if (!gDispatchSettled) (void)quitFates().settleOnMain(header.sequence);
        gDispatchSettled = outerSettled;
        gDispatching = outer;
    });
}

void ignoreSignal(uv_signal_t*, int) {}

// Which quit signals the host has a process.on listener for now: Node keeps
// one libuv signal watcher per listened signal on the main loop.
std::array<bool, NSIG> hostListeners() {
    std::array<bool, NSIG> found{};
    uv_walk(
        uv_default_loop(),
        [](uv_handle_t* handle, void* arg) {
            auto* found = static_cast<std::array<bool, NSIG>*>(arg);
            if (handle->type != UV_SIGNAL || !uv_is_active(handle) || uv_is_closing(handle)) return;
            auto* watcher = reinterpret_cast<uv_signal_t*>(handle);
            const int signo = watcher->signum;
            if (signo > 0 && signo < NSIG && watcher != gWatchers[signo]) (*found)[signo] = true;
        },
        &found);
    return found;
}

// Each turn of the main loop, before it waits: listeners change only while
// JavaScript runs.
void onLoopTurn(uv_prepare_t*) { tellWatchdogHostListeners(hostListeners()); }

// Passes a quit on without giving up the signal's disposition, so a quit
// arriving meanwhile still reaches the layer first: to the host's process.on
// listeners of this moment by calling libuv's handler (the listeners then
// run on a later turn of the loop, as for any signal), or, when there are
// none, by doing what the signal did before the layer (Node's own default
// ends the process by the signal; ignore ignores).
//
// The earlier handler is never called directly: Node's own handler for
// SIGTERM and SIGINT raises the signal again itself and would come back here.
void passOn(const siginfo_t& info) {
    const int signo = info.si_signo;
    if (signo <= 0 || signo >= NSIG) return;
    if (gDispatching != 0 && !gDispatchSettled) {
        gDispatchSettled = true;
        if (!quitFates().settleOnMain(gDispatching)) return;  // the watchdog did it
    }
    struct sigaction current;
    ::sigaction(signo, nullptr, &current);
    // A handler that is neither the layer's nor libuv's was put there by
    // someone else's native code: the signal goes to it, as it stands.
    if (!isQuitSignalAction(current) && !sameHandler(current, gLibuvAction[signo])) {
        raiseHere(info, signo);
        return;
    }
    const struct sigaction& libuv = gLibuvAction[signo];
    if (hostListeners()[signo]) {
        siginfo_t copy = info;
        if ((libuv.sa_flags & SA_SIGINFO) != 0)
            libuv.sa_sigaction(signo, &copy, nullptr);
        else if (libuv.sa_handler != SIG_DFL && libuv.sa_handler != SIG_IGN)
            libuv.sa_handler(signo);
        return;
    }
    if (ignores(gDefault[signo])) return;
    ::sigaction(signo, &gDefault[signo], nullptr);
    raiseHere(info, signo);
    // Still here: the earlier disposition let the process live.
    const struct sigaction action = quitSignalAction();
    ::sigaction(signo, &action, nullptr);
}

// The steps of a set-up taken so far, each with what undoes it: undone in
// reverse order when the set-up gives up before keepAll().
class SetUpSteps {
public:
    SetUpSteps() = default;
    SetUpSteps(const SetUpSteps&) = delete;
    SetUpSteps& operator=(const SetUpSteps&) = delete;
    ~SetUpSteps() {
        for (auto undo = undo_.rbegin(); undo != undo_.rend(); ++undo) (*undo)();
    }

    void taken(std::function<void()> undo) { undo_.push_back(std::move(undo)); }
    void keepAll() { undo_.clear(); }

private:
    std::vector<std::function<void()>> undo_;
};

bool openPipe(SetUpSteps& steps, int fds[2]) {
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    // Room for thousands of records when the reader is busy; the default is
    // kept when the system refuses.
    (void)::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    steps.taken([read = fds[0], write = fds[1]] {
        ::close(read);
        ::close(write);
    });
    return true;
}

// A libuv handle of the main loop, initialized and started, and
// unreferenced so that it never keeps the host alive. Once initialized it
// belongs to the loop: undoing closes it, and the loop frees it later.
template <typename Handle, typename Init, typename Start>
Handle* startHandle(SetUpSteps& steps, Init init, Start start) {
    auto* handle = new Handle;
    if (init(handle) != 0) {
        delete handle;
        return nullptr;
    }
    auto* base = reinterpret_cast<uv_handle_t*>(handle);
    steps.taken(
        [base] { uv_close(base, [](uv_handle_t* closed) { delete reinterpret_cast<Handle*>(closed); }); });
    if (start(handle) != 0) return nullptr;
    uv_unref(base);
    return handle;
}

}  // namespace

// A watcher of the layer's own stays started on each signal, unreferenced:
// libuv sets a signal's disposition only when its first watcher starts and
// resets it to the default when its last one stops, so with this one always
// there the host's listeners come and go without touching the layer's
// handler.
bool startCatchingQuitSignals(QuitEventDispatch dispatch) {
    if (gCatching) return true;
    // Quit events are dispatched on the main loop, which only the main
    // thread may touch (a worker thread has a loop of its own).
    if (::gettid() != ::getpid()) return false;
    SetUpSteps steps;
    int mainPipe[2];
    int watchPipe[2];
    if (!openPipe(steps, mainPipe) || !openPipe(steps, watchPipe)) return false;
    const int timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timer < 0) return false;
    steps.taken([timer] { ::close(timer); });

    uv_loop_t* loop = uv_default_loop();
    // Undone before the pipes are closed: a poll handle stops polling its
    // descriptor as it starts closing.
    if (!startHandle<uv_poll_t>(
            steps, [&](uv_poll_t* poll) { return uv_poll_init(loop, poll, mainPipe[0]); },
            [](uv_poll_t* poll) { return uv_poll_start(poll, UV_READABLE, onSignalPipeReadable); }))
        return false;
    if (!startHandle<uv_prepare_t>(
            steps, [&](uv_prepare_t* turn) { return uv_prepare_init(loop, turn); },
            [](uv_prepare_t* turn) { return uv_prepare_start(turn, onLoopTurn); }))
        return false;

    std::array<struct sigaction, NSIG> defaults{};
    std::array<struct sigaction, NSIG> libuvAction{};
    std::array<uv_signal_t*, NSIG> watchers{};
    for (int signo : kQuitSignals) {
        ::sigaction(signo, nullptr, &defaults[signo]);
        watchers[signo] = startHandle<uv_signal_t>(
            steps, [&](uv_signal_t* watcher) { return uv_signal_init(loop, watcher); },
            [signo](uv_signal_t* watcher) { return uv_signal_start(watcher, ignoreSignal, signo); });
        if (watchers[signo] == nullptr) return false;
        ::sigaction(signo, nullptr, &libuvAction[signo]);
        // The host listened already: what it did before its first listener
        // is gone, so a quit that nobody listens to does the default.
        if (sameHandler(defaults[signo], libuvAction[signo])) {
            std::memset(&defaults[signo], 0, sizeof defaults[signo]);
            defaults[signo].sa_handler = SIG_DFL;
            sigemptyset(&defaults[signo].sa_mask);
        }
    }
    if (!startQuitWatchdog(watchPipe[0], timer, defaults)) return false;
    steps.keepAll();

    gDispatch = dispatch;
    gMainReader = new RecordReader(mainPipe[0]);
    gDefault = defaults;
    gLibuvAction = libuvAction;
    gWatchers = watchers;
    aimQuitSignalHandler(mainPipe[1], watchPipe[1], timer);
    tellWatchdogHostListeners(hostListeners());
    const struct sigaction action = quitSignalAction();
    for (int signo : kQuitSignals) ::sigaction(signo, &action, nullptr);
    gCatching = true;
    return true;
}

OSErr passOnQuitEvent(const AppleEvent* event, AppleEvent*, SRefCon) {
    if (event == nullptr || !event->originSignal()) return errAEEventNotHandled;
    passOn(*event->originSignal());
    return noErr;
}

}  // namespace platform::detail
