#pragma once
// Standard input to analyzer buffers: blocks of 16-bit little-endian mono
// PCM, each converted to the analyzer's format and queued.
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
std::shared_ptr<platform::AVAudioPCMBuffer> makeBuffer(std::span<const std::uint8_t> chunk,
                                                       const std::shared_ptr<platform::AVAudioFormat>& inFormat,
                                                       const std::shared_ptr<platform::AVAudioFormat>& outFormat,
                                                       platform::AVAudioConverter& converter);

// The body of the "stdin-reader" thread: reads `fd` in blocks of readSize
// bytes until end of input, converts each block and hands it over; at the
// end hands over what the converter still holds and finishes the queue.
// Returns the read error when the input failed before its end (the queue is
// finished all the same).
std::optional<platform::NSError> readInput(int fd, std::int64_t readSize,
                                           std::shared_ptr<platform::AVAudioFormat> inFormat,
                                           std::shared_ptr<platform::AVAudioFormat> outFormat,
                                           std::shared_ptr<platform::AVAudioConverter> converter,
                                           platform::AnalyzerInputStream::Continuation queue);

// Starts readInput on fd 0 on its own detached thread named "stdin-reader".
// Nobody joins it: it ends by itself at the end of input, or with the
// process. The future is ready once the reader has finished the queue; it
// holds an NSErrorException when standard input failed before its end (not
// everything was read).
std::future<void> startReader(std::int64_t readSize, std::shared_ptr<platform::AVAudioFormat> inFormat,
                              std::shared_ptr<platform::AVAudioFormat> outFormat,
                              std::shared_ptr<platform::AVAudioConverter> converter,
                              platform::AnalyzerInputStream::Continuation queue);
