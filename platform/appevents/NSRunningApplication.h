#pragma once
// AppKit's running-application lookup, backed by /proc.
#include <sys/types.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/AppUnits.h"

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

// fromCgroup, the id in a process's unit: AppUnits.h.

// The file name of an executable from the target of /proc/<pid>/exe, without
// the " (deleted)" the kernel adds once the file has been replaced.
std::optional<std::string> fromExecutableLink(std::string_view linkTarget);

}  // namespace appid
}  // namespace platform
