#pragma once
// Inside the layer only: what the three contexts of the quit path share, on
// any thread. The signal handler writes one record per quit signal; the main
// loop and the watchdog each read them from a pipe of their own and make
// quit events of them.
#include <signal.h>

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/appevents/AppleEvents.h"
#include "platform/appevents/SenderCapture.h"
#include "platform/foundation/PosixIO.h"

namespace platform::detail {

inline constexpr std::array<int, 3> kQuitSignals{SIGTERM, SIGINT, SIGHUP};

// How long a quit that will not be held back may wait for the main thread
// before the watchdog ends the process: within a second of the signal.
inline constexpr std::int64_t kPassOnGraceMs = 800;

// A header, then the sender's executable name and cgroup line. One write(2)
// per record and pipe, within PIPE_BUF, so records never interleave.
struct WireHeader {
    siginfo_t info;
    std::uint64_t sequence;   // numbers the records, from 1
    std::uint64_t arrivedUs;  // monotonicMicroseconds() at delivery
    std::uint16_t exeLength;
    std::uint16_t cgroupLength;
    std::uint8_t alive;
};
inline constexpr std::size_t kBodyMax = kCapturedExeMax + kCapturedCgroupMax;
inline constexpr std::size_t kWireMax = sizeof(WireHeader) + kBodyMax;
static_assert(kWireMax <= PIPE_BUF, "a record must reach the pipe in one piece");

// Only a process that sent the signal has an id; the kernel (a terminal's
// Ctrl-C or hang-up) has none.
bool sentByProcess(const siginfo_t& info);

bool sameHandler(const struct sigaction& a, const struct sigaction& b);
bool ignores(const struct sigaction& action);

// Sends the signal to the calling thread with its original siginfo, so a
// chained handler still sees the real sender.
void raiseHere(siginfo_t info, int signo);

// The quit event a signal stands for. askLoginManager false: a service
// manager's quit gets kAEQuitBySystem without asking, which is all the
// watchdog needs (it is not a user quit); true only on the main thread.
AppleEvent quitEventFromSignal(const siginfo_t& info, const SenderSnapshot* sender, bool askLoginManager);

// Calls `use` with the record's quit event, while lookups of its sender on
// this thread answer from what was read at delivery.
template <typename Use>
void withQuitEvent(const WireHeader& header, const unsigned char* body, bool askLoginManager, Use use) {
    if (!sentByProcess(header.info)) {
        use(quitEventFromSignal(header.info, nullptr, askLoginManager));
        return;
    }
    SenderCapture capture;
    capture.alive = header.alive != 0;
    capture.exeLength = header.exeLength;
    capture.cgroupLength = header.cgroupLength;
    std::memcpy(capture.exe, body, header.exeLength);
    std::memcpy(capture.cgroup, body + header.exeLength, header.cgroupLength);
    const SenderSnapshot sender = snapshotOf(header.info.si_pid, capture);
    DeliveredSender delivered(sender);
    use(quitEventFromSignal(header.info, &sender, askLoginManager));
}

// Reassembles records from a pipe; one per reading thread. The buffer is
// never freed: the watchdog reads until the process ends.
class RecordReader {
public:
    explicit RecordReader(int fd) : fd_(fd), buffer_(new unsigned char[kBufferSize]) {}

    // Reads what the pipe holds now and calls onRecord(header, body) for
    // each whole record, in order. A record is copied out before its call: a
    // handler may run the loop's callbacks again.
    template <typename OnRecord>
    void drain(OnRecord onRecord) {
        for (;;) {
            const ssize_t n = posix::readSome(fd_, buffer_ + used_, kBufferSize - used_);
            if (n <= 0) return;  // drained (EAGAIN)
            used_ += std::size_t(n);
            while (used_ >= sizeof(WireHeader)) {
                WireHeader header;
                std::memcpy(&header, buffer_, sizeof header);
                if (header.exeLength > kCapturedExeMax || header.cgroupLength > kCapturedCgroupMax) {
                    used_ = 0;  // cannot happen: the layer wrote it
                    return;
                }
                const std::size_t size = sizeof header + header.exeLength + header.cgroupLength;
                if (used_ < size) break;
                unsigned char body[kBodyMax];
                std::memcpy(body, buffer_ + sizeof header, size - sizeof header);
                std::memmove(buffer_, buffer_ + size, used_ - size);
                used_ -= size;
                onRecord(header, body);
            }
        }
    }

private:
    static constexpr std::size_t kBufferSize = 64 * 1024;
    int fd_;
    unsigned char* buffer_;
    std::size_t used_ = 0;
};

}  // namespace platform::detail
