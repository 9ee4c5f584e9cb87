#pragma once
// One whole transcription: locale, speech module, assets, hotwords, formats,
// the reader thread and the results task.
// (Shared declaration: each piece is implemented in its own source file.)
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/audio/AVAudio.h"
#include "platform/speech/AnalyzerInput.h"
#include "transcription/Args.h"
#include "transcription/Hotwords.h"

class Transcriber {
public:
    explicit Transcriber(Args args) : args(std::move(args)) {}

    // Returns after the input has ended and every result has been reported;
    // throws on a failure of the transcription; ends the process with status
    // 2 itself when the locale or the audio format cannot be set up.
    void run();

    // One chunk of little-endian 16-bit PCM converted to outFormat; empty
    // when the chunk is dropped.
    static std::shared_ptr<platform::AVAudioPCMBuffer> makeBuffer(
        std::span<const std::uint8_t> chunk, const std::shared_ptr<platform::AVAudioFormat>& inFormat,
        const std::shared_ptr<platform::AVAudioFormat>& outFormat, platform::AVAudioConverter& converter);

    // The body of the "stdin-reader" thread: reads `fd` in blocks of
    // readSize bytes until end of input, converts each block and hands it
    // over; at the end hands over what the converter still holds and
    // finishes the queue. Returns the read error when the input failed
    // before its end (the queue is finished all the same).
    static std::optional<platform::NSError> readInput(int fd, std::int64_t readSize, std::shared_ptr<platform::AVAudioFormat> inFormat,
                          std::shared_ptr<platform::AVAudioFormat> outFormat,
                          std::shared_ptr<platform::AVAudioConverter> converter,
                          platform::AnalyzerInputStream::Continuation queue);

    const Args args;
};
