#pragma once
// A Whisper-family model as the hub stores it: config.json,
// generation_config.json and model.safetensors in one folder (a snapshot of
// the hub cache, or a folder of the same files). The weights stay in the
// mapped file; a Model is immutable once loaded and may be shared by any
// number of Sessions on any threads.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/speech/whisper/HalfTokens.h"
#include "platform/speech/whisper/SafeTensors.h"

namespace platform::whisper {

// The shapes of the network (config.json).
struct Config {
    int dModel = 0;
    int encoderLayers = 0, decoderLayers = 0;
    int encoderHeads = 0, decoderHeads = 0;
    int encoderFfn = 0, decoderFfn = 0;
    int vocabSize = 0;
    int melBins = 80;
    int maxSourcePositions = 1500;  // encoder positions of a 30 s window
    int maxTargetPositions = 448;   // decoder context
};

// The tokens and rules that decoding needs (generation_config.json).
struct GenerationConfig {
    std::vector<int> suppressTokens;
    std::vector<int> beginSuppressTokens;
    std::map<std::string, int> langToId;              // "<|en|>" → id
    std::map<std::string, int> taskToId;              // "transcribe" → id
    std::vector<std::pair<int, int>> alignmentHeads;  // (layer, head)
    int decoderStartTokenId = 0;                      // <|startoftranscript|>
    int eosTokenId = 0;                               // <|endoftext|>
    int noTimestampsTokenId = 0;
    int prevSotTokenId = 0;  // <|startofprev|>
    int maxInitialTimestampIndex = 50;
    // Derived from the ids above, as every model of the family lays them out.
    int startOfLmTokenId() const { return prevSotTokenId - 1; }
    int noSpeechTokenId() const { return noTimestampsTokenId - 1; }
    int timestampBeginId() const { return noTimestampsTokenId + 1; }
    // The id of a language by its code ("en", "fr"); -1 if the model has none.
    int languageId(const std::string& code) const;
};

struct LayerNormWeights {
    std::span<const float> weight, bias;
};

struct AttentionWeights {
    std::span<const float> q, qBias, k, v, vBias, out, outBias;  // [d, d] each; k has no bias
};

struct EncoderLayer {
    LayerNormWeights attnNorm, mlpNorm;
    AttentionWeights attn;
    std::span<const float> fc1, fc1Bias, fc2, fc2Bias;
};

struct DecoderLayer {
    LayerNormWeights selfNorm, crossNorm, mlpNorm;
    AttentionWeights self, cross;
    std::span<const float> fc1, fc1Bias, fc2, fc2Bias;
};

struct Weights {
    std::span<const float> conv1, conv1Bias;  // [d, mel, 3]
    std::span<const float> conv2, conv2Bias;  // [d, d, 3]
    std::span<const float> encoderPositions;  // [1500, d]
    std::vector<EncoderLayer> encoder;
    LayerNormWeights encoderNorm;
    std::span<const float> tokens;            // [vocab, d], also the output projection
    std::span<const float> decoderPositions;  // [448, d]
    std::vector<DecoderLayer> decoder;
    LayerNormWeights decoderNorm;
};

class Model {
public:
    struct LoadOptions {
        // Logits from a half-precision copy of the token embedding, in a
        // file beside model.safetensors (made on first use, then mapped):
        // the decoder reads half as much per token. Where that file can be
        // neither read nor written, the model computes in single precision
        // and halfTokensProblem() says why.
        bool halfPrecisionLogits = false;
        // The silent window's encoding (see silentWindow) kept in a file
        // beside model.safetensors, so that a fresh process maps it rather
        // than spending a whole window's encoding on it.
        bool keepSilentWindow = true;
    };

    // Reads the folder's config.json and generation_config.json and maps its
    // model.safetensors; throws Error saying which file is wrong and how.
    static std::shared_ptr<const Model> load(const std::filesystem::path& dir, const LoadOptions& options);
    static std::shared_ptr<const Model> load(const std::filesystem::path& dir) {
        return load(dir, LoadOptions{});
    }

    const Config& config() const { return config_; }
    const GenerationConfig& generation() const { return generation_; }
    const Weights& weights() const { return weights_; }
    const std::filesystem::path& dir() const { return dir_; }
    // The half-precision token embedding, or null.
    const HalfTokens* halfTokens() const { return halfTokens_ ? &*halfTokens_ : nullptr; }
    const std::string& halfTokensProblem() const { return halfTokensProblem_; }

    // Parsers of the two JSON files, on their text; throw Error.
    static Config parseConfig(const std::string& json, const std::string& label = "config.json");
    static GenerationConfig parseGenerationConfig(const std::string& json,
                                                  const std::string& label = "generation_config.json");

    // What sessions compute once and share: the encoding of a silent
    // window, and each decoder layer's cross-attention keys and values of it.
    struct SilentWindow {
        std::span<const float> encoded;                    // [positions][d]
        std::vector<std::span<const float>> keys, values;  // per decoder layer, [positions][d]
        std::shared_ptr<const void> storage;               // what the spans view
    };
    static std::shared_ptr<const SilentWindow> silentWindowOf(std::vector<float> encoded,
                                                              std::vector<std::vector<float>> keys,
                                                              std::vector<std::vector<float>> values);
    // The shared silent window: mapped from the file kept beside the model's
    // when one was made from this model by the same `recipe`, else made by
    // `make` on the first call and kept in that file for the next process.
    std::shared_ptr<const SilentWindow> silentWindow(
        std::uint64_t recipe, const std::function<std::shared_ptr<const SilentWindow>()>& make) const;
    // Why the silent window could not be kept in its file, or empty.
    std::string silentWindowProblem() const;

private:
    explicit Model(SafeTensors file) : file_(std::move(file)) {}
    void bindWeights();

    std::optional<HalfTokens> halfTokens_;
    std::string halfTokensProblem_;
    bool keepSilentWindow_ = true;
    mutable std::mutex silentMutex_;
    mutable std::shared_ptr<const SilentWindow> silent_;
    mutable std::string silentProblem_;

    std::filesystem::path dir_;
    Config config_;
    GenerationConfig generation_;
    SafeTensors file_;
    Weights weights_;
};

// How many threads the matrix library computes with, for every model in the
// process (the library's setting is process-wide). Until set, the first
// model load sets 2, so that a desktop keeps a core for itself.
void setComputeThreads(int threads);
int computeThreads();

}  // namespace platform::whisper
