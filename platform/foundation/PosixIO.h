#pragma once
// The retry steps every reader and writer of a descriptor needs: a signal
// that interrupts a call is not a failure, and a descriptor a host handed
// over non-blocking answers "not now" until it is ready. Async-signal-safe.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>

namespace platform::posix {

// read(2), going on after signals.
inline ssize_t readSome(int fd, void* buffer, std::size_t size) {
    ssize_t n;
    do n = ::read(fd, buffer, size);
    while (n < 0 && errno == EINTR);
    return n;
}

// write(2), going on after signals.
inline ssize_t writeSome(int fd, const void* bytes, std::size_t size) {
    ssize_t n;
    do n = ::write(fd, bytes, size);
    while (n < 0 && errno == EINTR);
    return n;
}

// Whether `fd` is a terminal: someone watching it, where a carriage return
// goes back to the start of the line.
inline bool isTerminal(int fd) { return ::isatty(fd) == 1; }

// Whether an errno says "not now" rather than "never".
inline bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT) or has an error or
// a hang-up, which the next call then reports. False, with errno set, only
// when poll(2) itself fails.
inline bool waitUntilReady(int fd, short events) {
    pollfd pfd{fd, events, 0};
    for (;;) {
        if (::poll(&pfd, 1, -1) >= 0) return true;
        if (errno != EINTR) return false;
    }
}

// The whole of a small file (a /proc entry, a settings file); none when it
// cannot be opened or read, or is longer than `limit`. It allocates, so
// unlike the steps above it is not for signal handlers.
inline std::optional<std::string> readSmallFile(const std::string& path, std::size_t limit = 1u << 20) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = readSome(fd, buffer, sizeof buffer);
        if (n <= 0 || text.size() + std::size_t(n) > limit) {
            ::close(fd);
            if (n != 0) return std::nullopt;
            return text;
        }
        text.append(buffer, std::size_t(n));
    }
}

}  // namespace platform::posix
