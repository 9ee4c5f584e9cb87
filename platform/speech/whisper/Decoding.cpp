#include "platform/speech/whisper/Decoding.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace platform::whisper {

namespace {
constexpr float kNegInf = -std::numeric_limits<float>::infinity();
}

TokenRules TokenRules::of(const GenerationConfig& g, bool timestamps) {
    TokenRules r;
    r.suppress = g.suppressTokens;
    for (int id : {g.decoderStartTokenId, g.prevSotTokenId, g.startOfLmTokenId(), g.noSpeechTokenId()})
        r.suppress.push_back(id);
    for (const auto& [name, id] : g.taskToId) r.suppress.push_back(id);
    std::sort(r.suppress.begin(), r.suppress.end());
    r.suppress.erase(std::unique(r.suppress.begin(), r.suppress.end()), r.suppress.end());
    r.beginSuppress = g.beginSuppressTokens;
    r.timestamps = timestamps;
    r.eot = g.eosTokenId;
    r.noTimestamps = g.noTimestampsTokenId;
    r.timestampBegin = g.timestampBeginId();
    r.maxInitialTimestamp = g.maxInitialTimestampIndex;
    return r;
}

void TokenRules::apply(std::span<float> logits, std::span<const int> chosen) const {
    const int vocab = static_cast<int>(logits.size());
    auto clear = [&](int from, int to) {
        for (int i = std::max(from, 0); i < std::min(to, vocab); ++i) logits[i] = kNegInf;
    };
    if (chosen.empty())
        for (int id : beginSuppress) clear(id, id + 1);
    for (int id : suppress) clear(id, id + 1);
    if (!timestamps) return;

    clear(noTimestamps, noTimestamps + 1);
    const std::size_t n = chosen.size();
    const bool lastWasTimestamp = n >= 1 && chosen[n - 1] >= timestampBegin;
    const bool penultimateWasTimestamp = n < 2 || chosen[n - 2] >= timestampBegin;
    if (lastWasTimestamp) {
        if (penultimateWasTimestamp)
            clear(timestampBegin, vocab);  // a pair is complete: text (or the end) comes next
        else
            clear(0, eot);  // a segment's closing timestamp, or the end
    }
    // Timestamps never go back; one that opens a segment may not repeat the
    // one that closed the last.
    int lastTimestamp = -1;
    for (int id : chosen)
        if (id >= timestampBegin) lastTimestamp = id;
    if (lastTimestamp >= 0)
        clear(timestampBegin,
              lastWasTimestamp && !penultimateWasTimestamp ? lastTimestamp : lastTimestamp + 1);
    if (n == 0) {
        clear(0, timestampBegin);
        clear(timestampBegin + maxInitialTimestamp + 1, vocab);
    }
    // When the timestamps together are likelier than any one text token,
    // one of them comes.
    const float norm = logSumExp(logits);
    const float timestampMass = logSumExp(logits.subspan(std::min(timestampBegin, vocab))) - norm;
    float bestText = kNegInf;
    for (int i = 0; i < std::min(timestampBegin, vocab); ++i) bestText = std::max(bestText, logits[i]);
    if (timestampMass > bestText - norm) clear(0, timestampBegin);
}

float logSumExp(std::span<const float> v) {
    float top = kNegInf;
    for (float x : v) top = std::max(top, x);
    if (top == kNegInf) return kNegInf;
    double sum = 0;
    for (float x : v) sum += std::exp(static_cast<double>(x - top));
    return top + static_cast<float>(std::log(sum));
}

float compressionRatio(std::string_view text) {
    if (text.empty()) return 0.0f;
    uLongf size = compressBound(static_cast<uLong>(text.size()));
    std::vector<Bytef> out(size);
    if (compress2(out.data(), &size, reinterpret_cast<const Bytef*>(text.data()),
                  static_cast<uLong>(text.size()), Z_DEFAULT_COMPRESSION) != Z_OK)
        return 0.0f;
    return static_cast<float>(text.size()) / static_cast<float>(size);
}

}  // namespace platform::whisper
