#pragma once
// One whole transcription: locale, speech module, assets, hotwords, formats,
// the reader thread and the results task.
// (Shared declaration: each piece is implemented in its own source file.)
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/audio/AVAudio.h"
#include "platform/speech/AnalyzerInput.h"
#include "transcription/Args.h"

class Transcriber {
public:
    explicit Transcriber(Args args) : args(std::move(args)) {}

    // Returns after the input has ended and every result has been reported;
    // throws on a failure of the transcription; ends the process with status
    // 2 itself when the locale or the audio format cannot be set up.
    void run();

    // The hotword list in a file; throws platform::NSErrorException when the
    // file cannot be read as UTF-8 text.
    static std::vector<std::string> readNames(const std::string& path);

    // One chunk of little-endian 16-bit PCM converted to outFormat; empty
    // when the chunk is dropped.
    static std::shared_ptr<platform::AVAudioPCMBuffer> makeBuffer(
        std::span<const std::uint8_t> chunk, const std::shared_ptr<platform::AVAudioFormat>& inFormat,
        const std::shared_ptr<platform::AVAudioFormat>& outFormat, platform::AVAudioConverter& converter);

    // The body of the "stdin-reader" thread: reads `fd` in blocks of
    // readSize bytes until end of input, converts each block and hands it
    // over; finishes the queue at the end.
    static void readInput(int fd, std::int64_t readSize, std::shared_ptr<platform::AVAudioFormat> inFormat,
                          std::shared_ptr<platform::AVAudioFormat> outFormat,
                          std::shared_ptr<platform::AVAudioConverter> converter,
                          platform::AnalyzerInputStream::Continuation queue);

    const Args args;
};
