// The capture of a quit signal's sender (SenderCapture.h): what the signal
// handler reads from /proc, and the snapshot the main thread works with.
#include "platform/appevents/SenderCapture.h"
#include "platform/foundation/AppUnits.h"
#include "platform/foundation/PosixIO.h"

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <climits>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

namespace detail {
namespace {

thread_local const SenderSnapshot* tDelivered = nullptr;

// "/proc/<pid>/<leaf>" into `out` without allocating; false if it does not fit.
bool procPath(char* out, std::size_t size, pid_t pid, const char* leaf) noexcept {
    char digits[16];
    std::size_t n = 0;
    auto value = static_cast<unsigned long>(pid);
    do {
        digits[n++] = char('0' + value % 10);
        value /= 10;
    } while (value != 0 && n < sizeof digits);
    std::size_t at = 0;
    auto put = [&](char c) {
        if (at + 1 < size) out[at] = c;
        ++at;
    };
    for (const char* p = "/proc/"; *p != '\0'; ++p) put(*p);
    while (n > 0) put(digits[--n]);
    put('/');
    for (const char* p = leaf; *p != '\0'; ++p) put(*p);
    if (at >= size) return false;
    out[at] = '\0';
    return true;
}

bool startsWith(const char* text, std::size_t length, const char* prefix) noexcept {
    std::size_t i = 0;
    for (; prefix[i] != '\0'; ++i)
        if (i >= length || text[i] != prefix[i]) return false;
    return true;
}

bool contains(const char* text, std::size_t length, const char* needle) noexcept {
    std::size_t n = 0;
    while (needle[n] != '\0') ++n;
    for (std::size_t i = 0; i + n <= length; ++i) {
        std::size_t k = 0;
        while (k < n && text[i + k] == needle[k]) ++k;
        if (k == n) return true;
    }
    return false;
}

}  // namespace

void captureSender(pid_t pid, SenderCapture& out) noexcept {
    out.alive = false;
    out.exeLength = 0;
    out.cgroupLength = 0;
    if (pid <= 0) return;
    char path[48];
    if (!procPath(path, sizeof path, pid, "exe")) return;
    // The link is gone once the process has exited, also while it waits as
    // a zombie; another user's process refuses it but is there.
    char target[PATH_MAX];
    const ssize_t n = ::readlink(path, target, sizeof target);
    out.alive = !(n < 0 && (errno == ENOENT || errno == ESRCH));
    if (n > 0 && std::size_t(n) < sizeof target) {
        std::size_t start = std::size_t(n);
        while (start > 0 && target[start - 1] != '/') --start;
        const std::size_t length = std::size_t(n) - start;
        if (length > 0 && length <= kCapturedExeMax) {
            for (std::size_t i = 0; i < length; ++i) out.exe[i] = target[start + i];
            out.exeLength = std::uint16_t(length);
        }
    }

    // A zombie still tells its cgroup: a sender that has just exited but is
    // not yet reaped is still known by its desktop application id.
    if (!procPath(path, sizeof path, pid, "cgroup")) return;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char text[4096];
    std::size_t used = 0;
    while (used < sizeof text) {
        const ssize_t got = posix::readSome(fd, text + used, sizeof text - used);
        if (got <= 0) break;
        used += std::size_t(got);
    }
    ::close(fd);
    // The unified hierarchy's line ("0::/...") wins over systemd's own one on
    // a legacy layout; a line cut off by the buffer's end is not used.
    const char* chosen = nullptr;
    std::size_t chosenLength = 0;
    bool unified = false;
    for (std::size_t begin = 0; begin < used && !unified;) {
        std::size_t end = begin;
        while (end < used && text[end] != '\n') ++end;
        if (end == used) break;
        const std::size_t length = end - begin;
        if (startsWith(text + begin, length, "0::")) {
            chosen = text + begin;
            chosenLength = length;
            unified = true;
        } else if (chosen == nullptr && contains(text + begin, length, ":name=systemd:")) {
            chosen = text + begin;
            chosenLength = length;
        }
        begin = end + 1;
    }
    if (chosen != nullptr && chosenLength <= kCapturedCgroupMax) {
        for (std::size_t i = 0; i < chosenLength; ++i) out.cgroup[i] = chosen[i];
        out.cgroupLength = std::uint16_t(chosenLength);
    }
}

SenderSnapshot snapshotOf(pid_t pid, const SenderCapture& capture) {
    SenderSnapshot snapshot;
    snapshot.pid = pid;
    snapshot.alive = capture.alive;
    snapshot.exe.assign(capture.exe, std::min<std::size_t>(capture.exeLength, kCapturedExeMax));
    snapshot.cgroup.assign(capture.cgroup, std::min<std::size_t>(capture.cgroupLength, kCapturedCgroupMax));
    return snapshot;
}

bool isServiceManager(const SenderSnapshot& sender) {
    if (sender.pid == 1) return true;
    std::optional<std::string_view> path = appid::systemdCgroupPath(sender.cgroup);
    if (!path) return false;
    std::string_view p = *path;
    constexpr std::string_view kInit = "/init.scope";
    if (!p.ends_with(kInit)) return false;
    p.remove_suffix(kInit.size());
    const std::size_t slash = p.rfind('/');
    std::string_view unit = slash == std::string_view::npos ? p : p.substr(slash + 1);
    constexpr std::string_view kUser = "user@", kService = ".service";
    if (!unit.starts_with(kUser) || !unit.ends_with(kService)) return false;
    unit = unit.substr(kUser.size(), unit.size() - kUser.size() - kService.size());
    if (unit.empty()) return false;
    for (char c : unit)
        if (c < '0' || c > '9') return false;
    return true;
}

DeliveredSender::DeliveredSender(const SenderSnapshot& sender) : previous_(tDelivered) {
    tDelivered = &sender;
}

DeliveredSender::~DeliveredSender() { tDelivered = previous_; }

const SenderSnapshot* DeliveredSender::current() { return tDelivered; }

}  // namespace detail

}  // namespace platform
