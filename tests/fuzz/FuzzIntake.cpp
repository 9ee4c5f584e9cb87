// The audio intake on arbitrary bytes at arbitrary input rates: makeBuffer
// on chunks of random sizes through one converter, and the reader thread's
// loop on a pipe that is written in pieces of random sizes.
//
// Input: a mode byte, the rate, the analyzer side's sample type, a seed for
// the chunk sizes, then the PCM bytes.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "FuzzSupport.h"
#include "transcription/AudioIntake.h"

using namespace platform;

namespace {

double rateFrom(fuzz::Input& in, std::uint8_t mode) {
    if (mode & 0x80) return in.value<double>();  // any bit pattern: the refusals must hold
    const auto hz = in.value<std::uint32_t>() % 400001;
    return hz + in.byte() / 256.0;
}

// Frames that can come out of `inFrames` chunk by chunk: the resampler holds
// back its delay, never more than the nominal count (plus rounding).
bool plausible(std::uint64_t inFrames, std::uint64_t outFrames, double inRate, double outRate) {
    if (inRate == outRate) return outFrames == inFrames;  // no resampler: one to one
    return double(outFrames) <= std::ceil(double(inFrames) * outRate / inRate) + 2;
}

// Frames that come out of a whole stream, the converter's tail handed over
// at its end: the nominal count, give or take rounding.
bool whole(std::uint64_t inFrames, std::uint64_t outFrames, double inRate, double outRate) {
    if (inRate == outRate) return outFrames == inFrames;
    return std::fabs(double(outFrames) - double(inFrames) * outRate / inRate) <= 2;
}

std::uint64_t checkBuffer(const std::shared_ptr<AVAudioPCMBuffer>& b, const AVAudioFormat& out) {
    FUZZ_CHECK(b->format()->isEqual(out));
    FUZZ_CHECK(b->frameLength() <= b->frameCapacity());
    // Touch every sample: ASan sees any frame that lies outside the memory.
    const std::size_t bytes = std::size_t(b->frameLength()) * out.bytesPerFrame();
    const auto* p = static_cast<const volatile std::uint8_t*>(b->data());
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < bytes; ++i) sum ^= p[i];
    (void)sum;
    return b->frameLength();
}

// makeBuffer on chunks whose sizes come from the seed.
void chunks(const fuzz::Input& pcm, std::mt19937& random, const std::shared_ptr<AVAudioFormat>& inFmt,
            const std::shared_ptr<AVAudioFormat>& outFmt, AVAudioConverter& converter) {
    std::uint64_t inFrames = 0, outFrames = 0;
    for (std::size_t at = 0; at < pcm.size();) {
        const std::size_t n = std::min<std::size_t>(pcm.size() - at, random() % 4097);
        auto buffer = makeBuffer(std::span(pcm.data() + at, n), inFmt, outFmt, converter);
        inFrames += n / 2;
        at += n;
        if (n < 2) {
            FUZZ_CHECK(!buffer);  // nothing to convert
            continue;
        }
        FUZZ_CHECK(buffer);
        outFrames += checkBuffer(buffer, *outFmt);
    }
    FUZZ_CHECK(plausible(inFrames, outFrames, inFmt->sampleRate(), outFmt->sampleRate()));
}

// The reader's loop on a pipe, fed by a writer in pieces of random sizes.
void reader(const fuzz::Input& pcm, std::mt19937& random, std::int64_t readSize,
            const std::shared_ptr<AVAudioFormat>& inFmt, const std::shared_ptr<AVAudioFormat>& outFmt,
            const std::shared_ptr<AVAudioConverter>& converter) {
    int p[2];
    FUZZ_CHECK(pipe(p) == 0);
    std::vector<std::uint32_t> pieces;
    for (std::size_t left = pcm.size(); left > 0;) {
        const std::size_t n = std::min<std::size_t>(left, random() % 3000 + 1);
        pieces.push_back(static_cast<std::uint32_t>(n));
        left -= n;
    }
    std::thread writer([&] {
        std::size_t at = 0;
        for (auto n : pieces) {
            FUZZ_CHECK(write(p[1], pcm.data() + at, n) == ssize_t(n));
            at += n;
        }
        close(p[1]);
    });
    AnalyzerInputStream queue;
    FUZZ_CHECK(!readInput(p[0], {readSize, inFmt, outFmt, converter, queue.continuation()}));
    writer.join();
    close(p[0]);

    std::uint64_t outFrames = 0;
    while (auto item = queue.next()) outFrames += checkBuffer(item->buffer, *outFmt);
    // The reader finished the queue: nothing more can be handed over.
    FUZZ_CHECK(!queue.continuation().yield(AnalyzerInput{}));
    // Whole blocks, then the rest; each block loses an odd last byte.
    std::uint64_t inFrames = 0;
    if (readSize > 0) {
        const std::size_t block = static_cast<std::size_t>(readSize);
        inFrames = (pcm.size() / block) * (block / 2) + (pcm.size() % block) / 2;
    }
    FUZZ_CHECK(whole(inFrames, outFrames, inFmt->sampleRate(), outFmt->sampleRate()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::uint8_t mode = in.byte();
    const double rate = rateFrom(in, mode);
    const std::uint8_t target = in.byte();
    std::mt19937 random(in.value<std::uint32_t>());
    if (in.size() > 1 << 16) return 0;  // keeps each run short; sizes beyond add nothing

    auto inFmt = AVAudioFormat::initWithCommonFormat(AVAudioCommonFormat::PCMFormatInt16, rate, 1, true);
    if (!inFmt) {
        FUZZ_CHECK(!(rate > 0 && std::isfinite(rate)));
        return 0;
    }
    // The analyzer's format, or a float one, or a rate of its own.
    const double outRate = (target & 2) ? 8000.0 + 1000.0 * (target >> 4) : 16000.0;
    const auto sampleType =
        (target & 1) ? AVAudioCommonFormat::PCMFormatFloat32 : AVAudioCommonFormat::PCMFormatInt16;
    auto outFmt = AVAudioFormat::initWithCommonFormat(sampleType, outRate, 1, true);
    auto converter = AVAudioConverter::initFromFormat(inFmt, outFmt);
    if (!converter) {
        FUZZ_CHECK(!(rate >= kMinConverterSampleRate && rate <= kMaxConverterSampleRate));
        return 0;
    }

    if (mode & 1) {
        // The program's read size for the rate, or an odd or tiny one.
        std::int64_t readSize = 2 * static_cast<std::int64_t>(std::trunc(rate / 10.0));
        if (mode & 2) readSize = (mode >> 2) & 0x1F;
        reader(in, random, readSize, inFmt, outFmt, converter);
    } else {
        chunks(in, random, inFmt, outFmt, *converter);
    }
    return 0;
}
