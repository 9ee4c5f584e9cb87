#pragma once
// The log-mel features the encoder reads: a 400-point STFT every 10 ms of
// 16 kHz audio (periodic Hann window, centred frames, reflected at the
// start), the power spectrum through a Slaney mel filter bank, log10, a floor
// 8 below the loudest value, then scaled to about [-1, 1]. Frames past the
// audio see silence, as in a window padded with zeros to 30 s.
#include <cstddef>
#include <span>
#include <vector>

namespace platform::whisper {

inline constexpr int kSampleRate = 16000;
inline constexpr int kHop = 160;            // samples per frame
inline constexpr int kFft = 400;            // samples per STFT window
inline constexpr int kWindowFrames = 3000;  // 30 s, what the models were trained on
inline constexpr std::size_t kWindowSamples = static_cast<std::size_t>(kWindowFrames) * kHop;

struct Features {
    int bins = 0;
    int frames = 0;
    std::vector<float> data;  // [frames][bins]
    float at(int frame, int bin) const { return data[static_cast<std::size_t>(frame) * bins + bin]; }
};

class LogMel {
public:
    explicit LogMel(int bins);

    // Features of up to 30 s of samples in [-1, 1] (later samples are
    // ignored). `frames` is how many to return: kWindowFrames for a whole
    // padded window, or fewer (see framesFor); 0 means framesFor(samples).
    Features compute(std::span<const float> samples, int frames = kWindowFrames) const;

    // The frames covering `samples` samples plus `paddingSeconds` of
    // silence, rounded up to an even count (the encoder halves it), at most
    // a window.
    static int framesFor(std::size_t samples, double paddingSeconds = 0.0);

    int bins() const { return bins_; }
    // The filter bank, [bins][kFft / 2 + 1].
    const std::vector<float>& filters() const { return filters_; }

private:
    int bins_;
    std::vector<float> window_;   // [kFft]
    std::vector<float> basis_;    // [kFft][2 * (kFft / 2 + 1)]: cosines, then sines
    std::vector<float> filters_;  // [bins][kFft / 2 + 1]
};

}  // namespace platform::whisper
