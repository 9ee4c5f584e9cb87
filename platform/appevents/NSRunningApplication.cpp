// Running applications from /proc: who a process is, as the application id
// a desktop launcher gave it or the name of the file it runs.
#include "platform/appevents/NSRunningApplication.h"
#include "platform/appevents/SenderCapture.h"
#include "platform/foundation/PosixIO.h"

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <vector>

namespace platform {

namespace appid {

std::optional<std::string> fromExecutableLink(std::string_view linkTarget) {
    constexpr std::string_view kDeleted = " (deleted)";
    if (linkTarget.ends_with(kDeleted)) linkTarget.remove_suffix(kDeleted.size());
    std::size_t slash = linkTarget.rfind('/');
    std::string_view name = slash == std::string_view::npos ? linkTarget : linkTarget.substr(slash + 1);
    if (name.empty()) return std::nullopt;
    return std::string(name);
}

}  // namespace appid

std::shared_ptr<NSRunningApplication> NSRunningApplication::runningApplicationWithProcessIdentifier(
    pid_t pid) {
    if (pid <= 0) return nullptr;
    if (const detail::SenderSnapshot* delivered = detail::DeliveredSender::current();
        delivered != nullptr && delivered->pid == pid) {
        std::optional<std::string> id;
        if (!delivered->cgroup.empty()) id = appid::fromCgroup(delivered->cgroup);
        // One that had exited by then is known only by a desktop application
        // id; its executable can no longer be read. Its comm is still there,
        // but that is the name it was started by, cut to 15 bytes, and one
        // any process may set: taking it would give one sender two ids
        // depending on how soon it was read, and a weaker one of the two.
        if (!delivered->alive && !id) return nullptr;
        if (!id && !delivered->exe.empty()) id = appid::fromExecutableLink(delivered->exe);
        return std::make_shared<NSRunningApplication>(pid, std::move(id));
    }
    const std::string dir = "/proc/" + std::to_string(pid);
    // The executable link is gone once a process has exited, also while it
    // waits as a zombie for its parent: then it is no longer running. It is
    // read first because it answers both questions; each /proc file of a
    // process seen for the first time costs tens of microseconds, and this
    // runs while a quit request waits.
    std::optional<std::string> exeName;
    char target[PATH_MAX];
    ssize_t n = ::readlink((dir + "/exe").c_str(), target, sizeof target);
    if (n > 0 && std::size_t(n) < sizeof target)
        exeName = appid::fromExecutableLink(std::string_view(target, std::size_t(n)));
    else if (n < 0 && (errno == ENOENT || errno == ESRCH))
        return nullptr;

    std::optional<std::string> id;
    if (std::optional<std::string> cgroup = posix::readSmallFile(dir + "/cgroup"))
        id = appid::fromCgroup(*cgroup);
    if (!id) id = std::move(exeName);
    return std::make_shared<NSRunningApplication>(pid, std::move(id));
}

}  // namespace platform
