#pragma once
// The rules that shape the decoder's choice at each step, apart from the
// network: which tokens may not come, where timestamps may, and the figures
// that judge a finished transcription.
#include <span>
#include <string_view>
#include <vector>

#include "platform/speech/whisper/Model.h"

namespace platform::whisper {

struct TokenRules {
    std::vector<int> suppress;       // never chosen
    std::vector<int> beginSuppress;  // not chosen as the first token
    bool timestamps = false;
    int eot = 0;
    int noTimestamps = 0;
    int timestampBegin = 0;
    int maxInitialTimestamp = 50;  // in 20 ms steps after the first timestamp

    // The model's rules: generation_config's lists, with the start, task,
    // previous-text, LM and no-speech tokens always suppressed.
    static TokenRules of(const GenerationConfig& g, bool timestamps);

    // Sets to -infinity the logits of every token that may not come next,
    // given the tokens chosen so far in this transcription (the prompt not
    // included).
    void apply(std::span<float> logits, std::span<const int> chosen) const;
};

// log(sum(exp(v))), -infinity for an empty or all -infinity span.
float logSumExp(std::span<const float> v);

// Length of the text over the length of its zlib compression: high for text
// that repeats itself.
float compressionRatio(std::string_view text);

}  // namespace platform::whisper
