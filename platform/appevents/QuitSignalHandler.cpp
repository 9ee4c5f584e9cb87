// The quit signal handler: async-signal-safe calls only. Its globals are
// written once on the main thread before the handler is installed, and only
// read here.
#include "platform/appevents/QuitSignalHandler.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/appevents/QuitRecords.h"
#include "platform/appevents/SenderCapture.h"
#include "platform/foundation/MonotonicClock.h"

namespace platform::detail {
namespace {

std::atomic<std::uint64_t> gNextSequence{1};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free,
              "the signal handler numbers records without a lock");

int gMainPipe = -1;
int gWatchPipe = -1;
int gWatchTimer = -1;  // the watchdog's timer (CLOCK_MONOTONIC)

// The sender is read from /proc into fixed buffers (open, read, readlink,
// close), and the record goes out in one write per pipe.
void onQuitSignal(int signo, siginfo_t* info, void*) {
    const int savedErrno = errno;
    WireHeader header;
    std::memset(&header, 0, sizeof header);
    if (info != nullptr)
        header.info = *info;
    else
        header.info.si_signo = signo;
    header.sequence = gNextSequence.fetch_add(1, std::memory_order_relaxed);
    SenderCapture capture;
    if (sentByProcess(header.info)) captureSender(header.info.si_pid, capture);
    header.arrivedUs = monotonicMicroseconds();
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
    ssize_t written = ::write(gMainPipe, wire, size);
    written = ::write(gWatchPipe, wire, size);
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

}  // namespace

void aimQuitSignalHandler(int mainPipe, int watchPipe, int watchTimer) {
    gMainPipe = mainPipe;
    gWatchPipe = watchPipe;
    gWatchTimer = watchTimer;
}

struct sigaction quitSignalAction() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = onQuitSignal;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    return action;
}

bool isQuitSignalAction(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == onQuitSignal;
}

}  // namespace platform::detail
