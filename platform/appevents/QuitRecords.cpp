// The quit path's records and the quit events made of them, on any thread.
#include "platform/appevents/QuitRecords.h"

#include <sys/syscall.h>
#include <unistd.h>

#include "platform/appevents/LoginManager.h"

namespace platform::detail {
namespace {

// The reason a service manager's SIGTERM or SIGINT carries, from the login
// manager. It is asked on the main thread, once per such signal and for at
// most a tenth of a second: such a quit is never held back, so the host is
// usually about to end, and asking there keeps the quits in their order.
OSType serviceManagerReason() {
    switch (askLoginManager(100)) {
    case SessionEnd::Shutdown: return kAEShutDown;
    case SessionEnd::Restart: return kAERestart;
    case SessionEnd::Logout: return kAEReallyLogOut;
    case SessionEnd::Unknown: break;
    }
    return kAEQuitBySystem;
}

}  // namespace

bool sentByProcess(const siginfo_t& info) {
    return (info.si_code == SI_USER || info.si_code == SI_QUEUE) && info.si_pid > 0;
}

bool sameHandler(const struct sigaction& a, const struct sigaction& b) {
    return (a.sa_flags & SA_SIGINFO) == (b.sa_flags & SA_SIGINFO) &&
           ((a.sa_flags & SA_SIGINFO) != 0 ? a.sa_sigaction == b.sa_sigaction : a.sa_handler == b.sa_handler);
}

bool ignores(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_IGN;
}

void raiseHere(siginfo_t info, int signo) {
    info.si_signo = signo;
    ::syscall(SYS_rt_tgsigqueueinfo, ::getpid(), ::gettid(), signo, &info);
}

AppleEvent quitEventFromSignal(const siginfo_t& info, const SenderSnapshot* sender, bool askLoginManager) {
    AppleEvent event(kCoreEventClass, kAEQuitApplication);
    OSType reason = 0;
    if (info.si_signo == SIGHUP)
        reason = kAELogOut;
    else if (sender != nullptr && isServiceManager(*sender))
        reason = askLoginManager ? serviceManagerReason() : kAEQuitBySystem;
    if (reason != 0) event.setAttribute(kAEQuitReason, typeType, &reason, sizeof reason);
    if (sender != nullptr) {
        const std::int32_t pid = sender->pid;
        event.setAttribute(keySenderPIDAttr, typeSInt32, &pid, sizeof pid);
    }
    event.setOriginSignal(info);
    return event;
}

}  // namespace platform::detail
