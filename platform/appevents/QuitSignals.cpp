// The quit signals: caught, turned into quit events on the main loop, and
// passed on when the application does not hold them back.
//
// The signal handler reads who sent the signal from /proc (the sender may
// exit right after sending) and appends that, with the signal's siginfo, to
// two non-blocking pipes, using async-signal-safe calls only. A poll handle
// on the host's main loop reads the first and dispatches each record as a
// quit event to the handler in the table, so handlers run on the thread that
// runs JavaScript, after the signal handler has long returned. The poll
// handle is unreferenced: it never keeps the host alive.
//
// The second pipe goes to a thread of the layer's own, the watchdog. A quit
// that the application's handler will not hold back must end a host with no
// listener even when the main thread never comes back (a long computation,
// an endless loop): when such a quit has not been passed on within
// kPassOnGraceMs of its arrival, the watchdog does what the signal would
// have done without the layer. A host with a process.on listener for the
// signal keeps it: it chose to handle the quit itself. The watchdog is not
// woken by each signal, which would cost the main thread its CPU on a busy
// machine: the signal handler arms a timer for the grace period when none is
// armed, and the watchdog reads its pipe only when that timer expires.
#include "platform/appevents/QuitSignals.h"
#include "platform/appevents/EventHandlers.h"
#include "platform/appevents/LoginManager.h"
#include "platform/appevents/SenderCapture.h"
#include "platform/foundation/Detached.h"
#include "platform/foundation/PosixIO.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <uv.h>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace platform {
namespace {

constexpr std::array<int, 3> kQuitSignals{SIGTERM, SIGINT, SIGHUP};

// How long a quit that will not be held back may wait for the main thread
// before the watchdog ends the process: within a second of the signal.
constexpr std::int64_t kPassOnGraceMs = 800;

// Written by the signal handler, read on the main loop and by the watchdog:
// a header, then the sender's executable name and cgroup line. One write(2)
// per record and pipe, within PIPE_BUF, so records never interleave.
struct WireHeader {
    siginfo_t info;
    std::uint64_t sequence;  // numbers the records, from 1
    std::int64_t arrivedNs;  // CLOCK_MONOTONIC at delivery
    std::uint16_t exeLength;
    std::uint16_t cgroupLength;
    std::uint8_t alive;
};
constexpr std::size_t kBodyMax = detail::kCapturedExeMax + detail::kCapturedCgroupMax;
constexpr std::size_t kWireMax = sizeof(WireHeader) + kBodyMax;
static_assert(kWireMax <= PIPE_BUF, "a record must reach the pipe in one piece");

std::atomic<std::uint64_t> gNextSequence{1};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free,
              "the signal handler numbers records without a lock");

int gSignalPipe[2] = {-1, -1};
int gWatchPipe[2] = {-1, -1};
int gWatchTimer = -1;    // the watchdog's timer (CLOCK_MONOTONIC)
bool gCatching = false;  // main thread only
// What each signal did before the layer and the libuv watchers: what a quit
// that nobody listens to does.
struct sigaction gDefault[NSIG];
// libuv's own handler, which hands a signal to the host's process.on
// listeners.
struct sigaction gLibuvAction[NSIG];
uv_signal_t* gWatchers[NSIG] = {};
// Whether the host had a process.on listener for the signal when its main
// loop last turned: what the watchdog goes by, as it cannot look itself.
std::atomic<bool> gHostListened[NSIG] = {};
// The record being dispatched on the main thread (0: none).
std::uint64_t gDispatching = 0;
std::atomic<AEQuitHoldCheckProcPtr> gHoldCheck{nullptr};

// Who passes a quit on: the main thread or the watchdog, never both. Each
// record gets one entry from whichever of them sees it first, which the
// other removes: Settled when the main thread has dealt with it, Seen or
// Awaited (one that will not be held) when the watchdog was first; Ended
// once the watchdog has done what the signal does.
enum class Fate : char { Settled, Seen, Awaited, Ended };
struct Fates {
    std::mutex lock;
    std::unordered_map<std::uint64_t, Fate> records;
};
Fates& theFates() {
    static Fates* fates = new Fates;  // never destroyed: the watchdog outlives statics
    return *fates;
}
constexpr std::size_t kFatesKept = 4096;

bool sentByProcess(const siginfo_t& info) {
    // Only a process that sent the signal has an id; the kernel (a
    // terminal's Ctrl-C or hang-up) has none.
    return (info.si_code == SI_USER || info.si_code == SI_QUEUE) && info.si_pid > 0;
}

std::int64_t nowNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Async-signal-safe only: the sender is read from /proc into fixed buffers
// (open, read, readlink, close), and the record goes out in one write per
// pipe.
void onQuitSignal(int signo, siginfo_t* info, void*) {
    const int savedErrno = errno;
    WireHeader header;
    std::memset(&header, 0, sizeof header);
    if (info != nullptr)
        header.info = *info;
    else
        header.info.si_signo = signo;
    header.sequence = gNextSequence.fetch_add(1, std::memory_order_relaxed);
    detail::SenderCapture capture;
    if (sentByProcess(header.info)) detail::captureSender(header.info.si_pid, capture);
    header.arrivedNs = nowNs();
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
    written = ::write(gWatchPipe[1], wire, size);
    (void)written;
    // timerfd_gettime and timerfd_settime are bare system calls. Two
    // handlers racing here both arm it, a few microseconds apart.
    itimerspec timer{};
    if (::timerfd_gettime(gWatchTimer, &timer) == 0 && timer.it_value.tv_sec == 0 &&
        timer.it_value.tv_nsec == 0) {
        timer.it_value.tv_sec = kPassOnGraceMs / 1000;
        timer.it_value.tv_nsec = (kPassOnGraceMs % 1000) * 1000000;
        (void)::timerfd_settime(gWatchTimer, 0, &timer, nullptr);
    }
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
           ((a.sa_flags & SA_SIGINFO) != 0 ? a.sa_sigaction == b.sa_sigaction : a.sa_handler == b.sa_handler);
}

bool ignores(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_IGN;
}

// Sends the signal to the calling thread with its original siginfo, so a
// chained handler still sees the real sender.
void raiseHere(siginfo_t info, int signo) {
    info.si_signo = signo;
    ::syscall(SYS_rt_tgsigqueueinfo, ::getpid(), ::gettid(), signo, &info);
}

// The reason a service manager's SIGTERM or SIGINT carries, from the login
// manager. It is asked on the main thread, once per such signal and for at
// most a tenth of a second: such a quit is never held back, so the host is
// usually about to end, and asking there keeps the quits in their order.
OSType serviceManagerReason() {
    switch (detail::askLoginManager(100)) {
    case detail::SessionEnd::Shutdown: return kAEShutDown;
    case detail::SessionEnd::Restart: return kAERestart;
    case detail::SessionEnd::Logout: return kAEReallyLogOut;
    case detail::SessionEnd::Unknown: break;
    }
    return kAEQuitBySystem;
}

// askLoginManager false: a service manager's quit gets kAEQuitBySystem
// without asking, which is all the watchdog needs (it is not a user quit).
AppleEvent quitEventFromSignal(const siginfo_t& info, const detail::SenderSnapshot* sender,
                               bool askLoginManager) {
    AppleEvent event(kCoreEventClass, kAEQuitApplication);
    OSType reason = 0;
    if (info.si_signo == SIGHUP)
        reason = kAELogOut;
    else if (sender != nullptr && detail::isServiceManager(*sender))
        reason = askLoginManager ? serviceManagerReason() : kAEQuitBySystem;
    if (reason != 0) event.setAttribute(kAEQuitReason, typeType, &reason, sizeof reason);
    if (sender != nullptr) {
        const std::int32_t pid = sender->pid;
        event.setAttribute(keySenderPIDAttr, typeSInt32, &pid, sizeof pid);
    }
    event.setOriginSignal(info);
    return event;
}

// Calls `use` with the record's quit event, while lookups of its sender on
// this thread answer from what was read at delivery.
template <typename Use>
void withQuitEvent(const WireHeader& header, const unsigned char* body, bool askLoginManager, Use use) {
    if (!sentByProcess(header.info)) {
        use(quitEventFromSignal(header.info, nullptr, askLoginManager));
        return;
    }
    detail::SenderCapture capture;
    capture.alive = header.alive != 0;
    capture.exeLength = header.exeLength;
    capture.cgroupLength = header.cgroupLength;
    std::memcpy(capture.exe, body, header.exeLength);
    std::memcpy(capture.cgroup, body + header.exeLength, header.cgroupLength);
    const detail::SenderSnapshot sender = detail::snapshotOf(header.info.si_pid, capture);
    detail::DeliveredSender delivered(sender);
    use(quitEventFromSignal(header.info, &sender, askLoginManager));
}

// Reassembles records from a pipe. The buffer is never freed: the watchdog
// reads until the process ends.
class RecordReader {
public:
    explicit RecordReader(int fd) : fd_(fd), buffer_(new unsigned char[kBufferSize]) {}

    // Reads what the pipe holds now and calls onRecord(header, body) for
    // each whole record, in order. A record is copied out before its call: a
    // handler may run the loop's callbacks again.
    template <typename OnRecord>
    void drain(OnRecord onRecord) {
        for (;;) {
            const ssize_t n = posix::readSome(fd_, buffer_ + used_, kBufferSize - used_);
            if (n <= 0) return;  // drained (EAGAIN)
            used_ += std::size_t(n);
            while (used_ >= sizeof(WireHeader)) {
                WireHeader header;
                std::memcpy(&header, buffer_, sizeof header);
                if (header.exeLength > detail::kCapturedExeMax ||
                    header.cgroupLength > detail::kCapturedCgroupMax) {
                    used_ = 0;  // cannot happen: the layer wrote it
                    return;
                }
                const std::size_t size = sizeof header + header.exeLength + header.cgroupLength;
                if (used_ < size) break;
                unsigned char body[kBodyMax];
                std::memcpy(body, buffer_ + sizeof header, size - sizeof header);
                std::memmove(buffer_, buffer_ + size, used_ - size);
                used_ -= size;
                onRecord(header, body);
            }
        }
    }

private:
    static constexpr std::size_t kBufferSize = 64 * 1024;
    int fd_;
    unsigned char* buffer_;
    std::size_t used_ = 0;
};

RecordReader* gMainReader = nullptr;

void forgetOldFates(Fates& fates, std::uint64_t sequence) {
    // Entries whose other side never came (a record dropped by a full pipe),
    // swept only when there are twice as many as kept, so that a sweep is
    // rare even when the newest kFatesKept must all stay.
    if (fates.records.size() < 2 * kFatesKept) return;
    for (auto old = fates.records.begin(); old != fates.records.end();) {
        if (old->second != Fate::Awaited && old->first + kFatesKept < sequence)
            old = fates.records.erase(old);
        else
            ++old;
    }
}

// The main thread deals with a record (holds it, or is about to pass it
// on), once: true unless the watchdog has passed it on already.
bool settle(std::uint64_t sequence) {
    Fates& fates = theFates();
    std::lock_guard<std::mutex> guard(fates.lock);
    auto it = fates.records.find(sequence);
    if (it == fates.records.end()) {
        forgetOldFates(fates, sequence);
        fates.records.emplace(sequence, Fate::Settled);
        return true;
    }
    const bool mine = it->second != Fate::Ended;
    fates.records.erase(it);
    return mine;
}

bool gDispatchSettled = false;  // main thread: passing on settled the record

void dispatch(const AppleEvent& event) {
    AEEventHandlerUPP handler = nullptr;
    SRefCon refcon = nullptr;
    if (AEGetEventHandler(event.eventClass(), event.eventID(), &handler, &refcon, false) != noErr &&
        AEGetEventHandler(event.eventClass(), event.eventID(), &handler, &refcon, true) != noErr)
        return;
    AppleEvent reply;
    handler(&event, &reply, refcon);
}

void onSignalPipeReadable(uv_poll_t*, int status, int) {
    if (status < 0) return;
    gMainReader->drain([](const WireHeader& header, const unsigned char* body) {
        const std::uint64_t outer = gDispatching;
        gDispatching = header.sequence;
        const bool outerSettled = gDispatchSettled;
        gDispatchSettled = false;
        withQuitEvent(header, body, true, [](const AppleEvent& event) { dispatch(event); });
        // Held, or not handled at all: dealt with all the same.
        if (!gDispatchSettled) (void)settle(header.sequence);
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

void noteHostListeners() {
    const std::array<bool, NSIG> found = hostListeners();
    for (int signo : kQuitSignals) gHostListened[signo].store(found[signo], std::memory_order_relaxed);
}

// Each turn of the main loop, before it waits: listeners change only while
// JavaScript runs.
void onLoopTurn(uv_prepare_t*) { noteHostListeners(); }

// What the signal does without the layer, from the watchdog's thread, where
// every signal is blocked. Node's own handler ends the process by the signal
// too. A handler that lets the process live puts the layer's back.
void endByDefault(const siginfo_t& info) {
    const int signo = info.si_signo;
    ::sigaction(signo, &gDefault[signo], nullptr);
    raiseHere(info, signo);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signo);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);  // delivered here, now
    ::pthread_sigmask(SIG_BLOCK, &only, nullptr);
    const struct sigaction action = layerAction();
    ::sigaction(signo, &action, nullptr);
}

struct Watched {
    std::uint64_t sequence;
    siginfo_t info;
    std::int64_t deadlineNs;
};

void watchdog(int fd) {
    RecordReader reader(fd);
    std::vector<Watched> watched;
    for (;;) {
        pollfd pfd{gWatchTimer, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, -1);
        if (ready < 0 && errno != EINTR) return;
        if (ready <= 0) continue;
        std::uint64_t expirations = 0;
        if (::read(gWatchTimer, &expirations, sizeof expirations) < 0 && errno != EAGAIN) return;
        reader.drain([&](const WireHeader& header, const unsigned char* body) {
            Fates& fates = theFates();
            {
                std::lock_guard<std::mutex> guard(fates.lock);
                auto it = fates.records.find(header.sequence);
                if (it != fates.records.end()) {
                    fates.records.erase(it);  // the main thread was first
                    return;
                }
            }
            bool mayHold = true;
            if (AEQuitHoldCheckProcPtr check = gHoldCheck.load(std::memory_order_acquire))
                withQuitEvent(header, body, false, [&](const AppleEvent& event) { mayHold = check(&event); });
            std::lock_guard<std::mutex> guard(fates.lock);
            auto it = fates.records.find(header.sequence);
            if (it != fates.records.end()) {
                fates.records.erase(it);
                return;
            }
            fates.records.emplace(header.sequence, mayHold ? Fate::Seen : Fate::Awaited);
            if (!mayHold)
                watched.push_back(
                    {header.sequence, header.info, header.arrivedNs + kPassOnGraceMs * 1000000});
        });
        const std::int64_t now = nowNs();
        std::int64_t next = 0;
        for (auto w = watched.begin(); w != watched.end();) {
            if (w->deadlineNs > now) {
                if (next == 0 || w->deadlineNs < next) next = w->deadlineNs;
                ++w;
                continue;
            }
            const Watched due = *w;
            w = watched.erase(w);
            const int signo = due.info.si_signo;
            Fates& fates = theFates();
            std::lock_guard<std::mutex> guard(fates.lock);
            auto it = fates.records.find(due.sequence);
            if (it == fates.records.end() || it->second != Fate::Awaited) continue;
            // A listener, or a signal ignored before the layer: the quit
            // waits for the main thread, as without the layer.
            if (gHostListened[signo].load(std::memory_order_relaxed) || ignores(gDefault[signo])) continue;
            it->second = Fate::Ended;
            endByDefault(due.info);
        }
        // Never disarmed here: a signal handler may just have armed it.
        if (next != 0) {
            itimerspec timer{};
            timer.it_value.tv_sec = next / 1000000000;
            timer.it_value.tv_nsec = next % 1000000000;
            (void)::timerfd_settime(gWatchTimer, TFD_TIMER_ABSTIME, &timer, nullptr);
        }
    }
}

// With every signal blocked, so that no signal handler runs on it and it
// receives only what it raises itself.
bool startWatchdog(int fd) {
    sigset_t all, before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    bool started = true;
    try {
        runDetached([fd] { watchdog(fd); });
    } catch (...) {
        started = false;
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return started;
}

bool openPipe(int fds[2]) {
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    // Room for thousands of records when the reader is busy; the default is
    // kept when the system refuses.
    (void)::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    return true;
}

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
        if (!settle(gDispatching)) return;  // the watchdog did it
    }
    struct sigaction current;
    ::sigaction(signo, nullptr, &current);
    // A handler that is neither the layer's nor libuv's was put there by
    // someone else's native code: the signal goes to it, as it stands.
    if (!isLayerAction(current) && !sameHandler(current, gLibuvAction[signo])) {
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
    const struct sigaction action = layerAction();
    ::sigaction(signo, &action, nullptr);
}

}  // namespace

void AESetQuitHoldCheck(AEQuitHoldCheckProcPtr check) { gHoldCheck.store(check, std::memory_order_release); }

namespace detail {

// A watcher of the layer's own stays started on each signal, unreferenced:
// libuv sets a signal's disposition only when its first watcher starts and
// resets it to the default when its last one stops, so with this one always
// there the host's listeners come and go without touching the layer's
// handler.
bool startCatchingQuitSignals() {
    if (gCatching) return true;
    // Quit events are dispatched on the main loop, which only the main
    // thread may touch (a worker thread has a loop of its own).
    if (::gettid() != ::getpid()) return false;
    int fds[2];
    if (!openPipe(fds)) return false;
    int watchFds[2];
    if (!openPipe(watchFds)) {
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    uv_loop_t* loop = uv_default_loop();
    auto* poll = new uv_poll_t;
    if (uv_poll_init(loop, poll, fds[0]) != 0) {
        delete poll;
        for (int fd : {fds[0], fds[1], watchFds[0], watchFds[1]}) ::close(fd);
        return false;
    }
    if (uv_poll_start(poll, UV_READABLE, onSignalPipeReadable) != 0) {
        // The handle belongs to the loop now; it is closed, and leaked.
        uv_close(reinterpret_cast<uv_handle_t*>(poll), nullptr);
        // fds[0] stays open: a closing poll handle may still refer to it.
        for (int fd : {fds[1], watchFds[0], watchFds[1]}) ::close(fd);
        return false;
    }
    uv_unref(reinterpret_cast<uv_handle_t*>(poll));

    auto* turn = new uv_prepare_t;
    uv_prepare_init(loop, turn);
    uv_prepare_start(turn, onLoopTurn);
    uv_unref(reinterpret_cast<uv_handle_t*>(turn));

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
    gWatchPipe[0] = watchFds[0];
    gWatchPipe[1] = watchFds[1];
    gWatchTimer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (gWatchTimer < 0) started = false;
    if (started) started = startWatchdog(watchFds[0]);
    if (!started) {
        for (int signo : kQuitSignals) {
            if (watchers[signo] == nullptr) continue;
            uv_close(reinterpret_cast<uv_handle_t*>(watchers[signo]),
                     [](uv_handle_t* h) { delete reinterpret_cast<uv_signal_t*>(h); });
        }
        uv_close(reinterpret_cast<uv_handle_t*>(poll), nullptr);
        uv_close(reinterpret_cast<uv_handle_t*>(turn), nullptr);
        for (int fd : {fds[1], watchFds[0], watchFds[1]}) ::close(fd);
        gWatchPipe[0] = gWatchPipe[1] = -1;
        if (gWatchTimer >= 0) ::close(gWatchTimer);
        gWatchTimer = -1;
        return false;
    }

    gMainReader = new RecordReader(fds[0]);
    gSignalPipe[0] = fds[0];
    gSignalPipe[1] = fds[1];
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
    }
    noteHostListeners();
    for (int signo : kQuitSignals) ::sigaction(signo, &action, nullptr);
    gCatching = true;
    return true;
}

OSErr passOnQuitEvent(const AppleEvent* event, AppleEvent*, SRefCon) {
    if (event == nullptr || !event->originSignal()) return errAEEventNotHandled;
    passOn(*event->originSignal());
    return noErr;
}

}  // namespace detail
}  // namespace platform
