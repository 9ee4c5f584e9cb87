// Where a quit signal's sender stands when the signal handler reads it, by
// the handler's own reads (captureSender): still running, exited but not yet
// reaped (a zombie: its executable is gone, its cgroup is not), or gone.
// speed/corvatch_senders.js sends it the same quick senders as the corvatch
// host, to tell apart the two ways such a sender ends up unknown.
//
//   corvatch_sender_states
//
// Prints "ready", then one line per SIGTERM it receives: "alive", "zombie"
// or "gone". Ends at the end of its standard input.
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/appevents/SenderCapture.h"

namespace {

int gStates = -1;  // the write end of the handler's pipe

void onTerm(int, siginfo_t* info, void*) {
    const int savedErrno = errno;
    platform::detail::SenderCapture capture;
    char state = 'g';
    if (info != nullptr && info->si_pid > 0) {
        platform::detail::captureSender(info->si_pid, capture);
        if (capture.alive)
            state = 'a';
        else if (capture.cgroupLength > 0)
            state = 'z';
    }
    const ssize_t written = ::write(gStates, &state, 1);
    (void)written;
    errno = savedErrno;
}

}  // namespace

int main() {
    int fds[2];
    if (::pipe(fds) != 0) {
        std::perror("corvatch_sender_states: pipe");
        return 1;
    }
    gStates = fds[1];
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = onTerm;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGTERM, &action, nullptr) != 0) {
        std::perror("corvatch_sender_states: sigaction");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    pollfd watched[2] = {{fds[0], POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    for (;;) {
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        if ((watched[0].revents & POLLIN) != 0) {
            char state = 0;
            if (::read(fds[0], &state, 1) == 1)
                std::printf("%s\n", state == 'a' ? "alive" : state == 'z' ? "zombie" : "gone");
            std::fflush(stdout);
        }
        if ((watched[1].revents & (POLLIN | POLLHUP)) != 0) {
            char buffer[64];
            if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) return 0;
        }
    }
}
