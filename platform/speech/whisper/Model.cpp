#include "platform/speech/whisper/Model.h"

#include <cblas.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/speech/whisper/DerivedFile.h"
#include "platform/speech/whisper/Error.h"

namespace platform::whisper {

namespace {

std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error("cannot read " + path.string());
    std::ostringstream s;
    s << in.rdbuf();
    if (in.bad()) throw Error("cannot read " + path.string());
    return s.str();
}

nlohmann::json parseObject(const std::string& text, const std::string& label) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) throw Error(label + " is not a JSON object");
    return j;
}

int intField(const nlohmann::json& j, const char* key, const std::string& label, int fallback,
             bool required) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) {
        if (required) throw Error(label + " has no " + key);
        return fallback;
    }
    if (!it->is_number_integer() || it->get<std::int64_t>() < 0 || it->get<std::int64_t>() > (1 << 24))
        throw Error(label + ": " + key + " is not a valid count");
    return it->get<int>();
}

std::vector<int> idList(const nlohmann::json& j, const char* key, const std::string& label) {
    std::vector<int> ids;
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return ids;
    if (!it->is_array()) throw Error(label + ": " + key + " is not a list");
    for (const auto& v : *it) {
        if (!v.is_number_integer() || v.get<std::int64_t>() < 0 || v.get<std::int64_t>() > (1 << 24))
            throw Error(label + ": " + key + " holds something other than token ids");
        ids.push_back(v.get<int>());
    }
    return ids;
}

std::atomic<int> threadsSet{0};

constexpr std::array<char, 8> kSilentMagic = {'W', 'S', 'I', 'L', 'E', 'N', 'T', '\1'};
std::once_flag defaultThreads;

}  // namespace

int GenerationConfig::languageId(const std::string& code) const {
    auto it = langToId.find("<|" + code + "|>");
    return it == langToId.end() ? -1 : it->second;
}

Config Model::parseConfig(const std::string& json, const std::string& label) {
    auto j = parseObject(json, label);
    Config c;
    c.dModel = intField(j, "d_model", label, 0, true);
    c.encoderLayers = intField(j, "encoder_layers", label, 0, true);
    c.decoderLayers = intField(j, "decoder_layers", label, 0, true);
    c.encoderHeads = intField(j, "encoder_attention_heads", label, 0, true);
    c.decoderHeads = intField(j, "decoder_attention_heads", label, 0, true);
    c.encoderFfn = intField(j, "encoder_ffn_dim", label, 0, true);
    c.decoderFfn = intField(j, "decoder_ffn_dim", label, 0, true);
    c.vocabSize = intField(j, "vocab_size", label, 0, true);
    c.melBins = intField(j, "num_mel_bins", label, 80, false);
    c.maxSourcePositions = intField(j, "max_source_positions", label, 1500, false);
    c.maxTargetPositions = intField(j, "max_target_positions", label, 448, false);
    if (c.dModel == 0 || c.encoderHeads == 0 || c.decoderHeads == 0 || c.dModel % c.encoderHeads != 0 ||
        c.dModel % c.decoderHeads != 0)
        throw Error(label + ": d_model does not divide into its attention heads");
    if (c.encoderFfn == 0 || c.decoderFfn == 0 || c.vocabSize == 0 || c.melBins == 0 ||
        c.maxSourcePositions == 0 || c.maxTargetPositions == 0)
        throw Error(label + " gives a size of zero");
    return c;
}

GenerationConfig Model::parseGenerationConfig(const std::string& json, const std::string& label) {
    auto j = parseObject(json, label);
    GenerationConfig g;
    g.suppressTokens = idList(j, "suppress_tokens", label);
    g.beginSuppressTokens = idList(j, "begin_suppress_tokens", label);
    g.decoderStartTokenId = intField(j, "decoder_start_token_id", label, 0, true);
    g.eosTokenId = intField(j, "eos_token_id", label, 0, true);
    g.noTimestampsTokenId = intField(j, "no_timestamps_token_id", label, 0, true);
    g.prevSotTokenId = intField(j, "prev_sot_token_id", label, g.noTimestampsTokenId - 2, false);
    g.maxInitialTimestampIndex = intField(j, "max_initial_timestamp_index", label, 50, false);
    for (const char* key : {"lang_to_id", "task_to_id"}) {
        auto it = j.find(key);
        if (it == j.end() || it->is_null()) continue;
        if (!it->is_object()) throw Error(label + ": " + key + " is not an object");
        auto& into = std::string(key) == "lang_to_id" ? g.langToId : g.taskToId;
        for (const auto& [name, id] : it->items()) {
            if (!id.is_number_integer() || id.get<std::int64_t>() < 0 || id.get<std::int64_t>() > (1 << 24))
                throw Error(label + ": " + key + " gives " + name + " no token id");
            into[name] = id.get<int>();
        }
    }
    if (auto it = j.find("alignment_heads"); it != j.end() && it->is_array()) {
        for (const auto& pair : *it) {
            if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number_integer() ||
                !pair[1].is_number_integer())
                throw Error(label + ": alignment_heads holds something other than (layer, head) pairs");
            g.alignmentHeads.emplace_back(pair[0].get<int>(), pair[1].get<int>());
        }
    }
    if (g.noTimestampsTokenId < 2) throw Error(label + ": no_timestamps_token_id is not a valid id");
    return g;
}

std::shared_ptr<const Model> Model::load(const std::filesystem::path& dir, const LoadOptions& options) {
    auto config = parseConfig(readText(dir / "config.json"), (dir / "config.json").string());
    auto generation = parseGenerationConfig(readText(dir / "generation_config.json"),
                                            (dir / "generation_config.json").string());
    std::shared_ptr<Model> model(new Model(SafeTensors::open(dir / "model.safetensors")));
    model->dir_ = dir;
    model->config_ = config;
    model->generation_ = std::move(generation);
    const auto& g = model->generation_;
    int vocab = config.vocabSize;
    for (int id : {g.decoderStartTokenId, g.eosTokenId, g.noTimestampsTokenId, g.prevSotTokenId})
        if (id >= vocab)
            throw Error((dir / "generation_config.json").string() + " names a token beyond the vocabulary");
    model->bindWeights();
    model->keepSilentWindow_ = options.keepSilentWindow;
    if (options.halfPrecisionLogits) {
        try {
            model->halfTokens_ = HalfTokens::openOrMake(dir / "model.safetensors", model->weights_.tokens,
                                                        vocab, config.dModel);
        } catch (const Error& e) {
            model->halfTokensProblem_ = e.what();
        }
    }
    std::call_once(defaultThreads, [] {
        if (threadsSet.load() == 0) setComputeThreads(2);
    });
    return model;
}

void Model::bindWeights() {
    const Config& c = config_;
    const std::int64_t d = c.dModel;
    auto f = [&](const std::string& name, const std::vector<std::int64_t>& shape) {
        return file_.f32(name, shape);
    };
    auto norm = [&](const std::string& prefix) {
        return LayerNormWeights{f(prefix + ".weight", {d}), f(prefix + ".bias", {d})};
    };
    auto attention = [&](const std::string& p) {
        return AttentionWeights{f(p + ".q_proj.weight", {d, d}), f(p + ".q_proj.bias", {d}),
                                f(p + ".k_proj.weight", {d, d}), f(p + ".v_proj.weight", {d, d}),
                                f(p + ".v_proj.bias", {d}),      f(p + ".out_proj.weight", {d, d}),
                                f(p + ".out_proj.bias", {d})};
    };
    Weights& w = weights_;
    w.conv1 = f("model.encoder.conv1.weight", {d, c.melBins, 3});
    w.conv1Bias = f("model.encoder.conv1.bias", {d});
    w.conv2 = f("model.encoder.conv2.weight", {d, d, 3});
    w.conv2Bias = f("model.encoder.conv2.bias", {d});
    w.encoderPositions = f("model.encoder.embed_positions.weight", {c.maxSourcePositions, d});
    for (int i = 0; i < c.encoderLayers; ++i) {
        std::string p = "model.encoder.layers." + std::to_string(i);
        std::int64_t ffn = c.encoderFfn;
        w.encoder.push_back(EncoderLayer{norm(p + ".self_attn_layer_norm"), norm(p + ".final_layer_norm"),
                                         attention(p + ".self_attn"), f(p + ".fc1.weight", {ffn, d}),
                                         f(p + ".fc1.bias", {ffn}), f(p + ".fc2.weight", {d, ffn}),
                                         f(p + ".fc2.bias", {d})});
    }
    w.encoderNorm = norm("model.encoder.layer_norm");
    w.tokens = f("model.decoder.embed_tokens.weight", {c.vocabSize, d});
    w.decoderPositions = f("model.decoder.embed_positions.weight", {c.maxTargetPositions, d});
    for (int i = 0; i < c.decoderLayers; ++i) {
        std::string p = "model.decoder.layers." + std::to_string(i);
        std::int64_t ffn = c.decoderFfn;
        w.decoder.push_back(DecoderLayer{norm(p + ".self_attn_layer_norm"),
                                         norm(p + ".encoder_attn_layer_norm"), norm(p + ".final_layer_norm"),
                                         attention(p + ".self_attn"), attention(p + ".encoder_attn"),
                                         f(p + ".fc1.weight", {ffn, d}), f(p + ".fc1.bias", {ffn}),
                                         f(p + ".fc2.weight", {d, ffn}), f(p + ".fc2.bias", {d})});
    }
    w.decoderNorm = norm("model.decoder.layer_norm");
}

std::shared_ptr<const Model::SilentWindow> Model::silentWindowOf(std::vector<float> encoded,
                                                                 std::vector<std::vector<float>> keys,
                                                                 std::vector<std::vector<float>> values) {
    struct Owned {
        std::vector<float> encoded;
        std::vector<std::vector<float>> keys, values;
    };
    auto owned = std::make_shared<Owned>(Owned{std::move(encoded), std::move(keys), std::move(values)});
    auto out = std::make_shared<SilentWindow>();
    out->encoded = owned->encoded;
    for (const auto& k : owned->keys) out->keys.emplace_back(k);
    for (const auto& v : owned->values) out->values.emplace_back(v);
    out->storage = std::move(owned);
    return out;
}

std::shared_ptr<const Model::SilentWindow> Model::silentWindow(
    std::uint64_t recipe, const std::function<std::shared_ptr<const SilentWindow>()>& make) const {
    const auto positions = static_cast<std::size_t>(config_.maxSourcePositions);
    const auto d = static_cast<std::size_t>(config_.dModel);
    const auto layers = static_cast<std::size_t>(config_.decoderLayers);
    const std::size_t block = positions * d;
    const DerivedFile::Kind kind{kSilentMagic,
                                 "silent-window",
                                 {positions, d, layers, recipe},
                                 (1 + 2 * layers) * block * sizeof(float)};
    const auto source = dir_ / "model.safetensors";
    auto fromFile = [&](DerivedFile file) {
        auto kept = std::make_shared<DerivedFile>(std::move(file));
        const auto* p = static_cast<const float*>(kept->payload());
        auto out = std::make_shared<SilentWindow>();
        out->encoded = {p, block};
        for (std::size_t l = 0; l < layers; ++l) out->keys.emplace_back(p + (1 + l) * block, block);
        for (std::size_t l = 0; l < layers; ++l)
            out->values.emplace_back(p + (1 + layers + l) * block, block);
        out->storage = std::move(kept);
        return out;
    };
    std::shared_ptr<const SilentWindow> made;
    {
        std::lock_guard lock(silentMutex_);
        if (silent_) return silent_;
        if (keepSilentWindow_) {
            try {
                if (auto file = DerivedFile::open(source, kind)) return silent_ = fromFile(std::move(*file));
            } catch (const Error&) {
                // Made below, and the reason kept when it cannot be written either.
            }
        }
        silent_ = made = make();
    }
    if (!keepSilentWindow_) return made;
    std::string problem;
    if (made->encoded.size() != block || made->keys.size() != layers || made->values.size() != layers) {
        problem = "the silent window has another shape than the model's";
    } else {
        // Written outside the lock: sessions use the window meanwhile.
        try {
            auto file = DerivedFile::make(source, kind, [&](const DerivedFile::Put& put) {
                put(made->encoded.data(), made->encoded.size_bytes());
                for (const auto& k : made->keys) put(k.data(), k.size_bytes());
                for (const auto& v : made->values) put(v.data(), v.size_bytes());
            });
            // The mapping rather than this process's copy: its pages are shared.
            auto mapped = fromFile(std::move(file));
            std::lock_guard lock(silentMutex_);
            silent_ = mapped;
            return silent_;
        } catch (const Error& e) {
            problem = e.what();
        }
    }
    std::lock_guard lock(silentMutex_);
    silentProblem_ = problem;
    return made;
}

std::string Model::silentWindowProblem() const {
    std::lock_guard lock(silentMutex_);
    return silentProblem_;
}

void setComputeThreads(int threads) {
    if (threads < 1) threads = 1;
    threadsSet.store(threads);
    // Sessions split their products among threads of their own (Team); the
    // library computes each part on the thread that asks.
    openblas_set_num_threads(1);
}

int computeThreads() { return std::max(1, threadsSet.load()); }

}  // namespace platform::whisper
