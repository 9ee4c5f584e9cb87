// What the quit signal handler reads from /proc about a sender, timed on its
// own: the one cost that a plain process.on listener never pays.
//
//   corvatch_capture [rounds, default 20000]
//
// Prints the median and p99 in microseconds of one capture of a live child
// process: the first one of a new process (what a quit from a short-lived
// sender costs: the kernel builds that process's /proc entries then), and a
// repeated one; and of one getppid() as the floor of any system call.
//
// The children are spawned, not forked: after fork() every page this process
// writes is first copied, and those faults (a flush of every CPU's TLB under
// a hypervisor) would be timed as if they were the reads.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/appevents/SenderCapture.h"

extern char** environ;

namespace {

// A child that waits until it is killed.
pid_t spawnSleeper() {
    char sleep[] = "sleep";
    char forever[] = "infinity";
    char* argv[] = {sleep, forever, nullptr};
    pid_t pid = -1;
    if (const int error = ::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ); error != 0) {
        std::fprintf(stderr, "corvatch_capture: cannot start sleep: %s\n", std::strerror(error));
        std::exit(1);
    }
    return pid;
}

template <typename Work>
std::vector<double> timeEach(int rounds, Work work) {
    std::vector<double> us;
    us.reserve(std::size_t(rounds));
    for (int i = 0; i < rounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        const auto end = std::chrono::steady_clock::now();
        us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    std::sort(us.begin(), us.end());
    return us;
}

void print(const char* name, const std::vector<double>& us) {
    std::printf("  %-34s median %7.2f us  p99 %7.2f us\n", name, us[us.size() / 2],
                us[std::min(us.size() - 1, us.size() * 99 / 100)]);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 20000;
    const pid_t child = spawnSleeper();
    platform::detail::SenderCapture capture;
    const int freshRounds = std::max(1, rounds / 20);
    std::vector<double> fresh;
    for (int i = 0; i < freshRounds; ++i) {
        const pid_t one = spawnSleeper();
        // Past its exec, as a sender is by the time it signals.
        ::usleep(2000);
        const auto start = std::chrono::steady_clock::now();
        platform::detail::captureSender(one, capture);
        const auto end = std::chrono::steady_clock::now();
        fresh.push_back(std::chrono::duration<double, std::micro>(end - start).count());
        ::kill(one, SIGKILL);
        ::waitpid(one, nullptr, 0);
    }
    std::sort(fresh.begin(), fresh.end());
    const auto whole = timeEach(rounds, [&] { platform::detail::captureSender(child, capture); });
    const auto floor = timeEach(rounds, [] { (void)::getppid(); });
    std::printf("the signal handler's reads of /proc, %d rounds (exe %u bytes, cgroup %u bytes)\n", rounds,
                unsigned(capture.exeLength), unsigned(capture.cgroupLength));
    print("first capture of a new process", fresh);
    print("capture of a process read before", whole);
    print("one system call (getppid)", floor);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return 0;
}
