#include "platform/speech/whisper/LogMel.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "platform/speech/whisper/Error.h"

namespace platform::whisper {

namespace {

constexpr int kBinsFft = kFft / 2 + 1;

// Slaney's mel scale: linear to 1 kHz, logarithmic above.
double hzToMel(double hz) {
    constexpr double minLogHz = 1000.0, minLogMel = 15.0;
    const double logStep = 27.0 / std::log(6.4);
    return hz < minLogHz ? 3.0 * hz / 200.0 : minLogMel + std::log(hz / minLogHz) * logStep;
}

double melToHz(double mel) {
    constexpr double minLogHz = 1000.0, minLogMel = 15.0;
    const double logStep = std::log(6.4) / 27.0;
    return mel < minLogMel ? 200.0 * mel / 3.0 : minLogHz * std::exp(logStep * (mel - minLogMel));
}

}  // namespace

LogMel::LogMel(int bins) : bins_(bins) {
    if (bins < 1 || bins > 512) throw Error("unsupported number of mel bins: " + std::to_string(bins));
    const double pi = std::numbers::pi;
    window_.resize(kFft);
    for (int n = 0; n < kFft; ++n) window_[n] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * pi * n / kFft));
    basis_.resize(static_cast<std::size_t>(kFft) * 2 * kBinsFft);
    for (int n = 0; n < kFft; ++n)
        for (int k = 0; k < kBinsFft; ++k) {
            // n * k mod kFft keeps the angle small, so the table is exact to float precision.
            double angle = 2.0 * pi * ((n * k) % kFft) / kFft;
            basis_[static_cast<std::size_t>(n) * 2 * kBinsFft + k] = static_cast<float>(std::cos(angle));
            basis_[static_cast<std::size_t>(n) * 2 * kBinsFft + kBinsFft + k] =
                static_cast<float>(-std::sin(angle));
        }
    // Triangles between bins + 2 points evenly spaced in mel from 0 to the
    // Nyquist frequency, each scaled to unit area (Slaney's normalisation).
    const double top = kSampleRate / 2.0;
    std::vector<double> edges(bins + 2);
    for (int i = 0; i < bins + 2; ++i)
        edges[i] = melToHz(hzToMel(0.0) + (hzToMel(top) - hzToMel(0.0)) * i / (bins + 1));
    filters_.assign(static_cast<std::size_t>(bins) * kBinsFft, 0.0f);
    for (int m = 0; m < bins; ++m) {
        double norm = 2.0 / (edges[m + 2] - edges[m]);
        for (int k = 0; k < kBinsFft; ++k) {
            double hz = top * k / (kBinsFft - 1);
            double rise = (hz - edges[m]) / (edges[m + 1] - edges[m]);
            double fall = (edges[m + 2] - hz) / (edges[m + 2] - edges[m + 1]);
            filters_[static_cast<std::size_t>(m) * kBinsFft + k] =
                static_cast<float>(std::max(0.0, std::min(rise, fall)) * norm);
        }
    }
}

int LogMel::framesFor(std::size_t samples, double paddingSeconds) {
    double total = static_cast<double>(samples) + std::max(0.0, paddingSeconds) * kSampleRate;
    auto frames = static_cast<long long>(std::ceil(total / kHop));
    frames += frames % 2;
    return static_cast<int>(std::clamp<long long>(frames, 2, kWindowFrames));
}

Features LogMel::compute(std::span<const float> samples, int frames) const {
    if (frames == 0) frames = framesFor(samples.size());
    if (frames < 1 || frames > kWindowFrames)
        throw Error("feature frames must be 1 to " + std::to_string(kWindowFrames));
    const std::size_t n = std::min(samples.size(), kWindowSamples);
    // Every frame that sees audio takes part in the floor, whatever is returned.
    int touching = static_cast<int>(std::min<std::size_t>((n + kFft / 2 + kHop - 1) / kHop, kWindowFrames));
    const int count = std::max(frames, touching);

    // The window padded to 30 s with zeros, reflected at both ends by half an STFT window.
    auto sample = [&](long long i) -> float {
        const long long len = static_cast<long long>(kWindowSamples);
        if (i < 0) i = -i;
        if (i >= len) i = 2 * len - 2 - i;
        return static_cast<std::size_t>(i) < n ? samples[static_cast<std::size_t>(i)] : 0.0f;
    };
    std::vector<float> framed(static_cast<std::size_t>(count) * kFft);
    for (int t = 0; t < count; ++t) {
        long long start = static_cast<long long>(t) * kHop - kFft / 2;
        float* row = framed.data() + static_cast<std::size_t>(t) * kFft;
        for (int k = 0; k < kFft; ++k) row[k] = sample(start + k) * window_[k];
    }
    std::vector<float> spectrum(static_cast<std::size_t>(count) * 2 * kBinsFft);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, count, 2 * kBinsFft, kFft, 1.0f, framed.data(),
                kFft, basis_.data(), 2 * kBinsFft, 0.0f, spectrum.data(), 2 * kBinsFft);
    std::vector<float> power(static_cast<std::size_t>(count) * kBinsFft);
    for (int t = 0; t < count; ++t) {
        const float* s = spectrum.data() + static_cast<std::size_t>(t) * 2 * kBinsFft;
        for (int k = 0; k < kBinsFft; ++k)
            power[static_cast<std::size_t>(t) * kBinsFft + k] =
                s[k] * s[k] + s[kBinsFft + k] * s[kBinsFft + k];
    }
    std::vector<float> mel(static_cast<std::size_t>(count) * bins_);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, count, bins_, kBinsFft, 1.0f, power.data(), kBinsFft,
                filters_.data(), kBinsFft, 0.0f, mel.data(), bins_);
    float loudest = -1e30f;
    for (float& v : mel) {
        v = std::log10(std::max(v, 1e-10f));
        loudest = std::max(loudest, v);
    }
    Features out;
    out.bins = bins_;
    out.frames = frames;
    out.data.resize(static_cast<std::size_t>(frames) * bins_);
    for (std::size_t i = 0; i < out.data.size(); ++i)
        out.data[i] = (std::max(mel[i], loudest - 8.0f) + 4.0f) / 4.0f;
    return out;
}

}  // namespace platform::whisper
