#include "platform/audio/AVAudio.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/audio/ConversionFaults.h"

namespace platform {

namespace {

// The resampling quality, chosen with bench/speed/resample. From 48 and 44.1 kHz
// to 16 kHz every quality costs well under a CPU second per hour of audio,
// so cost does not decide. Against an ideal rendering of speech-band tones,
// quick and low are far off (8 and 18 dB signal to error); medium is clean
// from 48 kHz (84 dB) but not from 44.1 kHz (56 dB); high is clean from both
// (84 and 74 dB) and holds back little audio (9 to 16 ms at the end of a
// stream); very high gains at most 2 dB on a 16-bit result and can hold
// back 50 ms.
constexpr unsigned long kConverterQuality = SOXR_HQ;

std::size_t bytesPerSample(AVAudioCommonFormat format) {
    return format == AVAudioCommonFormat::PCMFormatInt16 ? sizeof(std::int16_t) : sizeof(float);
}

soxr_datatype_t soxrType(AVAudioCommonFormat format) {
    return format == AVAudioCommonFormat::PCMFormatInt16 ? SOXR_INT16_I : SOXR_FLOAT32_I;
}

bool converterRate(double rate) {
    return rate >= kMinConverterSampleRate && rate <= kMaxConverterSampleRate;  // false for NaN too
}

NSError converterError(long code, std::string description) {
    return NSError{kAVAudioConverterErrorDomain, code, std::move(description)};
}

}  // namespace

// ---- AVAudioFormat ----

std::shared_ptr<AVAudioFormat> AVAudioFormat::initWithCommonFormat(AVAudioCommonFormat format,
                                                                   double sampleRate, std::uint32_t channels,
                                                                   bool interleaved) {
    const bool knownFormat =
        format == AVAudioCommonFormat::PCMFormatInt16 || format == AVAudioCommonFormat::PCMFormatFloat32;
    if (!knownFormat || !interleaved || channels == 0 || channels > kMaxChannelCount) return nullptr;
    if (!std::isfinite(sampleRate) || sampleRate <= 0) return nullptr;
    return std::shared_ptr<AVAudioFormat>(new AVAudioFormat(format, sampleRate, channels, interleaved));
}

std::size_t AVAudioFormat::bytesPerFrame() const { return bytesPerSample(format_) * channels_; }

bool AVAudioFormat::isEqual(const AVAudioFormat& other) const {
    return format_ == other.format_ && sampleRate_ == other.sampleRate_ && channels_ == other.channels_ &&
           interleaved_ == other.interleaved_;
}

// ---- AVAudioPCMBuffer ----

struct AVAudioPCMBuffer::Impl {
    std::shared_ptr<const AVAudioFormat> format;
    AVAudioFrameCount capacity = 0;
    AVAudioFrameCount length = 0;
    void* samples = nullptr;  // calloc'd: large capacities cost nothing until written
    ~Impl() { std::free(samples); }
};

AVAudioPCMBuffer::AVAudioPCMBuffer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AVAudioPCMBuffer::~AVAudioPCMBuffer() = default;

std::shared_ptr<AVAudioPCMBuffer> AVAudioPCMBuffer::initWithPCMFormat(
    std::shared_ptr<const AVAudioFormat> format, AVAudioFrameCount frameCapacity) {
    if (!format) return nullptr;
    if (std::size_t(frameCapacity) > kMaxBufferBytes / format->bytesPerFrame()) return nullptr;
    auto impl = std::make_unique<Impl>();
    // At least one byte, so that a zero capacity still has valid memory.
    impl->samples = std::calloc(std::max<std::size_t>(frameCapacity, 1), format->bytesPerFrame());
    if (!impl->samples) return nullptr;
    impl->format = std::move(format);
    impl->capacity = frameCapacity;
    return std::shared_ptr<AVAudioPCMBuffer>(new AVAudioPCMBuffer(std::move(impl)));
}

const std::shared_ptr<const AVAudioFormat>& AVAudioPCMBuffer::format() const { return impl_->format; }
AVAudioFrameCount AVAudioPCMBuffer::frameCapacity() const { return impl_->capacity; }
AVAudioFrameCount AVAudioPCMBuffer::frameLength() const { return impl_->length; }
void AVAudioPCMBuffer::setFrameLength(AVAudioFrameCount length) {
    impl_->length = std::min(length, impl_->capacity);
}

std::int16_t* AVAudioPCMBuffer::int16ChannelData() {
    return impl_->format->commonFormat() == AVAudioCommonFormat::PCMFormatInt16
               ? static_cast<std::int16_t*>(impl_->samples)
               : nullptr;
}
const std::int16_t* AVAudioPCMBuffer::int16ChannelData() const {
    return const_cast<AVAudioPCMBuffer*>(this)->int16ChannelData();
}
float* AVAudioPCMBuffer::floatChannelData() {
    return impl_->format->commonFormat() == AVAudioCommonFormat::PCMFormatFloat32
               ? static_cast<float*>(impl_->samples)
               : nullptr;
}
const float* AVAudioPCMBuffer::floatChannelData() const {
    return const_cast<AVAudioPCMBuffer*>(this)->floatChannelData();
}
void* AVAudioPCMBuffer::data() { return impl_->samples; }
const void* AVAudioPCMBuffer::data() const { return impl_->samples; }

// ---- AVAudioConverter ----

struct AVAudioConverter::Impl {
    std::shared_ptr<const AVAudioFormat> from;
    std::shared_ptr<const AVAudioFormat> to;
    soxr_t soxr = nullptr;  // none when both rates are equal
    std::size_t outFrameBytes = 0;
    // Converted frames not yet handed out, in the output sample type.
    std::vector<unsigned char> pending;
    std::size_t pendingStart = 0;  // bytes of `pending` already handed out
    std::vector<unsigned char> scratch;
    bool ended = false;

    ~Impl() {
        if (soxr) soxr_delete(soxr);
    }

    std::size_t pendingFrames() const { return (pending.size() - pendingStart) / outFrameBytes; }

    // Moves pending frames into the output buffer after its current length.
    void drainInto(AVAudioPCMBuffer& out) {
        const AVAudioFrameCount room = out.frameCapacity() - out.frameLength();
        const std::size_t frames = std::min<std::size_t>(room, pendingFrames());
        if (frames == 0) return;
        auto* dst = static_cast<unsigned char*>(out.data()) + std::size_t(out.frameLength()) * outFrameBytes;
        std::memcpy(dst, pending.data() + pendingStart, frames * outFrameBytes);
        pendingStart += frames * outFrameBytes;
        out.setFrameLength(out.frameLength() + static_cast<AVAudioFrameCount>(frames));
        // Drop what has been handed out once it is most of the store, so a
        // backlog that never quite empties does not grow the store forever.
        if (pendingStart * 2 >= pending.size()) {
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(pendingStart));
            pendingStart = 0;
        }
    }

    // Equal rates need no resampler: the samples are copied or converted
    // one to one, exactly and with no delay.
    void convertSamples(const void* input, std::size_t frames) {
        const std::size_t samples = frames * from->channelCount();
        const std::size_t at = pending.size();
        pending.resize(at + frames * outFrameBytes);
        void* dst = pending.data() + at;
        const auto inType = from->commonFormat(), outType = to->commonFormat();
        if (inType == outType) {
            std::memcpy(dst, input, frames * outFrameBytes);
        } else if (inType == AVAudioCommonFormat::PCMFormatInt16) {
            const auto* in = static_cast<const std::int16_t*>(input);
            auto* out = static_cast<float*>(dst);
            for (std::size_t i = 0; i < samples; ++i) out[i] = float(in[i]) / 32768.0f;
        } else {
            const auto* in = static_cast<const float*>(input);
            auto* out = static_cast<std::int16_t*>(dst);
            for (std::size_t i = 0; i < samples; ++i) {
                const float scaled = std::nearbyint(in[i] * 32768.0f);  // NaN ends up as 0 below
                out[i] = scaled >= 32767.0f    ? std::int16_t(32767)
                         : scaled <= -32768.0f ? std::int16_t(-32768)
                         : scaled == scaled    ? static_cast<std::int16_t>(scaled)
                                               : std::int16_t(0);
            }
        }
    }

    // Runs `frames` input frames through the resampler (or, with no input,
    // flushes its tail) and appends everything it gives to `pending`.
    std::optional<NSError> resample(const void* input, std::size_t frames) {
        if (!soxr) {
            if (input) convertSamples(input, frames);
            return std::nullopt;
        }
        const std::size_t inFrameBytes = from->bytesPerFrame();
        const double ratio = to->sampleRate() / from->sampleRate();
        // Room for the nominal output and the resampler's backlog; the loop
        // below goes on while it keeps filling the scratch space.
        const std::size_t chunk = static_cast<std::size_t>(std::ceil(double(frames) * ratio)) + 1024;
        if (scratch.size() < chunk * outFrameBytes) scratch.resize(chunk * outFrameBytes);
        std::size_t consumed = 0;
        for (;;) {
            std::size_t idone = 0, odone = 0;
            const void* in =
                input ? static_cast<const unsigned char*>(input) + consumed * inFrameBytes : nullptr;
            const soxr_error_t err =
                soxr_process(soxr, in, input ? frames - consumed : 0, &idone, scratch.data(), chunk, &odone);
            if (err)
                return converterError(kAudioConverterUnspecifiedError,
                                      std::string("resampler failed: ") + err);
            consumed += idone;
            pending.insert(pending.end(), scratch.data(), scratch.data() + odone * outFrameBytes);
            const bool inputLeft = input && consumed < frames;
            if (!inputLeft && odone < chunk) return std::nullopt;
            if (idone == 0 && odone == 0) return std::nullopt;  // no progress: never spin
        }
    }
};

AVAudioConverter::AVAudioConverter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AVAudioConverter::~AVAudioConverter() = default;

std::shared_ptr<AVAudioConverter> AVAudioConverter::initFromFormat(std::shared_ptr<const AVAudioFormat> from,
                                                                   std::shared_ptr<const AVAudioFormat> to) {
    if (!from || !to) return nullptr;
    // Checked before libsoxr sees the rates.
    if (!converterRate(from->sampleRate()) || !converterRate(to->sampleRate())) return nullptr;
    if (from->channelCount() != to->channelCount()) return nullptr;

    auto impl = std::make_unique<Impl>();
    impl->outFrameBytes = to->bytesPerFrame();
    if (from->sampleRate() == to->sampleRate()) {
        impl->from = std::move(from);
        impl->to = std::move(to);
        return std::shared_ptr<AVAudioConverter>(new AVAudioConverter(std::move(impl)));
    }

    soxr_io_spec_t io = soxr_io_spec(soxrType(from->commonFormat()), soxrType(to->commonFormat()));
    // No dither: the same input always gives the same output, and speech
    // recognition gains nothing from it.
    io.flags |= SOXR_NO_DITHER;
    const soxr_quality_spec_t quality = soxr_quality_spec(kConverterQuality, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t err = nullptr;
    soxr_t soxr = soxr_create(from->sampleRate(), to->sampleRate(), from->channelCount(), &err, &io, &quality,
                              &runtime);
    if (!soxr || err) {
        if (soxr) soxr_delete(soxr);
        return nullptr;
    }
    impl->soxr = soxr;
    impl->from = std::move(from);
    impl->to = std::move(to);
    return std::shared_ptr<AVAudioConverter>(new AVAudioConverter(std::move(impl)));
}

const std::shared_ptr<const AVAudioFormat>& AVAudioConverter::inputFormat() const { return impl_->from; }
const std::shared_ptr<const AVAudioFormat>& AVAudioConverter::outputFormat() const { return impl_->to; }

AVAudioConverterOutputStatus AVAudioConverter::convertToBuffer(AVAudioPCMBuffer& output,
                                                               std::optional<NSError>* error,
                                                               const AVAudioConverterInputBlock& inputBlock) {
    Impl& c = *impl_;
    if (error) error->reset();
    auto fail = [&](NSError e) {
        if (error) *error = std::move(e);
        return AVAudioConverterOutputStatus::Error;
    };
    output.setFrameLength(0);
    if (!output.format() || !output.format()->isEqual(*c.to))
        return fail(converterError(kAudioConverterParamError,
                                   "output buffer's format is not the converter's output format"));

    c.drainInto(output);
    // Ask for input at least once per call, so that a caller who offers one
    // buffer per call is never refused it; then while there is room.
    bool askedOnce = false;
    while (!c.ended && (!askedOnce || output.frameLength() < output.frameCapacity())) {
        askedOnce = true;
        auto status = AVAudioConverterInputStatus::NoDataNow;
        const AVAudioFrameCount wanted = output.frameCapacity() - output.frameLength();
        const std::shared_ptr<AVAudioPCMBuffer> input = inputBlock ? inputBlock(wanted, &status) : nullptr;
        if (status == AVAudioConverterInputStatus::NoDataNow)
            return AVAudioConverterOutputStatus::InputRanDry;
        if (status == AVAudioConverterInputStatus::EndOfStream) {
            if (auto e = c.resample(nullptr, 0)) return fail(std::move(*e));
            c.ended = true;
            c.drainInto(output);
            break;
        }
        if (status != AVAudioConverterInputStatus::HaveData)
            return fail(converterError(kAudioConverterParamError, "input block gave an unknown status"));
        if (auto e = conversionFault()) return fail(std::move(*e));
        if (!input)
            return fail(
                converterError(kAudioConverterParamError, "input block said it had data but gave no buffer"));
        if (!input->format() || !input->format()->isEqual(*c.from))
            return fail(converterError(kAudioConverterParamError,
                                       "input buffer's format is not the converter's input format"));
        if (input->frameLength() > 0) {
            if (auto e = c.resample(input->data(), input->frameLength())) return fail(std::move(*e));
        }
        c.drainInto(output);
    }
    if (c.ended && output.frameLength() == 0 && c.pendingFrames() == 0)
        return AVAudioConverterOutputStatus::EndOfStream;
    return AVAudioConverterOutputStatus::HaveData;
}

}  // namespace platform
