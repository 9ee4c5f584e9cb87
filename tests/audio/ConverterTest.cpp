#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "platform/audio/AVAudio.h"

namespace {

using namespace platform;
using Fmt = AVAudioCommonFormat;

std::shared_ptr<AVAudioFormat> format(double rate, Fmt f = Fmt::PCMFormatInt16, std::uint32_t ch = 1) {
    return AVAudioFormat::initWithCommonFormat(f, rate, ch, true);
}

std::shared_ptr<AVAudioPCMBuffer> int16Buffer(const std::shared_ptr<AVAudioFormat>& fmt,
                                              const std::vector<std::int16_t>& samples) {
    auto b = AVAudioPCMBuffer::initWithPCMFormat(fmt, static_cast<AVAudioFrameCount>(samples.size()));
    std::copy(samples.begin(), samples.end(), b->int16ChannelData());
    b->setFrameLength(b->frameCapacity());
    return b;
}

// Offers `input` once, then says there is nothing more for now.
AVAudioConverterInputBlock once(std::shared_ptr<AVAudioPCMBuffer> input) {
    return [input, given = false](AVAudioFrameCount, AVAudioConverterInputStatus* status) mutable {
        *status = given ? AVAudioConverterInputStatus::NoDataNow : AVAudioConverterInputStatus::HaveData;
        const bool first = !given;
        given = true;
        return first ? input : nullptr;
    };
}

std::vector<std::int16_t> sine(double freq, double rate, std::size_t frames, double amplitude) {
    std::vector<std::int16_t> s(frames);
    for (std::size_t i = 0; i < frames; ++i)
        s[i] = static_cast<std::int16_t>(
            std::lround(amplitude * std::sin(2 * std::numbers::pi * freq * i / rate)));
    return s;
}

// Feeds `input` to a fresh converter in chunks of `chunkFrames` and returns
// every output frame (float), output buffers sized as vocrin sizes them.
std::vector<float> convertInChunks(double inRate, const std::vector<std::int16_t>& input,
                                   std::size_t chunkFrames) {
    auto in = format(inRate), out = format(16000, Fmt::PCMFormatFloat32);
    auto conv = AVAudioConverter::initFromFormat(in, out);
    EXPECT_TRUE(conv);
    std::vector<float> result;
    for (std::size_t at = 0; at < input.size(); at += chunkFrames) {
        const std::size_t n = std::min(chunkFrames, input.size() - at);
        auto chunk = int16Buffer(in, std::vector<std::int16_t>(input.begin() + at, input.begin() + at + n));
        auto buf = AVAudioPCMBuffer::initWithPCMFormat(out, AVAudioFrameCount(n * 16000 / inRate) + 16);
        std::optional<NSError> err;
        conv->convertToBuffer(*buf, &err, once(chunk));
        EXPECT_FALSE(err);
        result.insert(result.end(), buf->floatChannelData(), buf->floatChannelData() + buf->frameLength());
    }
    return result;
}

// Power of `freq` in the signal (Goertzel), normalised to a full-scale sine.
double level(const std::vector<float>& s, std::size_t from, double freq, double rate) {
    const double w = 2 * std::numbers::pi * freq / rate;
    double re = 0, im = 0;
    const std::size_t n = s.size() - from;
    for (std::size_t i = 0; i < n; ++i) {
        re += s[from + i] * std::cos(w * i);
        im -= s[from + i] * std::sin(w * i);
    }
    return 2 * std::hypot(re, im) / n;
}

TEST(AVAudioConverter, SineKeepsFrequencyAndLevelAndChunkingChangesNothing) {
    for (double rate : {8000.0, 44100.0, 48000.0}) {
        SCOPED_TRACE(rate);
        const double freq = 1000, amplitude = 16384;  // -6 dBFS
        const auto input = sine(freq, rate, std::size_t(rate * 2), amplitude);
        const auto chunked = convertInChunks(rate, input, std::size_t(rate / 10));
        const auto whole = convertInChunks(rate, input, input.size());
        // About 2 s of output less the resampler's delay.
        EXPECT_GT(chunked.size(), 30000u);
        EXPECT_LE(chunked.size(), 32016u);
        // No clicks at chunk borders: the streamed output is the one-shot one.
        const std::size_t common = std::min(chunked.size(), whole.size());
        for (std::size_t i = 0; i < common; ++i) ASSERT_NEAR(chunked[i], whole[i], 1e-6) << "frame " << i;
        // Skip the filter's start-up; the tone keeps its level, and nothing
        // much lands at other frequencies.
        const std::size_t settled = 2000;
        EXPECT_NEAR(level(chunked, settled, freq, 16000), 0.5, 0.01);
        EXPECT_LT(level(chunked, settled, 1100, 16000), 0.01);
        EXPECT_LT(level(chunked, settled, 3000, 16000), 0.01);
    }
}

TEST(AVAudioConverter, NothingIsLostWhenTheOutputBufferIsTooSmall) {
    auto in = format(48000), out = format(16000);
    const auto input = sine(440, 48000, 48000, 10000);
    auto reference = AVAudioConverter::initFromFormat(in, out);
    auto conv = AVAudioConverter::initFromFormat(in, out);
    std::vector<std::int16_t> expected, got;
    auto big = AVAudioPCMBuffer::initWithPCMFormat(out, 100000);
    reference->convertToBuffer(*big, nullptr, once(int16Buffer(in, input)));
    expected.assign(big->int16ChannelData(), big->int16ChannelData() + big->frameLength());
    ASSERT_GT(expected.size(), 15000u);

    auto small = AVAudioPCMBuffer::initWithPCMFormat(out, 7);
    auto status = conv->convertToBuffer(*small, nullptr, once(int16Buffer(in, input)));
    EXPECT_EQ(status, AVAudioConverterOutputStatus::HaveData);
    while (small->frameLength() > 0) {
        got.insert(got.end(), small->int16ChannelData(), small->int16ChannelData() + small->frameLength());
        conv->convertToBuffer(*small, nullptr, [](AVAudioFrameCount, AVAudioConverterInputStatus* s) {
            *s = AVAudioConverterInputStatus::NoDataNow;
            return std::shared_ptr<AVAudioPCMBuffer>();
        });
    }
    EXPECT_EQ(got, expected);
}

TEST(AVAudioConverter, EndOfStreamFlushesTheTailOnce) {
    auto in = format(48000), out = format(16000);
    auto conv = AVAudioConverter::initFromFormat(in, out);
    auto buf = AVAudioPCMBuffer::initWithPCMFormat(out, 100000);
    conv->convertToBuffer(*buf, nullptr, once(int16Buffer(in, sine(440, 48000, 4800, 10000))));
    const auto streamed = buf->frameLength();
    EXPECT_LT(streamed, 1600u);  // the resampler holds back its delay
    auto endOfStream = [](AVAudioFrameCount, AVAudioConverterInputStatus* s) {
        *s = AVAudioConverterInputStatus::EndOfStream;
        return std::shared_ptr<AVAudioPCMBuffer>();
    };
    EXPECT_EQ(conv->convertToBuffer(*buf, nullptr, endOfStream), AVAudioConverterOutputStatus::HaveData);
    EXPECT_NEAR(double(streamed + buf->frameLength()), 1600.0, 2.0);
    EXPECT_EQ(conv->convertToBuffer(*buf, nullptr, endOfStream), AVAudioConverterOutputStatus::EndOfStream);
    EXPECT_EQ(buf->frameLength(), 0u);
}

TEST(AVAudioConverter, SampleTypesAtTheSameRate) {
    const std::vector<std::int16_t> samples{-32768, -16384, 0, 16384, 32767};
    auto i16 = format(16000), f32 = format(16000, Fmt::PCMFormatFloat32);
    auto toFloat = AVAudioConverter::initFromFormat(i16, f32);
    auto floats = AVAudioPCMBuffer::initWithPCMFormat(f32, 32);
    toFloat->convertToBuffer(*floats, nullptr, once(int16Buffer(i16, samples)));
    ASSERT_EQ(floats->frameLength(), samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i)
        EXPECT_FLOAT_EQ(floats->floatChannelData()[i], samples[i] / 32768.0f);

    auto toInt = AVAudioConverter::initFromFormat(f32, i16);
    auto loud = AVAudioPCMBuffer::initWithPCMFormat(f32, 3);
    const float values[] = {2.0f, -2.0f, 0.25f};  // out of range values clip
    std::copy(std::begin(values), std::end(values), loud->floatChannelData());
    loud->setFrameLength(3);
    auto ints = AVAudioPCMBuffer::initWithPCMFormat(i16, 32);
    toInt->convertToBuffer(*ints, nullptr, once(loud));
    ASSERT_EQ(ints->frameLength(), 3u);
    EXPECT_EQ(ints->int16ChannelData()[0], 32767);
    EXPECT_EQ(ints->int16ChannelData()[1], -32768);
    EXPECT_EQ(ints->int16ChannelData()[2], 8192);
}

TEST(AVAudioConverter, ErrorsAreValuesAndTheConverterGoesOn) {
    auto in = format(16000), out = format(16000);
    auto conv = AVAudioConverter::initFromFormat(in, out);
    auto buf = AVAudioPCMBuffer::initWithPCMFormat(out, 64);
    struct Case {
        const char* name;
        AVAudioConverterInputBlock block;
    } cases[] = {
        {"wrong input format", once(int16Buffer(format(8000), {1, 2, 3}))},
        {"data without a buffer", once(nullptr)},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<NSError> err;
        EXPECT_EQ(conv->convertToBuffer(*buf, &err, c.block), AVAudioConverterOutputStatus::Error);
        ASSERT_TRUE(err);
        EXPECT_EQ(err->domain, kAVAudioConverterErrorDomain);
        EXPECT_EQ(err->code, kAudioConverterParamError);
        EXPECT_FALSE(err->description().empty());
    }
    std::optional<NSError> err;
    auto wrongOut = AVAudioPCMBuffer::initWithPCMFormat(format(16000, Fmt::PCMFormatFloat32), 64);
    EXPECT_EQ(conv->convertToBuffer(*wrongOut, &err, once(int16Buffer(in, {1}))),
              AVAudioConverterOutputStatus::Error);
    EXPECT_TRUE(err);
    // Still usable.
    conv->convertToBuffer(*buf, &err, once(int16Buffer(in, {7, 8, 9})));
    EXPECT_FALSE(err);
    EXPECT_EQ(buf->frameLength(), 3u);
}

TEST(AVAudioFormat, RefusedFormatsAndConverters) {
    const double nan = std::nan(""), inf = INFINITY;
    for (double rate : {0.0, -5.0, nan, inf, -inf}) EXPECT_FALSE(format(rate)) << rate;
    EXPECT_FALSE(format(16000, Fmt::PCMFormatInt16, 0));
    EXPECT_FALSE(format(16000, Fmt::PCMFormatInt16, kMaxChannelCount + 1));
    EXPECT_FALSE(AVAudioFormat::initWithCommonFormat(Fmt::PCMFormatInt16, 16000, 1, false));
    EXPECT_FALSE(AVAudioFormat::initWithCommonFormat(static_cast<Fmt>(2), 16000, 1, true));
    EXPECT_TRUE(format(5));  // a format is only a description

    auto analyzer = format(16000);
    for (double rate : {5.0, 999.0, 384001.0, 1e12, 5e-324})
        EXPECT_FALSE(AVAudioConverter::initFromFormat(format(rate), analyzer)) << rate;
    for (double rate : {1000.0, 11025.0, 22050.5, 384000.0})
        EXPECT_TRUE(AVAudioConverter::initFromFormat(format(rate), analyzer)) << rate;
    EXPECT_FALSE(AVAudioConverter::initFromFormat(format(16000, Fmt::PCMFormatInt16, 2), analyzer));
    EXPECT_FALSE(AVAudioConverter::initFromFormat(nullptr, analyzer));
}

TEST(AVAudioPCMBuffer, CapacityLengthAndSampleAccess) {
    auto b = AVAudioPCMBuffer::initWithPCMFormat(format(16000, Fmt::PCMFormatInt16, 2), 10);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->frameCapacity(), 10u);
    EXPECT_EQ(b->frameLength(), 0u);
    EXPECT_TRUE(b->int16ChannelData());
    EXPECT_FALSE(b->floatChannelData());
    b->setFrameLength(11);
    EXPECT_EQ(b->frameLength(), 10u);
    EXPECT_FALSE(AVAudioPCMBuffer::initWithPCMFormat(nullptr, 10));
    // Absurd sizes are refused, not a crash.
    EXPECT_FALSE(AVAudioPCMBuffer::initWithPCMFormat(format(16000, Fmt::PCMFormatFloat32, kMaxChannelCount),
                                                     0xFFFFFFFFu));
}

}  // namespace
