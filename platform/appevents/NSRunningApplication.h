#pragma once
// AppKit's running-application lookup, backed by /proc.
#include <sys/types.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// A snapshot of a running process, taken when it is looked up.
class NSRunningApplication {
public:
    // The process with that id, or null when there is none or it has already
    // exited (a zombie counts as exited).
    static std::shared_ptr<NSRunningApplication> runningApplicationWithProcessIdentifier(pid_t pid);

    pid_t processIdentifier() const { return pid_; }

    // The application id: the desktop application id when the process runs in
    // a desktop application scope, else the file name of its executable. None
    // when neither can be read (for example another user's process).
    const std::optional<std::string>& bundleIdentifier() const { return bundleIdentifier_; }

    NSRunningApplication(pid_t pid, std::optional<std::string> bundleIdentifier)
        : pid_(pid), bundleIdentifier_(std::move(bundleIdentifier)) {}

private:
    pid_t pid_;
    std::optional<std::string> bundleIdentifier_;
};

namespace appid {

// The desktop application id named by a process's cgroup membership (the
// text of /proc/<pid>/cgroup): the unit app-<launcher>-<id>-<n>.scope or
// app-<launcher>-<id>@<n>.service (the launcher part may be absent), with
// systemd's \xNN escapes undone. None when the process is in no such unit.
std::optional<std::string> fromCgroup(std::string_view cgroupText);

// The file name of an executable from the target of /proc/<pid>/exe, without
// the " (deleted)" the kernel adds once the file has been replaced.
std::optional<std::string> fromExecutableLink(std::string_view linkTarget);

}  // namespace appid
}  // namespace platform
