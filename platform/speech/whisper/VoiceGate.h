#pragma once
// Where speech begins and ends in a stream, from the loudness of 20 ms frames
// against the room's own level. The recognizer decodes only what the gate
// opens, so silence and a steady background (a fan, a hum) cost nothing and
// cannot turn into text. Louder noise that comes and goes does open the gate;
// the decoder's no-speech judgement handles that.
//
// Positions are samples on the stream's timeline, at 16 kHz.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace platform::whisper {

struct GateSettings {
    int frameSamples = 320;  // 20 ms
    // A frame is loud when it is this far above the room's level (dB) and
    // above the absolute floor; the gate opens on `onsetFrames` loud frames
    // among the last `onsetWindow`.
    float onsetDb = 10.0f;
    float absoluteFloorDb = -70.0f;  // dBFS: below, nothing a microphone picks up is speech
    int onsetFrames = 3;
    int onsetWindow = 5;
    // Once open, a frame still counts as speech down to this far above the
    // room (speech trails off into the background).
    float holdDb = 6.0f;
    // Quiet frames that close the gate: the pause that ends a sentence.
    int closeFrames = 15;  // 0.3 s
    // Audio kept before the first loud frame and after the last one, so no
    // first consonant or last syllable is cut off.
    int preRollFrames = 15;   // 0.3 s
    int postRollFrames = 10;  // 0.2 s
    // The room's level: the quietest frames of the last few seconds, which
    // follows a fan that starts or a window that is closed.
    int floorFrames = 150;  // 3 s
};

class VoiceGate {
public:
    struct Span {
        std::int64_t begin = 0;  // first sample of the speech, pre-roll included
        std::int64_t end = 0;    // one past its last sample, post-roll included
    };

    explicit VoiceGate(GateSettings settings = {});

    // Feeds samples in [-1, 1] that follow the ones before on the timeline.
    void feed(std::span<const float> samples);

    // The speech heard so far, while the gate is open: its start, and how far
    // it reaches (the end of the last loud frame, plus the post-roll).
    std::optional<Span> open() const;
    // Spans the gate closed since the last call, oldest first.
    std::vector<Span> takeClosed();
    // Closes an open span now (the end of the input, or a cut): it ends at
    // the last loud frame plus the post-roll, within what was fed.
    std::optional<Span> close();

    // The quietest stretch of `frames` frames between two positions (its
    // middle), for cutting a long utterance where it pauses.
    std::int64_t quietestPoint(std::int64_t from, std::int64_t to, int frames) const;

    // Loudness of recent frames, for quietestPoint; kept for `historyFrames`.
    static constexpr int kHistoryFrames = 1500;  // 30 s

    std::int64_t fed() const { return fed_; }
    // Quiet frames since the last loud one while open: a sentence that may
    // be ending.
    int quietFrames() const { return isOpen_ ? quietRun_ : 0; }
    float roomLevelDb() const;

private:
    void frame(float db);

    GateSettings s_;
    std::int64_t fed_ = 0;      // samples fed
    std::int64_t frames_ = 0;   // whole frames measured
    double partialEnergy_ = 0;  // of the frame being filled
    int partialCount_ = 0;
    std::deque<float> history_;  // dB of the last kHistoryFrames frames
    std::deque<float> floorWindow_;
    std::deque<bool> recentLoud_;
    bool isOpen_ = false;
    std::int64_t speechBeginFrame_ = 0;
    std::int64_t lastLoudFrame_ = 0;
    int quietRun_ = 0;
    std::vector<Span> closed_;
};

}  // namespace platform::whisper
