#include "platform/speech/pocketsphinx/UtteranceRules.h"

namespace platform::pocketsphinx {

UtteranceRules::Heard UtteranceRules::fed(std::size_t samples, bool inSpeech) {
    fed_ += samples;
    if (inSpeech && !heardSpeech_)
        beganInNoise_ =
            noiseHeardUntil_ && fed_ - samples - *noiseHeardUntil_ <= kSampleRate;  // within a second
    heardSpeech_ = heardSpeech_ || inSpeech;
    if (heardSpeech_) speechSamples_ += samples;
    if (!inSpeech) return heardSpeech_ ? Heard::ended : Heard::nothing;
    return Heard::speaking;
}

UtteranceRules::End UtteranceRules::check(const WordPath& path, int framesDecoded) const {
    // The path ends in a word longer than any spoken one: noise the detection
    // hears as speech, which would hold the utterance open for as long as it
    // lasts.
    if (path.endsInWord && !path.words.empty() && path.words.back().frames() > limits_.maxWordFrames)
        return End::noise;
    // The recognizer has heard no word for as long as the detection waits
    // for silence: the detection can take a breath after the last word for
    // speech and keep the utterance open.
    if (limits_.endOnWordSilence && !path.endsInWord && !path.words.empty() &&
        framesDecoded - 1 - path.words.back().last >= limits_.wordSilenceFrames)
        return End::wordSilence;
    // However the audio goes on, an utterance ends in time: the decoder's
    // memory grows with it and its final waits for its end.
    if (speechSamples_ >= static_cast<std::size_t>(limits_.maxUtteranceFrames) * kSamplesPerFrame)
        return End::tooLong;
    return End::no;
}

// A word far longer than any spoken one is noise: steady pulsing noise (a
// fan, music) is heard as one word that stretches for as long as it lasts.
// In an utterance that began while such noise went on, the first word is the
// noise's tail unless speech follows it without a pause.
std::vector<const WordPath::Word*> UtteranceRules::speechWords(const WordPath& path) const {
    constexpr int pauseFrames = kFramesPerSecond / 10;
    std::vector<const WordPath::Word*> kept;
    for (std::size_t i = 0; i < path.words.size(); ++i) {
        const auto& w = path.words[i];
        if (w.frames() > limits_.maxWordFrames) continue;
        if (beganInNoise_ && i == 0 &&
            (i + 1 == path.words.size() || path.words[i + 1].first - w.last >= pauseFrames))
            continue;
        kept.push_back(&w);
    }
    return kept;
}

void UtteranceRules::closed(End end, bool hadSpeech) {
    // An utterance that began in noise and held only its tail (a break in the
    // noise let the detection close it) is more of the same noise.
    if (end == End::noise || (beganInNoise_ && !hadSpeech))
        noiseHeardUntil_ = fed_;
    else
        noiseHeardUntil_.reset();
    beganInNoise_ = false;
    heardSpeech_ = false;
    speechSamples_ = 0;
}

std::string textOf(const std::vector<const WordPath::Word*>& words) {
    std::string text;
    for (const auto* w : words) {
        std::string word = w->text;
        if (auto variant = word.find('('); variant != std::string::npos && variant > 0) word.resize(variant);
        text += (text.empty() ? "" : " ") + word;
    }
    return text;
}

CMTimeRange rangeOf(const std::vector<const WordPath::Word*>& words) {
    if (words.empty() || words.back()->last < words.front()->first) return CMTimeRange::invalid();
    const int first = words.front()->first, last = words.back()->last;
    return CMTimeRange{CMTime::make(first, kFramesPerSecond),
                       CMTime::make(last - first + 1, kFramesPerSecond)};
}

}  // namespace platform::pocketsphinx
