// Resampling cost and fidelity: 48 kHz and 44.1 kHz input converted to
// 16 kHz mono int16 in 100 ms chunks, as vocrin's reader does.
//
// For each libsoxr quality: CPU seconds per hour of input (one core), the
// speed as a multiple of real time, and the error against an ideal 16 kHz
// rendering of the same test signal (tones across the speech band plus one
// above 8 kHz that must be filtered out). The last rows go through the
// audio layer itself (makeBuffer and AVAudioConverter), at its chosen
// quality.
#include <soxr.h>
#include <time.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <vector>

#include "platform/audio/AVAudio.h"
#include "transcription/AudioIntake.h"

namespace {

constexpr double kOutRate = 16000;
constexpr double kSeconds = 600;
// In band (kept) and one tone above the output's Nyquist frequency (removed).
constexpr double kTones[] = {200, 700, 1500, 3100, 5200, 6500};
constexpr double kAboveNyquist = 9500;

double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double signal(double t, bool withAlias) {
    double v = 0;
    for (double f : kTones) v += std::sin(2 * std::numbers::pi * f * t);
    if (withAlias) v += std::sin(2 * std::numbers::pi * kAboveNyquist * t);
    return v * 3000;
}

std::vector<std::int16_t> render(double rate, bool withAlias) {
    std::vector<std::int16_t> s(static_cast<std::size_t>(rate * kSeconds));
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = std::int16_t(std::lround(signal(i / rate, withAlias)));
    return s;
}

// Error of `got` against the ideal rendering, in dB below the signal,
// ignoring the first and last second (filter start-up, unflushed tail).
double errorDb(const std::vector<std::int16_t>& got, const std::vector<std::int16_t>& ideal) {
    double sig = 0, err = 0;
    const std::size_t from = std::size_t(kOutRate),
                      to = std::min(got.size(), ideal.size()) - std::size_t(kOutRate);
    for (std::size_t i = from; i < to; ++i) {
        sig += double(ideal[i]) * ideal[i];
        err += (double(got[i]) - ideal[i]) * (double(got[i]) - ideal[i]);
    }
    return 10 * std::log10(sig / std::max(err, 1e-9));
}

struct Figures {
    double cpuPerHour;
    double errorDb;
    double heldBackMs;  // output still inside the converter when the input ends
};

double heldBackMs(std::size_t outFrames) {
    return (kSeconds * kOutRate - double(outFrames)) * 1000 / kOutRate;
}

Figures viaSoxr(unsigned long recipe, double inRate, const std::vector<std::int16_t>& in,
                const std::vector<std::int16_t>& ideal) {
    soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
    io.flags |= SOXR_NO_DITHER;
    const soxr_quality_spec_t q = soxr_quality_spec(recipe, 0);
    const soxr_runtime_spec_t rt = soxr_runtime_spec(1);
    std::vector<std::int16_t> out;
    out.reserve(ideal.size() + 100);
    std::vector<std::int16_t> scratch(8192);
    const std::size_t chunk = std::size_t(inRate / 10);
    const double start = threadCpuSeconds();
    soxr_t s = soxr_create(inRate, kOutRate, 1, nullptr, &io, &q, &rt);
    for (std::size_t at = 0; at < in.size(); at += chunk) {
        const std::size_t n = std::min(chunk, in.size() - at);
        std::size_t used = 0;
        for (;;) {
            std::size_t idone = 0, odone = 0;
            soxr_process(s, in.data() + at + used, n - used, &idone, scratch.data(), scratch.size(), &odone);
            used += idone;
            out.insert(out.end(), scratch.begin(), scratch.begin() + long(odone));
            if (used == n && odone < scratch.size()) break;
        }
    }
    soxr_delete(s);
    const double cpu = threadCpuSeconds() - start;
    return {cpu * 3600 / kSeconds, errorDb(out, ideal), heldBackMs(out.size())};
}

Figures viaLayer(double inRate, const std::vector<std::int16_t>& in, const std::vector<std::int16_t>& ideal) {
    using namespace platform;
    auto inFormat = AVAudioFormat::initWithCommonFormat(AVAudioCommonFormat::PCMFormatInt16, inRate, 1, true);
    auto outFormat =
        AVAudioFormat::initWithCommonFormat(AVAudioCommonFormat::PCMFormatInt16, kOutRate, 1, true);
    const std::size_t chunkBytes = 2 * std::size_t(inRate / 10);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(in.data());  // little-endian host
    const std::size_t total = in.size() * 2;
    std::vector<std::int16_t> out;
    out.reserve(ideal.size() + 100);
    const double start = threadCpuSeconds();
    auto conv = AVAudioConverter::initFromFormat(inFormat, outFormat);
    for (std::size_t at = 0; at < total; at += chunkBytes) {
        const std::size_t n = std::min(chunkBytes, total - at);
        auto buf = makeBuffer(std::span(bytes + at, n), inFormat, outFormat, *conv);
        if (buf) out.insert(out.end(), buf->int16ChannelData(), buf->int16ChannelData() + buf->frameLength());
    }
    const double cpu = threadCpuSeconds() - start;
    return {cpu * 3600 / kSeconds, errorDb(out, ideal), heldBackMs(out.size())};
}

void row(const char* name, double inRate, Figures f) {
    std::printf("%-16s %8.0f Hz %12.2f s %11.0fx %9.1f dB %9.1f ms\n", name, inRate, f.cpuPerHour,
                3600 / f.cpuPerHour, f.errorDb, f.heldBackMs);
}

}  // namespace

int main() {
    const auto ideal = render(kOutRate, false);
    struct Candidate {
        const char* name;
        unsigned long recipe;
    } candidates[] = {
        {"quick", SOXR_QQ}, {"low", SOXR_LQ}, {"medium", SOXR_MQ}, {"high", SOXR_HQ}, {"very high", SOXR_VHQ},
    };
    std::printf("%-16s %11s %14s %12s %12s %12s\n", "quality", "input", "CPU per hour", "real time", "error",
                "held back");
    for (double inRate : {48000.0, 44100.0}) {
        const auto in = render(inRate, true);
        for (const auto& c : candidates) row(c.name, inRate, viaSoxr(c.recipe, inRate, in, ideal));
        row("layer (chosen)", inRate, viaLayer(inRate, in, ideal));
    }
    return 0;
}
