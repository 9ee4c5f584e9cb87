#include "platform/speech/whisper/Session.h"

#include <cblas.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <random>
#include <thread>

#include "platform/speech/whisper/Decoding.h"
#include "platform/speech/whisper/Error.h"
#include "platform/speech/whisper/Kernels.h"

namespace platform::whisper {

namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();
constexpr int kMaxPrompt = 223;  // half the context, less <|startofprev|>
constexpr float kSilenceFloor = -0.8f;

// Names how the silent window is made, for the file that keeps it: the
// floor's value and a version, to be raised when the encoder computes
// differently, so that a file made the old way is made again.
constexpr std::uint64_t kSilenceVersion = 1;
std::uint64_t silenceRecipe() { return kSilenceVersion << 32 | std::bit_cast<std::uint32_t>(kSilenceFloor); }

// Products smaller than this many multiply-adds are not worth a hand-off
// to the team (a wake-up costs some 30 µs on a busy machine).
constexpr double kSplitWork = 4e6;

// Runs rows(first, last) over [0, n), split among the team when the work is
// worth it.
template <typename Rows>
void splitRows(Team* team, int n, double work, Rows rows) {
    if (!team || team->size() < 2 || work < kSplitWork || n < 2 * team->size()) {
        rows(0, n);
        return;
    }
    team->run([&](int part) {
        const RowRange r = rowsOf(part, team->size(), n);
        if (r.last > r.first) rows(r.first, r.last);
    });
}

// y[n][out] = x[n][in] · Wᵀ + b, W as stored: [out][in].
void linear(const float* x, int n, int in, std::span<const float> w, const float* bias, int out, float* y,
            Team* team = nullptr) {
    if (n == 1) {
        cblas_sgemv(CblasRowMajor, CblasNoTrans, out, in, 1.0f, w.data(), in, x, 1, 0.0f, y, 1);
        if (bias)
            for (int c = 0; c < out; ++c) y[c] += bias[c];
        return;
    }
    splitRows(team, n, static_cast<double>(n) * in * out, [&](int first, int last) {
        float* rows = y + static_cast<std::size_t>(first) * out;
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, last - first, out, in, 1.0f,
                    x + static_cast<std::size_t>(first) * in, in, w.data(), in, 0.0f, rows, out);
        if (bias)
            for (int r = 0; r < last - first; ++r)
                for (int c = 0; c < out; ++c) rows[static_cast<std::size_t>(r) * out + c] += bias[c];
    });
}

// Elementwise work counts this many times over against kSplitWork: it is
// memory-bound and short, but left on one thread it leaves the team asleep
// between the encoder's products.
constexpr double kElementWeight = 16;

void gelu(float* x, int n, int width, Team* team) {
    splitRows(team, n, kElementWeight * n * width, [&](int first, int last) {
        kernels::gelu(x + static_cast<std::size_t>(first) * width,
                      static_cast<std::size_t>(last - first) * width);
    });
}

void layerNorm(const float* x, int n, int d, const LayerNormWeights& w, float* y) {
    for (int r = 0; r < n; ++r) {
        const float* row = x + static_cast<std::size_t>(r) * d;
        float* o = y + static_cast<std::size_t>(r) * d;
        double mean = 0, var = 0;
        for (int i = 0; i < d; ++i) mean += row[i];
        mean /= d;
        for (int i = 0; i < d; ++i) var += (row[i] - mean) * (row[i] - mean);
        var /= d;
        const float inv = static_cast<float>(1.0 / std::sqrt(var + 1e-5));
        for (int i = 0; i < d; ++i) o[i] = static_cast<float>(row[i] - mean) * inv * w.weight[i] + w.bias[i];
    }
}

// Queries at a time in the encoder's attention: their scores (rows × 1500)
// stay in the cache between the two products.
constexpr int kQueryBlock = 128;

// out[n][d] = per head, softmax(q kᵀ) v over `keys` keys (q already scaled).
// Query i sees keys [0, visible(i)); `scores` is scratch.
template <typename Visible>
void attend(const float* q, int n, const KeyRows& kv, int keys, int d, int heads, float* out,
            std::vector<float>& scores, Visible visible, Team* team = nullptr) {
    const int hd = d / heads;
    const int split = std::min(kv.split, keys);
    const std::size_t second = static_cast<std::size_t>(split) * d;  // where the second part's rows begin
    if (n == 1) {
        // One query (a decoding step): matrix-vector products.
        scores.resize(keys);
        const int seen = visible(0);
        const int first = std::min(seen, split);
        for (int h = 0; h < heads; ++h) {
            const int off = h * hd;
            cblas_sgemv(CblasRowMajor, CblasNoTrans, first, hd, 1.0f, kv.k + off, d, q + off, 1, 0.0f,
                        scores.data(), 1);
            if (seen > split)
                cblas_sgemv(CblasRowMajor, CblasNoTrans, seen - split, hd, 1.0f, kv.k2 + second + off, d,
                            q + off, 1, 0.0f, scores.data() + split, 1);
            kernels::softmax(scores.data(), seen);
            cblas_sgemv(CblasRowMajor, CblasTrans, first, hd, 1.0f, kv.v + off, d, scores.data(), 1, 0.0f,
                        out + off, 1);
            if (seen > split)
                cblas_sgemv(CblasRowMajor, CblasTrans, seen - split, hd, 1.0f, kv.v2 + second + off, d,
                            scores.data() + split, 1, 1.0f, out + off, 1);
        }
        return;
    }
    const int block = std::min(n, kQueryBlock);
    auto headsBetween = [&](int firstHead, int lastHead, std::vector<float>& scratch) {
        scratch.resize(static_cast<std::size_t>(block) * keys);
        for (int h = firstHead; h < lastHead; ++h) {
            const int off = h * hd;
            for (int first = 0; first < n; first += block) {
                const int rows = std::min(block, n - first);
                const float* qb = q + static_cast<std::size_t>(first) * d + off;
                float* o = out + static_cast<std::size_t>(first) * d + off;
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, rows, split, hd, 1.0f, qb, d, kv.k + off,
                            d, 0.0f, scratch.data(), keys);
                if (keys > split)
                    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, rows, keys - split, hd, 1.0f, qb, d,
                                kv.k2 + second + off, d, 0.0f, scratch.data() + split, keys);
                for (int i = 0; i < rows; ++i) {
                    float* row = scratch.data() + static_cast<std::size_t>(i) * keys;
                    const int seen = visible(first + i);
                    kernels::softmax(row, seen);
                    for (int j = seen; j < keys; ++j) row[j] = 0.0f;
                }
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, rows, hd, split, 1.0f, scratch.data(),
                            keys, kv.v + off, d, 0.0f, o, d);
                if (keys > split)
                    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, rows, hd, keys - split, 1.0f,
                                scratch.data() + split, keys, kv.v2 + second + off, d, 1.0f, o, d);
            }
        }
    };
    const double work = 2.0 * n * keys * d;
    if (!team || team->size() < 2 || work < kSplitWork || heads < team->size()) {
        headsBetween(0, heads, scores);
        return;
    }
    team->run([&](int part) {
        const RowRange r = rowsOf(part, team->size(), heads);
        if (part == 0) {
            headsBetween(r.first, r.last, scores);
        } else {
            std::vector<float> scratch;
            headsBetween(r.first, r.last, scratch);
        }
    });
}

void addInto(float* x, const float* y, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) x[i] += y[i];
}

// The same over rows of width d, split among the team.
void addInto(float* x, const float* y, int n, int d, Team* team) {
    splitRows(team, n, kElementWeight * n * d, [&](int first, int last) {
        const std::size_t at = static_cast<std::size_t>(first) * d;
        addInto(x + at, y + at, static_cast<std::size_t>(last - first) * d);
    });
}

void layerNorm(const float* x, int n, int d, const LayerNormWeights& w, float* y, Team* team) {
    splitRows(team, n, kElementWeight * n * d, [&](int first, int last) {
        const std::size_t at = static_cast<std::size_t>(first) * d;
        layerNorm(x + at, last - first, d, w, y + at);
    });
}

void scale(float* x, int n, int d, float by, Team* team) {
    splitRows(team, n, kElementWeight * n * d, [&](int first, int last) {
        float* row = x + static_cast<std::size_t>(first) * d;
        for (std::size_t i = 0, size = static_cast<std::size_t>(last - first) * d; i < size; ++i)
            row[i] *= by;
    });
}

}  // namespace

struct Session::Buffers {
    std::vector<float> x, h, q, k, v, a, o, ffn, scores, logits;
};

std::vector<int> Transcription::ids() const {
    std::vector<int> out;
    for (const auto& t : tokens) out.push_back(t.id);
    return out;
}

Session::Session(std::shared_ptr<const Model> model)
    : model_(std::move(model)), logMel_(model_->config().melBins), buf_(std::make_unique<Buffers>()) {
    const Config& c = model_->config();
    selfK_.assign(c.decoderLayers,
                  std::vector<float>(static_cast<std::size_t>(c.maxTargetPositions) * c.dModel));
    selfV_ = selfK_;
    crossK_.resize(c.decoderLayers);
    crossV_.resize(c.decoderLayers);
}

Session::~Session() = default;

void Session::encode(const Features& features, Tail tail) {
    const int own = (features.frames + 1) / 2;
    if (tail == Tail::silence && own < model_->config().maxSourcePositions) {
        auto silent = model_->silentWindow(silenceRecipe(), [&] { return encodeSilence(); });
        encodeFrames(features);
        const Config& c = model_->config();
        const std::size_t from = static_cast<std::size_t>(own) * c.dModel;
        encoded_.insert(encoded_.end(), silent->encoded.begin() + from, silent->encoded.end());
        // The cross-attention reads the rest of the keys and values from the
        // shared window itself.
        tail_ = std::move(silent);
        positions_ = c.maxSourcePositions;
        return;
    }
    encodeFrames(features);
}

void Session::prepareSilentTail() {
    bool made = false;
    model_->silentWindow(silenceRecipe(), [&] {
        made = true;
        return encodeSilence();
    });
    if (made) positions_ = 0;  // what was encoded here is no utterance's
}

std::shared_ptr<const Model::SilentWindow> Session::encodeSilence() {
    const Config& c = model_->config();
    // A window of silence as the front end gives it after speech: the floor,
    // 8 below a typical utterance's loudest value. The decoder is not
    // sensitive to the exact level.
    Features silent;
    silent.bins = c.melBins;
    silent.frames = 2 * c.maxSourcePositions;
    silent.data.assign(static_cast<std::size_t>(silent.frames) * silent.bins, kSilenceFloor);
    encodeFrames(silent);
    return Model::silentWindowOf(encoded_, crossK_, crossV_);
}

void Session::encodeFrames(const Features& features) {
    const Config& c = model_->config();
    const Weights& w = model_->weights();
    const int d = c.dModel, bins = c.melBins, frames = features.frames;
    if (features.bins != bins)
        throw Error("features have " + std::to_string(features.bins) + " mel bins, the model " +
                    std::to_string(bins));
    const int positions = (frames + 1) / 2;
    if (frames < 1 || positions > c.maxSourcePositions)
        throw Error("features are longer than the encoder's window");
    Buffers& b = *buf_;

    // conv1 (kernel 3, padding 1) as one product over the unfolded input.
    std::vector<float> cols(static_cast<std::size_t>(frames) * bins * 3, 0.0f);
    for (int t = 0; t < frames; ++t)
        for (int k = 0; k < 3; ++k) {
            int src = t + k - 1;
            if (src < 0 || src >= frames) continue;
            for (int m = 0; m < bins; ++m)
                cols[(static_cast<std::size_t>(t) * bins + m) * 3 + k] = features.at(src, m);
        }
    std::vector<float> h1(static_cast<std::size_t>(frames) * d);
    Team* team = this->team();
    linear(cols.data(), frames, bins * 3, w.conv1, w.conv1Bias.data(), d, h1.data(), team);
    gelu(h1.data(), frames, d, team);
    // conv2 (kernel 3, stride 2, padding 1).
    cols.assign(static_cast<std::size_t>(positions) * d * 3, 0.0f);
    for (int p = 0; p < positions; ++p)
        for (int k = 0; k < 3; ++k) {
            int src = 2 * p + k - 1;
            if (src < 0 || src >= frames) continue;
            for (int m = 0; m < d; ++m) cols[(static_cast<std::size_t>(p) * d + m) * 3 + k] = h1[src * d + m];
        }
    std::vector<float>& x = b.x;
    x.resize(static_cast<std::size_t>(positions) * d);
    linear(cols.data(), positions, d * 3, w.conv2, w.conv2Bias.data(), d, x.data(), team);
    gelu(x.data(), positions, d, team);
    addInto(x.data(), w.encoderPositions.data(), positions, d, team);

    const std::size_t size = x.size();
    const float queryScale = 1.0f / std::sqrt(static_cast<float>(d / c.encoderHeads));
    b.h.resize(size), b.q.resize(size), b.k.resize(size), b.v.resize(size), b.a.resize(size),
        b.o.resize(size);
    b.ffn.resize(static_cast<std::size_t>(positions) * c.encoderFfn);
    for (const EncoderLayer& layer : w.encoder) {
        layerNorm(x.data(), positions, d, layer.attnNorm, b.h.data(), team);
        linear(b.h.data(), positions, d, layer.attn.q, layer.attn.qBias.data(), d, b.q.data(), team);
        scale(b.q.data(), positions, d, queryScale, team);
        linear(b.h.data(), positions, d, layer.attn.k, nullptr, d, b.k.data(), team);
        linear(b.h.data(), positions, d, layer.attn.v, layer.attn.vBias.data(), d, b.v.data(), team);
        attend(
            b.q.data(), positions, KeyRows{b.k.data(), b.v.data(), positions}, positions, d, c.encoderHeads,
            b.a.data(), b.scores, [&](int) { return positions; }, team);
        linear(b.a.data(), positions, d, layer.attn.out, layer.attn.outBias.data(), d, b.o.data(), team);
        addInto(x.data(), b.o.data(), positions, d, team);
        layerNorm(x.data(), positions, d, layer.mlpNorm, b.h.data(), team);
        linear(b.h.data(), positions, d, layer.fc1, layer.fc1Bias.data(), c.encoderFfn, b.ffn.data(), team);
        gelu(b.ffn.data(), positions, c.encoderFfn, team);
        linear(b.ffn.data(), positions, c.encoderFfn, layer.fc2, layer.fc2Bias.data(), d, b.o.data(), team);
        addInto(x.data(), b.o.data(), positions, d, team);
    }
    encoded_.resize(size);
    layerNorm(x.data(), positions, d, w.encoderNorm, encoded_.data(), team);
    positions_ = positions;
    crossKeysAndValues();
    // The encoder's scratch is a window's worth (30 MB for base), the
    // decoder's a few tokens' worth: a session between utterances keeps
    // only the latter.
    for (auto* v : {&b.x, &b.h, &b.q, &b.k, &b.v, &b.a, &b.o, &b.ffn, &b.scores})
        std::vector<float>().swap(*v);
}

void Session::setEncoderOutput(std::span<const float> encoded, int positions) {
    const Config& c = model_->config();
    if (positions < 1 || positions > c.maxSourcePositions ||
        encoded.size() != static_cast<std::size_t>(positions) * c.dModel)
        throw Error("an encoder output of the wrong size");
    encoded_.assign(encoded.begin(), encoded.end());
    positions_ = positions;
    crossKeysAndValues();
}

void Session::crossKeysAndValues() {
    const Config& c = model_->config();
    const Weights& w = model_->weights();
    const int d = c.dModel;
    for (int l = 0; l < c.decoderLayers; ++l) {
        const AttentionWeights& a = w.decoder[l].cross;
        crossK_[l].resize(encoded_.size());
        crossV_[l].resize(encoded_.size());
        linear(encoded_.data(), positions_, d, a.k, nullptr, d, crossK_[l].data(), team());
        linear(encoded_.data(), positions_, d, a.v, a.vBias.data(), d, crossV_[l].data(), team());
    }
    ownPositions_ = positions_;
    tail_.reset();
    cached_ = 0;
}

KeyRows Session::crossRows(int layer) const {
    if (!tail_) return {crossK_[layer].data(), crossV_[layer].data(), positions_};
    return {crossK_[layer].data(), crossV_[layer].data(), ownPositions_, tail_->keys[layer].data(),
            tail_->values[layer].data()};
}

const std::vector<float>& Session::step(std::span<const int> tokens) {
    const Config& c = model_->config();
    const Weights& w = model_->weights();
    const int d = c.dModel, n = static_cast<int>(tokens.size()), start = cached_;
    if (start + n > c.maxTargetPositions) throw Error("the decoder's context is full");
    Buffers& b = *buf_;
    const std::size_t size = static_cast<std::size_t>(n) * d;
    std::vector<float>& x = b.x;
    x.resize(size);
    for (int i = 0; i < n; ++i) {
        if (tokens[i] < 0 || tokens[i] >= c.vocabSize) throw Error("token id out of the vocabulary");
        const float* e = w.tokens.data() + static_cast<std::size_t>(tokens[i]) * d;
        const float* p = w.decoderPositions.data() + static_cast<std::size_t>(start + i) * d;
        for (int j = 0; j < d; ++j) x[static_cast<std::size_t>(i) * d + j] = e[j] + p[j];
    }
    const float scale = 1.0f / std::sqrt(static_cast<float>(d / c.decoderHeads));
    b.h.resize(size), b.q.resize(size), b.a.resize(size), b.o.resize(size);
    b.ffn.resize(static_cast<std::size_t>(n) * c.decoderFfn);
    for (int l = 0; l < c.decoderLayers; ++l) {
        const DecoderLayer& layer = w.decoder[l];
        // Causal self-attention over the cache and these tokens.
        layerNorm(x.data(), n, d, layer.selfNorm, b.h.data());
        linear(b.h.data(), n, d, layer.self.q, layer.self.qBias.data(), d, b.q.data());
        for (float& f : b.q) f *= scale;
        float* kRows = selfK_[l].data() + static_cast<std::size_t>(start) * d;
        float* vRows = selfV_[l].data() + static_cast<std::size_t>(start) * d;
        linear(b.h.data(), n, d, layer.self.k, nullptr, d, kRows);
        linear(b.h.data(), n, d, layer.self.v, layer.self.vBias.data(), d, vRows);
        attend(b.q.data(), n, KeyRows{selfK_[l].data(), selfV_[l].data(), start + n}, start + n, d,
               c.decoderHeads, b.a.data(), b.scores, [&](int i) { return start + i + 1; });
        linear(b.a.data(), n, d, layer.self.out, layer.self.outBias.data(), d, b.o.data());
        addInto(x.data(), b.o.data(), size);
        // Cross-attention over the encoded window.
        layerNorm(x.data(), n, d, layer.crossNorm, b.h.data());
        linear(b.h.data(), n, d, layer.cross.q, layer.cross.qBias.data(), d, b.q.data());
        for (float& f : b.q) f *= scale;
        attend(b.q.data(), n, crossRows(l), positions_, d, c.decoderHeads, b.a.data(), b.scores,
               [&](int) { return positions_; });
        linear(b.a.data(), n, d, layer.cross.out, layer.cross.outBias.data(), d, b.o.data());
        addInto(x.data(), b.o.data(), size);
        // MLP.
        layerNorm(x.data(), n, d, layer.mlpNorm, b.h.data());
        linear(b.h.data(), n, d, layer.fc1, layer.fc1Bias.data(), c.decoderFfn, b.ffn.data(), team());
        gelu(b.ffn.data(), n, c.decoderFfn, team());
        linear(b.ffn.data(), n, c.decoderFfn, layer.fc2, layer.fc2Bias.data(), d, b.o.data(), team());
        addInto(x.data(), b.o.data(), size);
    }
    cached_ += n;
    layerNorm(x.data(), n, d, w.decoderNorm, b.h.data());
    return b.h;
}

void Session::logitsOf(const float* hidden, std::vector<float>& logits) {
    const Config& c = model_->config();
    logits.resize(c.vocabSize);
    if (const HalfTokens* half = model_->halfTokens()) {
        const std::uint16_t* w = half->values().data();
        const int rows = c.vocabSize, cols = c.dModel;
        float* y = logits.data();
        team()->run([&](int part) {
            const RowRange r = rowsOf(part, team()->size(), rows);
            kernels::gemvHalf(w, hidden, y, r.first, r.last, cols);
        });
        return;
    }
    // The decoder's largest read (the whole token embedding, at every step),
    // so always shared.
    const float* w = model_->weights().tokens.data();
    const int cols = c.dModel;
    team()->run([&](int part) {
        const RowRange r = rowsOf(part, team()->size(), c.vocabSize);
        cblas_sgemv(CblasRowMajor, CblasNoTrans, r.last - r.first, cols, 1.0f,
                    w + static_cast<std::size_t>(r.first) * cols, cols, hidden, 1, 0.0f,
                    logits.data() + r.first, 1);
    });
}

Team* Session::team() {
    const int threads = computeThreads();
    if (!team_ || team_->size() != threads) team_ = std::make_unique<Team>(threads - 1);
    return team_.get();
}

int Session::detectLanguage() {
    if (positions_ == 0) throw Error("detectLanguage before encode");
    const GenerationConfig& g = model_->generation();
    if (g.langToId.empty()) throw Error("the model knows no languages");
    cached_ = 0;
    const int sot = g.decoderStartTokenId;
    const auto& hidden = step(std::span<const int>(&sot, 1));
    std::vector<float> logits;
    logitsOf(hidden.data(), logits);
    int best = -1;
    for (const auto& [name, id] : g.langToId)
        if (id < static_cast<int>(logits.size()) && (best < 0 || logits[id] > logits[best])) best = id;
    return best;
}

Transcription Session::decodeAt(const DecodeOptions& options, float temperature) {
    if (positions_ == 0) throw Error("decode before encode");
    const Config& c = model_->config();
    const GenerationConfig& g = model_->generation();
    // A multilingual model is told the language; an English-only one has no
    // language or task tokens.
    const bool multilingual = !g.langToId.empty();
    if (multilingual) {
        bool known = false;
        for (const auto& [name, id] : g.langToId) known = known || id == options.language;
        if (!known) throw Error("decode needs one of the model's language tokens");
    }
    auto task = g.taskToId.find("transcribe");
    const TokenRules rules = TokenRules::of(g, options.timestamps);

    std::vector<int> initial;
    if (!options.prompt.empty()) {
        initial.push_back(g.prevSotTokenId);
        auto from =
            options.prompt.size() > kMaxPrompt ? options.prompt.end() - kMaxPrompt : options.prompt.begin();
        initial.insert(initial.end(), from, options.prompt.end());
    }
    const int sotIndex = static_cast<int>(initial.size());
    initial.push_back(g.decoderStartTokenId);
    if (multilingual) {
        initial.push_back(options.language);
        if (task != g.taskToId.end()) initial.push_back(task->second);
    }
    if (!options.timestamps) initial.push_back(g.noTimestampsTokenId);

    Transcription out;
    out.temperature = temperature;
    cached_ = 0;
    Buffers& b = *buf_;
    const auto& hidden = step(initial);
    std::vector<float>& logits = b.logits;
    logitsOf(hidden.data() + static_cast<std::size_t>(sotIndex) * c.dModel, logits);
    {
        const float norm = logSumExp(logits);
        out.noSpeechProb = std::exp(logits[g.noSpeechTokenId()] - norm);
    }
    logitsOf(hidden.data() + (initial.size() - 1) * c.dModel, logits);

    // Timestamps count 20 ms steps, as encoder positions do.
    const int lastPosition =
        options.audioSeconds > 0 ? static_cast<int>(std::ceil(options.audioSeconds / 0.02)) : positions_;
    std::mt19937_64 rng(options.seed);
    std::vector<int> chosen;
    double sumLogProb = 0;
    std::vector<float> probs;
    while (static_cast<int>(chosen.size()) < options.maxTokens) {
        rules.apply(logits, chosen);
        const float norm = logSumExp(logits);
        int pick = 0;
        if (temperature <= 0.0f) {
            for (int i = 1; i < c.vocabSize; ++i)
                if (logits[i] > logits[pick]) pick = i;
        } else {
            probs.resize(c.vocabSize);
            float top = kNegInf;
            for (float v : logits) top = std::max(top, v);
            double total = 0;
            for (int i = 0; i < c.vocabSize; ++i)
                total += probs[i] = std::exp((logits[i] - top) / temperature);
            double u = std::uniform_real_distribution<double>(0.0, total)(rng), acc = 0;
            pick = -1;
            for (int i = 0; i < c.vocabSize; ++i) {
                if (probs[i] == 0.0f) continue;
                acc += probs[i];
                pick = i;
                if (acc > u) break;
            }
        }
        const float logProb = logits[pick] - norm;
        sumLogProb += logProb;
        // A timestamp past the end of the audio: on a window shorter than
        // the 30 s they were trained on, the models tend to go on there with
        // the same text again. Nothing can be said past it.
        if (options.timestamps && pick >= g.timestampBeginId() &&
            pick - g.timestampBeginId() > lastPosition) {
            out.endOfText = true;
            break;
        }
        if (pick == g.eosTokenId) {
            out.endOfText = true;
            break;
        }
        chosen.push_back(pick);
        out.tokens.push_back({pick, logProb});
        if (cached_ >= c.maxTargetPositions) break;
        const auto& next = step(std::span<const int>(&chosen.back(), 1));
        logitsOf(next.data(), logits);
    }
    out.avgLogProb = static_cast<float>(sumLogProb / (static_cast<double>(chosen.size()) + 1.0));
    if (options.textOf) {
        std::vector<int> text;
        for (int id : chosen)
            if (id < g.eosTokenId) text.push_back(id);
        out.compressionRatio = compressionRatio(options.textOf(text));
    }
    return out;
}

Transcription Session::decode(const DecodeOptions& options, const Transcription* first) {
    std::vector<float> temperatures = options.temperatures;
    if (temperatures.empty()) temperatures.push_back(0.0f);
    Transcription result, best;
    int attempts = 0;
    bool passed = false, bestLoops = false;
    for (float t : temperatures) {
        result = attempts == 0 && first ? *first : decodeAt(options, t);
        ++attempts;
        const bool loops = options.textOf && result.compressionRatio > options.compressionRatioThreshold;
        bool retry = loops || result.avgLogProb < options.logProbThreshold;
        if (result.noSpeechProb > options.noSpeechThreshold)
            retry = false;  // silence: another try only invents
        if (!retry) {
            passed = true;
            break;
        }
        // When no attempt passes, the likeliest one that does not loop is
        // kept: the last, at the highest temperature, is mostly noise.
        if (attempts == 1 || std::pair(!loops, result.avgLogProb) > std::pair(!bestLoops, best.avgLogProb)) {
            best = result;
            bestLoops = loops;
        }
    }
    if (!passed) result = best;
    result.passed = passed;
    result.attempts = attempts;
    result.noSpeech =
        result.noSpeechProb > options.noSpeechThreshold && result.avgLogProb <= options.logProbThreshold;
    return result;
}

}  // namespace platform::whisper
