// Detached threads: what they hand back, and which signals they may take.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <stdexcept>
#include <string>

#include "platform/foundation/Detached.h"

namespace {

using platform::runDetached;
using platform::ThreadSignals;

// The quit signals and one other, as a host's own threads see them.
constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGUSR1};

sigset_t currentMask() {
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    return mask;
}

TEST(RunDetached, HandsBackWhatTheBodyReturnsOrThrows) {
    EXPECT_EQ(runDetached([] { return std::string("done"); }).get(), "done");
    auto failed = runDetached([]() -> int { throw std::runtime_error("no"); });
    EXPECT_THROW(failed.get(), std::runtime_error);
}

TEST(RunDetached, BlockedThreadsTakeNoSignalAndTheCallersMaskIsKept) {
    // The caller blocks SIGUSR1 only.
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigset_t before;
    pthread_sigmask(SIG_SETMASK, &usr1, &before);

    const sigset_t blocked = runDetached(currentMask, ThreadSignals::Blocked).get();
    const sigset_t taken = runDetached(currentMask).get();
    const sigset_t caller = currentMask();
    pthread_sigmask(SIG_SETMASK, &before, nullptr);

    for (int signo : kSignals) {
        SCOPED_TRACE(std::string(sigabbrev_np(signo)));
        EXPECT_EQ(sigismember(&blocked, signo), 1);
        // Otherwise a thread starts with its creator's mask, which is the
        // same before and after.
        EXPECT_EQ(sigismember(&taken, signo), signo == SIGUSR1 ? 1 : 0);
        EXPECT_EQ(sigismember(&caller, signo), signo == SIGUSR1 ? 1 : 0);
    }
}

}  // namespace
