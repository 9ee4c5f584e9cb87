#pragma once
// Audio formats, PCM buffers and a streaming sample-rate converter.
// (Interface agreed between the audio layer and its users; the audio work
// fills in the implementation and may add to it, not rename.)
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/foundation/NSError.h"

namespace platform {

using AVAudioFrameCount = std::uint32_t;

enum class AVAudioCommonFormat { PCMFormatFloat32 = 1, PCMFormatInt16 = 3 };

class AVAudioFormat {
public:
    // Empty when the combination is refused (see the implementation's notes
    // for the accepted range).
    static std::shared_ptr<AVAudioFormat> initWithCommonFormat(AVAudioCommonFormat format, double sampleRate,
                                                               std::uint32_t channels, bool interleaved);
    AVAudioCommonFormat commonFormat() const { return format_; }
    double sampleRate() const { return sampleRate_; }
    std::uint32_t channelCount() const { return channels_; }
    bool isInterleaved() const { return interleaved_; }

private:
    AVAudioFormat(AVAudioCommonFormat f, double r, std::uint32_t c, bool i)
        : format_(f), sampleRate_(r), channels_(c), interleaved_(i) {}
    AVAudioCommonFormat format_;
    double sampleRate_;
    std::uint32_t channels_;
    bool interleaved_;
};

class AVAudioPCMBuffer {
public:
    // Empty when the buffer cannot be made.
    static std::shared_ptr<AVAudioPCMBuffer> initWithPCMFormat(std::shared_ptr<const AVAudioFormat> format,
                                                               AVAudioFrameCount frameCapacity);
    const std::shared_ptr<const AVAudioFormat>& format() const;
    AVAudioFrameCount frameCapacity() const;
    AVAudioFrameCount frameLength() const;
    void setFrameLength(AVAudioFrameCount length);
    // Interleaved sample memory with room for frameCapacity frames; null when
    // the buffer's sample format is the other one.
    std::int16_t* int16ChannelData();
    const std::int16_t* int16ChannelData() const;
    float* floatChannelData();
    const float* floatChannelData() const;
    ~AVAudioPCMBuffer();

private:
    struct Impl;
    explicit AVAudioPCMBuffer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

enum class AVAudioConverterInputStatus { HaveData = 0, NoDataNow = 1, EndOfStream = 2 };
enum class AVAudioConverterOutputStatus { HaveData = 0, InputRanDry = 1, EndOfStream = 2, Error = 3 };

// Called by the converter when it wants input; sets *status and returns a
// buffer (only with HaveData).
using AVAudioConverterInputBlock =
    std::function<std::shared_ptr<AVAudioPCMBuffer>(AVAudioFrameCount packets, AVAudioConverterInputStatus* status)>;

class AVAudioConverter {
public:
    // Empty when no conversion between the two formats is possible.
    static std::shared_ptr<AVAudioConverter> initFromFormat(std::shared_ptr<const AVAudioFormat> from,
                                                            std::shared_ptr<const AVAudioFormat> to);
    AVAudioConverterOutputStatus convertToBuffer(AVAudioPCMBuffer& output, std::optional<NSError>* error,
                                                 const AVAudioConverterInputBlock& inputBlock);
    ~AVAudioConverter();

private:
    struct Impl;
    explicit AVAudioConverter(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
