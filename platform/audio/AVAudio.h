#pragma once
// Audio formats, PCM buffers and a streaming sample-rate converter, backed
// by libsoxr.
//
// Formats: 16-bit signed integer or 32-bit float samples, interleaved,
// 1 to kMaxChannelCount channels, any finite sample rate above 0.
// Converters: both rates within [kMinConverterSampleRate,
// kMaxConverterSampleRate] Hz, the same channel count on both sides, any mix
// of the two sample types. Outside that no converter is made: libsoxr hangs
// or crashes on NaN, infinite or zero rates and is useless for absurd ratios.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/foundation/NSError.h"

namespace platform {

using AVAudioFrameCount = std::uint32_t;

inline constexpr std::uint32_t kMaxChannelCount = 64;
// A buffer whose samples would take more than this is refused (no buffer).
inline constexpr std::size_t kMaxBufferBytes = std::size_t(1) << 30;
inline constexpr double kMinConverterSampleRate = 1000.0;
inline constexpr double kMaxConverterSampleRate = 384000.0;

// Domain of the converter's error values. Codes follow the platform's
// OSStatus values: kAudioConverterParamError (-50) for a buffer in the
// wrong format or a missing one, kAudioConverterUnspecifiedError for a
// failure inside the resampler.
inline constexpr const char* kAVAudioConverterErrorDomain = "NSOSStatusErrorDomain";
inline constexpr long kAudioConverterParamError = -50;
inline constexpr long kAudioConverterUnspecifiedError = 0x77686174;  // 'what'

enum class AVAudioCommonFormat { PCMFormatFloat32 = 1, PCMFormatInt16 = 3 };

class AVAudioFormat {
public:
    // Empty when the combination is refused (accepted ranges at the top).
    static std::shared_ptr<AVAudioFormat> initWithCommonFormat(AVAudioCommonFormat format, double sampleRate,
                                                               std::uint32_t channels, bool interleaved);
    AVAudioCommonFormat commonFormat() const { return format_; }
    double sampleRate() const { return sampleRate_; }
    std::uint32_t channelCount() const { return channels_; }
    // Bytes of one frame (all channels).
    std::size_t bytesPerFrame() const;
    bool isEqual(const AVAudioFormat& other) const;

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
    // The interleaved sample memory whatever the sample type.
    void* data();
    const void* data() const;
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
using AVAudioConverterInputBlock = std::function<std::shared_ptr<AVAudioPCMBuffer>(
    AVAudioFrameCount packets, AVAudioConverterInputStatus* status)>;

// Converts a stream of buffers; one converter serves one stream, and its
// resampling state carries over from call to call. Each call pulls input
// through the block while the output buffer has room, and at least once, so
// a caller that offers one buffer per call never has it refused. Converted
// frames that do not fit the output buffer are kept and come out first on
// the next call: no frame is lost. Only an input block that answers
// EndOfStream makes the converter flush the resampler's tail; after that
// every call answers EndOfStream. Between equal rates there is no resampler:
// samples are copied or converted one to one, with no delay. Not for use
// from two threads at once.
class AVAudioConverter {
public:
    // Empty when no conversion between the two formats is possible.
    static std::shared_ptr<AVAudioConverter> initFromFormat(std::shared_ptr<const AVAudioFormat> from,
                                                            std::shared_ptr<const AVAudioFormat> to);
    // Sets output's frame length to the frames written. On Error, *error
    // (when given) holds what went wrong and the input that caused it is
    // dropped; the converter stays usable.
    AVAudioConverterOutputStatus convertToBuffer(AVAudioPCMBuffer& output, std::optional<NSError>* error,
                                                 const AVAudioConverterInputBlock& inputBlock);
    const std::shared_ptr<const AVAudioFormat>& inputFormat() const;
    const std::shared_ptr<const AVAudioFormat>& outputFormat() const;
    ~AVAudioConverter();

private:
    struct Impl;
    explicit AVAudioConverter(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
