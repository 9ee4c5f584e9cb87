#pragma once
// Inside the layer only: who sent a quit signal, captured by the signal
// handler itself. A sender often exits right after kill() (a /bin/kill, a
// script, an updater's helper), long before the main loop looks at the
// signal, so its identity is read at delivery and travels with the record.
#include <sys/types.h>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::detail {

// The last part of the executable link: a file name (255 bytes) and the
// kernel's " (deleted)".
constexpr std::size_t kCapturedExeMax = 272;
// The systemd hierarchy's line of /proc/<pid>/cgroup.
constexpr std::size_t kCapturedCgroupMax = 1024;

struct SenderCapture {
    bool alive = false;              // the process was there, and not yet a zombie, at delivery
    std::uint16_t exeLength = 0;     // 0: the link could not be read
    std::uint16_t cgroupLength = 0;  // 0: no usable line
    char exe[kCapturedExeMax];
    char cgroup[kCapturedCgroupMax];
};

// Reads what identifies process `pid` from /proc with open, read, readlink
// and close only, into fixed buffers: callable from a signal handler. A
// zombie has no executable any more but still has its cgroup (on the
// unified hierarchy; the legacy ones show it at the root).
void captureSender(pid_t pid, SenderCapture& out) noexcept;

// What a capture says, in owned strings, for the main thread.
struct SenderSnapshot {
    pid_t pid = 0;
    bool alive = false;
    std::string exe;     // empty: unknown
    std::string cgroup;  // empty: unknown
};

SenderSnapshot snapshotOf(pid_t pid, const SenderCapture& capture);

// Whether the sender is a service manager: the system's (process 1 of our
// pid namespace) or a user's own (cgroup .../user@<uid>.service/init.scope).
bool isServiceManager(const SenderSnapshot& sender);

// While one is alive on a thread, looking up its process there answers from
// the snapshot instead of /proc: the process may be gone by now, and its id
// may even belong to another process.
class DeliveredSender {
public:
    explicit DeliveredSender(const SenderSnapshot& sender);
    ~DeliveredSender();
    DeliveredSender(const DeliveredSender&) = delete;
    DeliveredSender& operator=(const DeliveredSender&) = delete;

    static const SenderSnapshot* current();

private:
    const SenderSnapshot* previous_;
};

}  // namespace platform::detail
