#pragma once
// Standard input to analyzer buffers: blocks of 16-bit little-endian mono
// PCM, each converted to the analyzer's format and queued.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <span>

#include "platform/audio/AVAudio.h"
#include "platform/foundation/NSError.h"
#include "platform/speech/AnalyzerInput.h"

// Bytes of 100 ms of 16-bit mono input at `rate`; empty when the rate gives
// no usable size (the program then treats the rate as one it cannot convert).
std::optional<std::int64_t> readSizeFor(double rate);

// One chunk of little-endian 16-bit PCM converted to outFormat; empty when
// the chunk is dropped.
std::shared_ptr<platform::AVAudioPCMBuffer> makeBuffer(
    std::span<const std::uint8_t> chunk, const std::shared_ptr<platform::AVAudioFormat>& inFormat,
    const std::shared_ptr<platform::AVAudioFormat>& outFormat, platform::AVAudioConverter& converter);

// What a reader reads by, converts with and hands its buffers to: the same
// for every block of one input.
struct Intake {
    std::int64_t readSize = 0;  // bytes per block (readSizeFor)
    std::shared_ptr<platform::AVAudioFormat> inFormat;
    std::shared_ptr<platform::AVAudioFormat> outFormat;
    std::shared_ptr<platform::AVAudioConverter> converter;
    platform::AnalyzerInputStream::Continuation queue;
};

// The body of the "stdin-reader" thread: reads `fd` in blocks of readSize
// bytes until end of input, converts each block and hands it over; at the
// end hands over what the converter still holds and finishes the queue.
// Returns the read error when the input failed before its end (the queue is
// finished all the same).
std::optional<platform::NSError> readInput(int fd, Intake intake);

// readInput that also ends, as at the end of input, once `stopFd` (when not
// -1) becomes readable, handing over what was read so far; and, with a
// maxQueued above 0, reads no further while that many buffers wait in the
// queue, so that it never runs far ahead of the analyzer.
std::optional<platform::NSError> readInputUntil(int fd, int stopFd, std::size_t maxQueued, Intake intake);

// Blocks of 100 ms of input that fit in `audio`, the most audio the
// speech engine lets wait for the analyzer; at least one. The reader keeps
// no more waiting: input faster than real time waits in its pipe, and an
// early end has no more than that left to transcribe.
std::size_t maxQueuedBlocksFor(std::chrono::milliseconds audio);

// Starts readInputUntil on fd 0, with `maxQueued` and `stopFd`, on its
// own detached thread named "stdin-reader". Nobody joins it: it ends by
// itself at the end of input (or once stopFd is readable), or with the
// process. The future is ready once the reader has finished the queue; it
// holds an NSErrorException when standard input failed before its end (not
// everything was read).
std::future<void> startReader(Intake intake, std::size_t maxQueued, int stopFd = -1);
