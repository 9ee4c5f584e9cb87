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
namespace {

std::optional<std::string> readSmallFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = posix::readSome(fd, buffer, sizeof buffer);
        if (n <= 0) {
            ::close(fd);
            if (n < 0) return std::nullopt;
            return text;
        }
        text.append(buffer, std::size_t(n));
        if (text.size() > (1u << 20)) {  // /proc files of interest are tiny
            ::close(fd);
            return std::nullopt;
        }
    }
}

// systemd's unit-name escaping: "\xNN" stands for the byte NN.
std::optional<std::string> unescape(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\') {
            if (i + 3 < text.size() && text[i + 1] == 'x' && hex(text[i + 2]) >= 0 && hex(text[i + 3]) >= 0) {
                out.push_back(char(hex(text[i + 2]) * 16 + hex(text[i + 3])));
                i += 3;
                continue;
            }
            return std::nullopt;  // not a name systemd would write
        }
        out.push_back(text[i]);
    }
    return out;
}

// The application id in one unit name, if it is a desktop application unit.
std::optional<std::string> fromUnit(std::string_view unit) {
    constexpr std::string_view kScope = ".scope", kService = ".service", kPrefix = "app-";
    std::string_view rest;
    if (unit.ends_with(kScope)) {
        rest = unit.substr(0, unit.size() - kScope.size());
        std::size_t dash = rest.rfind('-');
        if (dash == std::string_view::npos || rest.substr(dash + 1).empty()) return std::nullopt;
        rest = rest.substr(0, dash);
    } else if (unit.ends_with(kService)) {
        rest = unit.substr(0, unit.size() - kService.size());
        if (std::size_t at = rest.find('@'); at != std::string_view::npos) rest = rest.substr(0, at);
    } else {
        return std::nullopt;
    }
    if (!rest.starts_with(kPrefix)) return std::nullopt;
    rest.remove_prefix(kPrefix.size());
    // Dashes inside the id are escaped, so a bare dash separates the launcher
    // from the id. More than one means the name does not follow the scheme.
    std::size_t dash = rest.find('-');
    if (dash != std::string_view::npos) {
        if (rest.find('-', dash + 1) != std::string_view::npos || dash == 0) return std::nullopt;
        rest = rest.substr(dash + 1);
    }
    if (rest.empty()) return std::nullopt;
    std::optional<std::string> id = unescape(rest);
    if (!id || id->empty()) return std::nullopt;
    return id;
}

}  // namespace

namespace appid {

std::optional<std::string> fromCgroup(std::string_view cgroupText) {
    std::optional<std::string_view> path = detail::systemdCgroupPath(cgroupText);
    if (!path) return std::nullopt;
    // A unit's processes may sit in a sub-group of it: the innermost unit
    // counts.
    std::string_view p = *path;
    while (!p.empty()) {
        std::size_t slash = p.rfind('/');
        std::string_view component = slash == std::string_view::npos ? p : p.substr(slash + 1);
        if (component.ends_with(".scope") || component.ends_with(".service")) return fromUnit(component);
        if (slash == std::string_view::npos) break;
        p = p.substr(0, slash);
    }
    return std::nullopt;
}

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
        // id; its executable can no longer be read.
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
    if (std::optional<std::string> cgroup = readSmallFile(dir + "/cgroup")) id = appid::fromCgroup(*cgroup);
    if (!id) id = std::move(exeName);
    return std::make_shared<NSRunningApplication>(pid, std::move(id));
}

}  // namespace platform
