#pragma once
// One stream's use of a model: the encoder's output for the current window
// and the decoder's key-value caches. A Session is used by one thread at a
// time; any number of them may share one Model.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/speech/whisper/LogMel.h"
#include "platform/speech/whisper/Model.h"
#include "platform/speech/whisper/Team.h"

namespace platform::whisper {

// Text of token ids (a tokenizer's decode), for the compression ratio.
using TextOf = std::function<std::string(std::span<const int>)>;

struct DecodeOptions {
    int language = -1;        // the language token; required unless the model is English-only
    bool timestamps = false;  // segment timestamps in the output, with their rules
    // Tokens of previous text (without <|startofprev|>); only the last 223 are used.
    std::vector<int> prompt;
    // The audio's own length in the window, padding left out: with
    // timestamps, a timestamp past it ends the text. 0: the whole window.
    double audioSeconds = 0;
    int maxTokens = 224;  // sampled tokens at most, the end of text not counted
    // Tried in order until a transcription passes the thresholds below.
    std::vector<float> temperatures{0.0f, 0.2f, 0.4f, 0.6f, 0.8f, 1.0f};
    float compressionRatioThreshold = 2.4f;  // needs `textOf`; above it, the next temperature
    float logProbThreshold = -1.0f;          // average log-probability below it, the next temperature
    float noSpeechThreshold = 0.6f;          // above it, silence: no retry
    TextOf textOf;
    std::uint64_t seed = 0;  // for sampling above temperature 0
};

struct Token {
    int id = 0;
    float logProb = 0;  // of this token at its step, after the rules
};

struct Transcription {
    std::vector<Token> tokens;  // text and timestamp tokens, without the end of text
    float avgLogProb = 0;       // over the tokens and the end of text
    float noSpeechProb = 0;
    float compressionRatio = 0;  // 0 without `textOf`
    // Of the attempt returned. Above 0.5, the text is a poor prompt for the
    // next window: leave it out.
    float temperature = 0;
    int attempts = 0;
    bool endOfText = false;  // false when maxTokens or the context ran out first
    // No speech likely: noSpeechProb above its threshold, and a low average
    // log-probability. The caller should drop the text.
    bool noSpeech = false;
    // Whether an attempt met the thresholds; when none did, the likeliest
    // one is returned.
    bool passed = true;
    std::vector<int> ids() const;
};

// Attention's keys and values, [keys][d]: rows below `split` from (k, v),
// the rest from (k2, v2), which are indexed from row 0 as well. The
// cross-attention's rows past an utterance's own are the silent window's,
// shared by every session, so they are read where they are, not copied.
struct KeyRows {
    const float *k, *v;
    int split;
    const float *k2 = nullptr, *v2 = nullptr;
};

class Session {
public:
    explicit Session(std::shared_ptr<const Model> model);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The front end the model expects (its number of mel bins).
    const LogMel& frontEnd() const { return logMel_; }

    // What the decoder sees past the features' frames, when they are fewer
    // than a window's. Measured on 100 recordings (short commands, and 10
    // and 20 s runs of them; bench/speed/whisper.py): the own frames alone
    // loop on about half of them. With the silent tail, after the speech and
    // 2 s of silence (LogMel::framesFor(n, 2.0)), the word error rate is a
    // padded window's (base 8.3 against 8.3, no loop; tiny 15.2 against
    // 15.9, one loop in 100, which the compression-ratio fallback catches),
    // though half of the transcriptions differ from it in some token; the
    // encoder then takes a sixth of a padded window's time for 5 s, a third
    // for 10 s.
    enum class Tail {
        none,     // nothing past the frames
        silence,  // the encoding of a silent window, computed once per model
    };

    // Runs the encoder on these features (up to a whole window) and computes
    // each decoder layer's cross-attention keys and values, which every
    // decode until the next encode uses.
    void encode(const Features& features, Tail tail = Tail::none);
    // Computes the silent tail now, so that the first encode with
    // Tail::silence does not wait a whole window's encoding for it.
    void prepareSilentTail();
    int encodedPositions() const { return positions_; }
    // Takes an encoder output computed elsewhere, [positions][d], in place
    // of encode's.
    void setEncoderOutput(std::span<const float> encoded, int positions);
    // The encoder's output, [positions][d].
    std::span<const float> encoderOutput() const { return encoded_; }

    // Decodes the encoded window with temperature fallback. `first`, when
    // given, is the attempt at the first temperature, already decoded from
    // this encoding with these options (maxTokens aside, as it ended before
    // them): it is taken rather than decoded again.
    Transcription decode(const DecodeOptions& options, const Transcription* first = nullptr);
    // One attempt at one temperature (0: greedy).
    Transcription decodeAt(const DecodeOptions& options, float temperature);
    // The likeliest language token after <|startoftranscript|>.
    int detectLanguage();

private:
    struct Buffers;
    void crossKeysAndValues();
    void encodeFrames(const Features& features);
    std::shared_ptr<const Model::SilentWindow> encodeSilence();
    // Runs the decoder on `tokens` after the cached ones; returns the final
    // layer-normed hidden state of each, [tokens][d].
    const std::vector<float>& step(std::span<const int> tokens);
    void logitsOf(const float* hidden, std::vector<float>& logits);

    std::shared_ptr<const Model> model_;
    LogMel logMel_;
    int positions_ = 0;
    std::vector<float> encoded_;
    // Per layer, [ownPositions_][d]; the rows past them are tail_'s.
    std::vector<std::vector<float>> crossK_, crossV_;
    int ownPositions_ = 0;
    std::shared_ptr<const Model::SilentWindow> tail_;
    KeyRows crossRows(int layer) const;
    std::vector<std::vector<float>> selfK_, selfV_;  // per layer, [context][d]
    int cached_ = 0;                                 // tokens in the self-attention cache
    std::unique_ptr<Buffers> buf_;
    Team* team();  // sized to computeThreads()
    std::unique_ptr<Team> team_;
};

}  // namespace platform::whisper
