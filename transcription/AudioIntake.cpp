#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "platform/foundation/Detached.h"
#include "platform/foundation/PosixIO.h"
#include "transcription/AudioIntake.h"
#include "transcription/Events.h"

using namespace platform;

namespace {

// Reads until `size` bytes are in or the input ends; retries on signals.
// A host may hand us a non-blocking pipe: "not now" waits for more input
// instead of ending it. A `stopFd` (not -1) that becomes readable ends the
// reading as the end of input would, with *stopped set; it wins over input
// that is waiting. Returns the byte count, or -1 with errno set on a read
// error.
ssize_t readFull(int fd, int stopFd, std::uint8_t* buf, std::size_t size, bool* stopped) {
    std::size_t got = 0;
    while (got < size) {
        if (stopFd >= 0) {
            // POLLHUP and POLLERR wake us too; the next read tells which.
            pollfd pfds[2] = {{stopFd, POLLIN, 0}, {fd, POLLIN, 0}};
            if (::poll(pfds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return -1;
            }
            if (pfds[0].revents != 0) {
                *stopped = true;
                break;
            }
        }
        const ssize_t n = posix::readSome(fd, buf + got, size - got);
        if (n == 0) break;
        if (n < 0) {
            if (!posix::wouldBlock(errno)) return -1;
            if (stopFd >= 0) continue;  // the poll above waits
            if (!posix::waitUntilReady(fd, POLLIN)) return -1;
            continue;
        }
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

NSError readError(const std::string& reason) {
    return NSError{kPOSIXErrorDomain, 0, diagnostic::readFailed(reason)};
}

// At the end of input the converter still holds the last few milliseconds
// (the resampler's delay, and frames that did not fit the last buffer):
// hand them to the queue too, so a word that ends with the input is whole.
void flushConverter(const std::shared_ptr<AVAudioFormat>& outFormat, AVAudioConverter& converter,
                    const AnalyzerInputStream::Continuation& queue) {
    const auto capacity =
        static_cast<AVAudioFrameCount>(std::clamp(outFormat->sampleRate() / 10, 16.0, 65536.0));
    for (;;) {
        auto output = AVAudioPCMBuffer::initWithPCMFormat(outFormat, capacity);
        if (!output) return;
        std::optional<NSError> error;
        converter.convertToBuffer(*output, &error,
                                  [](AVAudioFrameCount, AVAudioConverterInputStatus* status) {
                                      *status = AVAudioConverterInputStatus::EndOfStream;
                                      return std::shared_ptr<AVAudioPCMBuffer>();
                                  });
        if (error) {
            logErr(diagnostic::convertFailed(error->description()));
            return;
        }
        if (output->frameLength() == 0) return;
        queue.yield(AnalyzerInput{std::move(output)});
    }
}

}  // namespace

std::optional<std::int64_t> readSizeFor(double rate) {
    const double frames = std::trunc(rate / 10.0);
    // One read must fit in memory comfortably; 2^30 bytes is far above any real rate.
    if (!std::isfinite(frames) || frames < 0 || frames > double(1 << 29)) return std::nullopt;
    return static_cast<std::int64_t>(frames) * 2;
}

std::shared_ptr<AVAudioPCMBuffer> makeBuffer(std::span<const std::uint8_t> chunk,
                                             const std::shared_ptr<AVAudioFormat>& inFormat,
                                             const std::shared_ptr<AVAudioFormat>& outFormat,
                                             AVAudioConverter& converter) {
    const std::size_t frames64 = chunk.size() / 2;
    if (frames64 == 0 || frames64 > std::numeric_limits<AVAudioFrameCount>::max()) return nullptr;
    const auto frames = static_cast<AVAudioFrameCount>(frames64);

    auto input = AVAudioPCMBuffer::initWithPCMFormat(inFormat, frames);
    if (!input || !input->int16ChannelData()) return nullptr;
    input->setFrameLength(frames);
    // Little-endian on the wire whatever the host's byte order; an odd last
    // byte is left out.
    std::int16_t* samples = input->int16ChannelData();
    for (AVAudioFrameCount i = 0; i < frames; ++i) {
        const auto lo = static_cast<std::uint16_t>(chunk[2 * i]);
        const auto hi = static_cast<std::uint16_t>(chunk[2 * i + 1]);
        samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
    }

    // Multiply first, then divide, in double; 16 frames of slack.
    const double nominal = std::trunc(double(frames) * outFormat->sampleRate() / inFormat->sampleRate());
    constexpr double kSlack = 16;
    if (!(nominal >= 0) || nominal + kSlack > double(std::numeric_limits<AVAudioFrameCount>::max()))
        return nullptr;
    auto output =
        AVAudioPCMBuffer::initWithPCMFormat(outFormat, static_cast<AVAudioFrameCount>(nominal + kSlack));
    if (!output) return nullptr;

    bool supplied = false;
    std::optional<NSError> error;
    converter.convertToBuffer(*output, &error, [&](AVAudioFrameCount, AVAudioConverterInputStatus* status) {
        if (supplied) {
            *status = AVAudioConverterInputStatus::NoDataNow;
            return std::shared_ptr<AVAudioPCMBuffer>();
        }
        supplied = true;
        *status = AVAudioConverterInputStatus::HaveData;
        return input;
    });
    if (error) {
        logErr(diagnostic::convertFailed(error->description()));
        return nullptr;
    }
    return output;
}

std::optional<NSError> readInput(int fd, Intake intake) {
    return readInputUntil(fd, -1, 0, std::move(intake));
}

std::optional<NSError> readInputUntil(int fd, int stopFd, std::size_t maxQueued, Intake intake) {
    auto& [readSize, inFormat, outFormat, converter, queue] = intake;
    std::vector<std::uint8_t> block;
    if (readSize > 0) {
        try {
            block.resize(static_cast<std::size_t>(readSize));
        } catch (const std::bad_alloc&) {
            queue.finish();
            return readError("no memory for blocks of " + std::to_string(readSize) + " bytes");
        }
    }
    std::optional<NSError> failure;
    // A read size of 0 reads nothing, which is the end of input.
    for (bool stopped = false; !stopped;) {
        if (maxQueued > 0) queue.waitForRoom(maxQueued);
        const ssize_t got = block.empty() ? 0 : readFull(fd, stopFd, block.data(), block.size(), &stopped);
        if (got < 0) {
            // The input is gone for good: what was read so far is still
            // analysed, and the caller learns that it was not all.
            const int err = errno;
            failure = readError(std::strerror(err));
            failure->code = err;
            break;
        }
        if (got == 0) break;
        auto buffer = makeBuffer(std::span(block.data(), static_cast<std::size_t>(got)), inFormat, outFormat,
                                 *converter);
        if (buffer) queue.yield(AnalyzerInput{std::move(buffer)});
    }
    flushConverter(outFormat, *converter, queue);
    queue.finish();
    return failure;
}

std::size_t maxQueuedBlocksFor(std::chrono::milliseconds audio) {
    constexpr std::chrono::milliseconds kBlock{100};  // what readSizeFor reads
    return std::max<std::size_t>(
        1, static_cast<std::size_t>((audio.count() + kBlock.count() - 1) / kBlock.count()));
}

std::future<void> startReader(Intake intake, std::size_t maxQueued, int stopFd) {
    return platform::runDetached([intake = std::move(intake), maxQueued, stopFd] {
        pthread_setname_np(pthread_self(), "stdin-reader");
        if (auto failure = readInputUntil(STDIN_FILENO, stopFd, maxQueued, intake))
            throw NSErrorException(std::move(*failure));
    });
}
