// The watchdog's thread, where every signal is blocked: it reads its pipe
// only when the timer the signal handler armed expires, asks the
// application's hold check, and ends the process by a quit that was neither
// held nor passed on in time.
#include "platform/appevents/QuitWatchdog.h"

#include <poll.h>
#include <pthread.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "platform/appevents/QuitHoldCheck.h"
#include "platform/appevents/QuitRecords.h"
#include "platform/appevents/QuitSignalHandler.h"
#include "platform/foundation/Detached.h"
#include "platform/foundation/MonotonicClock.h"

namespace platform {
namespace {

// What each signal did before the layer: what a quit that nobody listens to
// does. Written before the thread starts, read only on it.
std::array<struct sigaction, NSIG> gDefault;
// Whether the host had a process.on listener for the signal when its main
// loop last turned.
std::atomic<bool> gHostListened[NSIG] = {};
std::atomic<AEQuitHoldCheckProcPtr> gHoldCheck{nullptr};

// What the signal does without the layer, from this thread, where every
// signal is blocked. Node's own handler ends the process by the signal too.
// A handler that lets the process live puts the layer's back.
void endByDefault(const siginfo_t& info) {
    const int signo = info.si_signo;
    ::sigaction(signo, &gDefault[signo], nullptr);
    detail::raiseHere(info, signo);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signo);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);  // delivered here, now
    ::pthread_sigmask(SIG_BLOCK, &only, nullptr);
    const struct sigaction action = detail::quitSignalAction();
    ::sigaction(signo, &action, nullptr);
}

// A listener, or a signal ignored before the layer: the quit waits for the
// main thread, as without the layer.
bool endsByDefault(int signo) {
    return !gHostListened[signo].load(std::memory_order_relaxed) && !detail::ignores(gDefault[signo]);
}

struct Watched {
    std::uint64_t sequence;
    siginfo_t info;
    std::uint64_t deadlineUs;
};

void watchdog(int recordPipe, int timerFd) {
    detail::QuitFates& fates = detail::quitFates();
    detail::RecordReader reader(recordPipe);
    std::vector<Watched> watched;
    for (;;) {
        pollfd pfd{timerFd, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, -1);
        if (ready < 0 && errno != EINTR) return;
        if (ready <= 0) continue;
        std::uint64_t expirations = 0;
        if (::read(timerFd, &expirations, sizeof expirations) < 0 && errno != EAGAIN) return;
        reader.drain([&](const detail::WireHeader& header, const unsigned char* body) {
            if (fates.settledOnMain(header.sequence)) return;
            bool mayHold = true;
            if (AEQuitHoldCheckProcPtr check = gHoldCheck.load(std::memory_order_acquire))
                detail::withQuitEvent(header, body, false,
                                      [&](const AppleEvent& event) { mayHold = check(&event); });
            if (fates.watch(header.sequence, mayHold))
                watched.push_back({header.sequence, header.info,
                                   header.arrivedUs + std::uint64_t(detail::kPassOnGraceMs) * 1000u});
        });
        const std::uint64_t now = monotonicMicroseconds();
        std::uint64_t next = 0;
        for (auto w = watched.begin(); w != watched.end();) {
            if (w->deadlineUs > now) {
                if (next == 0 || w->deadlineUs < next) next = w->deadlineUs;
                ++w;
                continue;
            }
            const Watched due = *w;
            w = watched.erase(w);
            fates.endUnsettled(due.sequence, [&] {
                if (!endsByDefault(due.info.si_signo)) return false;
                endByDefault(due.info);
                return true;
            });
        }
        // Never disarmed here: a signal handler may just have armed it.
        if (next != 0) {
            itimerspec timer{};
            timer.it_value.tv_sec = time_t(next / 1000000);
            timer.it_value.tv_nsec = long(next % 1000000) * 1000;
            (void)::timerfd_settime(timerFd, TFD_TIMER_ABSTIME, &timer, nullptr);
        }
    }
}

}  // namespace

void AESetQuitHoldCheck(AEQuitHoldCheckProcPtr check) { gHoldCheck.store(check, std::memory_order_release); }

namespace detail {

QuitFates& quitFates() {
    static QuitFates* fates = new QuitFates;  // never destroyed: the watchdog outlives statics
    return *fates;
}

void tellWatchdogHostListeners(const std::array<bool, NSIG>& listened) {
    for (int signo : kQuitSignals) gHostListened[signo].store(listened[signo], std::memory_order_relaxed);
}

// With every signal blocked, so that no signal handler runs on it and it
// receives only what it raises itself.
bool startQuitWatchdog(int recordPipe, int timer, const std::array<struct sigaction, NSIG>& defaults) {
    gDefault = defaults;
    try {
        runDetached([recordPipe, timer] { watchdog(recordPipe, timer); }, ThreadSignals::Blocked);
    } catch (...) {
        return false;
    }
    return true;
}

}  // namespace detail
}  // namespace platform
