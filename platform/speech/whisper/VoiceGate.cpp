#include "platform/speech/whisper/VoiceGate.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace platform::whisper {

namespace {

// Below anything a microphone gives; digital silence is measured as this.
constexpr float kSilenceDb = -120.0f;

float decibels(double meanSquare) {
    if (meanSquare <= 1e-12) return kSilenceDb;
    return static_cast<float>(10.0 * std::log10(meanSquare));
}

}  // namespace

VoiceGate::VoiceGate(GateSettings settings) : s_(settings) {}

float VoiceGate::roomLevelDb() const {
    if (floorWindow_.empty()) return kSilenceDb;
    // A low percentile rather than the minimum: one dropped-out frame of a
    // fan's noise would otherwise put the room far below the fan.
    std::vector<float> sorted(floorWindow_.begin(), floorWindow_.end());
    const auto k = sorted.size() / 10;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(k), sorted.end());
    return sorted[k];
}

void VoiceGate::feed(std::span<const float> samples) {
    for (float x : samples) {
        partialEnergy_ += static_cast<double>(x) * x;
        if (++partialCount_ == s_.frameSamples) {
            frame(decibels(partialEnergy_ / s_.frameSamples));
            partialEnergy_ = 0;
            partialCount_ = 0;
        }
    }
    fed_ += static_cast<std::int64_t>(samples.size());
}

void VoiceGate::frame(float db) {
    const float room = roomLevelDb();
    const bool loud = db > s_.absoluteFloorDb && db > room + s_.onsetDb;
    const bool speechLike = db > s_.absoluteFloorDb && db > room + s_.holdDb;

    history_.push_back(db);
    if (history_.size() > static_cast<std::size_t>(kHistoryFrames)) history_.pop_front();
    // The room is learnt while no one speaks; during speech only a quieter
    // room is taken in (speech would otherwise raise it).
    if (!isOpen_ || db < room) {
        floorWindow_.push_back(db);
        if (floorWindow_.size() > static_cast<std::size_t>(s_.floorFrames)) floorWindow_.pop_front();
    }
    recentLoud_.push_back(loud);
    if (recentLoud_.size() > static_cast<std::size_t>(s_.onsetWindow)) recentLoud_.pop_front();

    const std::int64_t index = frames_++;
    if (!isOpen_) {
        const auto loudCount = std::count(recentLoud_.begin(), recentLoud_.end(), true);
        if (loudCount >= s_.onsetFrames) {
            isOpen_ = true;
            // The first loud frame of the onset window, less the pre-roll.
            std::int64_t first = index - static_cast<std::int64_t>(recentLoud_.size()) + 1;
            for (std::size_t k = 0; k < recentLoud_.size(); ++k)
                if (recentLoud_[k]) {
                    first += static_cast<std::int64_t>(k);
                    break;
                }
            speechBeginFrame_ = std::max<std::int64_t>(0, first - s_.preRollFrames);
            lastLoudFrame_ = index;
            quietRun_ = 0;
        }
        return;
    }
    if (speechLike) {
        lastLoudFrame_ = index;
        quietRun_ = 0;
        return;
    }
    if (++quietRun_ >= s_.closeFrames) {
        if (auto span = close()) closed_.push_back(*span);
    }
}

std::optional<VoiceGate::Span> VoiceGate::open() const {
    if (!isOpen_) return std::nullopt;
    const std::int64_t end = std::min(fed_, (lastLoudFrame_ + 1 + s_.postRollFrames) * s_.frameSamples);
    return Span{speechBeginFrame_ * s_.frameSamples, end};
}

std::vector<VoiceGate::Span> VoiceGate::takeClosed() {
    std::vector<Span> out;
    out.swap(closed_);
    return out;
}

std::optional<VoiceGate::Span> VoiceGate::close() {
    auto span = open();
    isOpen_ = false;
    quietRun_ = 0;
    recentLoud_.clear();
    return span;
}

std::int64_t VoiceGate::quietestPoint(std::int64_t from, std::int64_t to, int frames) const {
    const std::int64_t firstKept = frames_ - static_cast<std::int64_t>(history_.size());
    std::int64_t a = std::max(from / s_.frameSamples, firstKept);
    const std::int64_t b = std::min(to / s_.frameSamples, frames_) - frames;
    if (b < a) return to;
    double best = std::numeric_limits<double>::infinity();
    std::int64_t bestAt = b;
    // Sum of power over a sliding run of frames; later runs win ties, so a
    // cut keeps as much as it can.
    for (std::int64_t f = a; f <= b; ++f) {
        double sum = 0;
        for (int k = 0; k < frames; ++k)
            sum += std::pow(10.0, history_[static_cast<std::size_t>(f - firstKept + k)] / 10.0);
        if (sum <= best) {
            best = sum;
            bestAt = f;
        }
    }
    return (bestAt + frames / 2) * s_.frameSamples;
}

}  // namespace platform::whisper
