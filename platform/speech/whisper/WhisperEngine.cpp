// The neural engine: Whisper-family models from the hub's cache, live.
//
// A voice gate finds each utterance; while it is open the recognizer decodes
// the audio heard so far for volatile results, and when it closes, the whole
// utterance once more, with the decoding rules' fallbacks, for the final.
#include "platform/speech/whisper/WhisperEngine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <map>
#include <mutex>
#include <optional>

#include "platform/foundation/Detached.h"
#include "platform/speech/SpeechDetail.h"
#include "platform/speech/SpeechEngine.h"
#include "platform/speech/hub/Hub.h"
#include "platform/speech/whisper/Error.h"
#include "platform/speech/whisper/Languages.h"
#include "platform/speech/whisper/Model.h"
#include "platform/speech/whisper/Session.h"
#include "platform/speech/whisper/Tokenizer.h"
#include "platform/speech/whisper/WhisperModels.h"

namespace platform::whisper {

LiveTuning& liveTuning() {
    static LiveTuning tuning;
    return tuning;
}

namespace {

using namespace speech_detail;

constexpr std::int32_t kRate = kSampleRate;
// Contextual strings beyond what a prompt could ever hold are not read.
constexpr std::size_t kMaxPhrases = 1000;
// Audio that may wait for the decoder: a few partial decodes' worth.
constexpr std::chrono::milliseconds kMaxQueuedAudio{30000};

CMTime timeAt(std::int64_t sample) { return CMTime::make(sample, kRate); }

CMTimeRange rangeOf(std::int64_t begin, std::int64_t end) {
    return CMTimeRange{timeAt(begin), timeAt(std::max(begin, end) - begin)};
}

std::string trimmed(std::string text) {
    const auto notSpace = [](unsigned char c) { return c != ' ' && c != '\n' && c != '\t' && c != '\r'; };
    text.erase(text.begin(), std::find_if(text.begin(), text.end(), notSpace));
    text.erase(std::find_if(text.rbegin(), text.rend(), notSpace).base(), text.end());
    return text;
}

// A caption of a sound rather than words ("[Music]", "(wind blowing)"),
// which the models write for noise they were trained to describe.
bool isCaption(const std::string& text) {
    if (text.size() < 2) return false;
    const char first = text.front(), last = text.back();
    return (first == '[' && last == ']') || (first == '(' && last == ')') || (first == '*' && last == '*');
}

struct Loaded {
    std::shared_ptr<const Model> model;
    std::shared_ptr<const Tokenizer> tokenizer;
};

class WhisperRecognizer final : public speech::Recognizer {
public:
    WhisperRecognizer(Loaded loaded, int language, const speech::RecognizerSetup& setup)
        : loaded_(std::move(loaded)),
          tuning_(liveTuning()),
          session_(loaded_.model),
          gate_(tuning_.gate),
          language_(language),
          fast_(setup.fastResults) {}

    void setContext(const std::vector<std::string>& phrases) override {
        prompt_ = promptOf(phrases);
        lastPartial_.reset();
    }

    // The silent tail is mapped from the file beside the model, or, the
    // first time on a machine, costs a whole window's encoding: made beside
    // the first utterance rather than after it, so that the first sentence
    // is not late by it.
    void start() override {
        silentReady_ = runDetached(
            [model = loaded_.model] {
                try {
                    Session(model).prepareSilentTail();
                } catch (const std::exception&) {
                    // The first encode makes it then, and reports what fails.
                }
            },
            ThreadSignals::Blocked);
    }

    bool betweenUtterances() const override { return !gate_.open(); }

    void feed(const speech::AudioBlock& block, const speech::ResultSink& results) override {
        const std::span<const float> samples = block.float32;
        audio_.insert(audio_.end(), samples.begin(), samples.end());
        gate_.feed(samples);
        for (const auto& span : gate_.takeClosed()) utteranceEnded(span, results);
        if (auto span = gate_.open()) {
            const std::int64_t now = gate_.fed();
            const std::int64_t begin = std::max(span->begin, finalEnd_);
            if (now - begin >= seconds(tuning_.maxUtteranceSeconds)) {
                const std::int64_t from =
                    std::max(begin + seconds(1.0), now - seconds(tuning_.cutSearchSeconds));
                const std::int64_t cut = gate_.quietestPoint(from, now, 10);
                final(begin, cut, results);
                lastPartialAt_ = cut;
            } else if (results.wantsVolatile() && !block.moreWaiting &&
                       gate_.quietFrames() < tuning_.partialQuietFrames &&
                       now - std::max(begin, lastPartialAt_) >= seconds(interval()) &&
                       span->end - begin >= seconds(tuning_.minPartialSeconds)) {
                const auto started = std::chrono::steady_clock::now();
                retrySooner_ = !partial(begin, now, results);
                lastPartialCost_ =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
                lastPartialAt_ = now;
            }
        }
        dropOldAudio();
    }

    void finish(const speech::ResultSink& results) override {
        for (const auto& span : gate_.takeClosed()) utteranceEnded(span, results);
        if (auto span = gate_.close()) utteranceEnded(*span, results);
        // A run that ends before the silent window is kept (input that ends
        // at once: `vocrin < /dev/null`, which prepares a machine) waits for
        // it, so that the next process finds it made.
        if (silentReady_.valid()) silentReady_.wait();
    }

private:
    static std::int64_t seconds(double s) { return static_cast<std::int64_t>(std::llround(s * kRate)); }

    // Without fastResults a volatile result comes half as often: less CPU,
    // the same finals. After one that showed nothing (speech that had just
    // begun, or was not yet heard as speech) the next comes sooner, so the
    // first words do not wait a whole interval more. Either way the decoder
    // spends at most a share of the time on them, so a slow machine gets
    // fewer rather than late ones.
    double interval() const {
        const double base =
            (fast_ ? 1.0 : 2.0) * (retrySooner_ ? tuning_.partialRetryInterval : tuning_.partialInterval);
        return std::max(base, lastPartialCost_ / tuning_.partialShare);
    }

    std::vector<int> promptOf(const std::vector<std::string>& phrases) const {
        // The phrases in the list's order, as many whole ones as fit, written
        // as a list the model might have heard before.
        std::vector<int> prompt;
        for (const auto& phrase : phrases) {
            const auto text = trimmed(phrase);
            if (text.empty()) continue;
            auto ids = loaded_.tokenizer->encode((prompt.empty() ? " " : ", ") + text);
            if (static_cast<int>(prompt.size() + ids.size()) > tuning_.promptBudget) break;
            prompt.insert(prompt.end(), ids.begin(), ids.end());
        }
        if (!prompt.empty()) {
            auto dot = loaded_.tokenizer->encode(".");
            if (static_cast<int>(prompt.size() + dot.size()) <= tuning_.promptBudget)
                prompt.insert(prompt.end(), dot.begin(), dot.end());
        }
        return prompt;
    }

    void utteranceEnded(const VoiceGate::Span& span, const speech::ResultSink& results) {
        const std::int64_t begin = std::max(span.begin, finalEnd_);
        if (span.end > begin) final(begin, span.end, results);
        lastPartialAt_ = 0;
        retrySooner_ = false;
    }

    std::span<const float> audioBetween(std::int64_t begin, std::int64_t end) const {
        begin = std::clamp(begin, audioStart_, audioStart_ + static_cast<std::int64_t>(audio_.size()));
        end = std::clamp(end, begin, audioStart_ + static_cast<std::int64_t>(audio_.size()));
        return std::span<const float>(audio_).subspan(static_cast<std::size_t>(begin - audioStart_),
                                                      static_cast<std::size_t>(end - begin));
    }

    // Encodes the audio between two positions, and gives the options to
    // decode it with.
    DecodeOptions encodeBetween(std::int64_t begin, std::int64_t end) {
        const auto audio = audioBetween(begin, end);
        const int frames = LogMel::framesFor(audio.size(), tuning_.paddingSeconds);
        lastPartial_.reset();  // the session's encoding is no longer the partial's
        session_.encode(session_.frontEnd().compute(audio, frames), Session::Tail::silence);
        return optionsBetween(begin, end);
    }

    DecodeOptions optionsBetween(std::int64_t begin, std::int64_t end) const {
        const auto audio = audioBetween(begin, end);
        DecodeOptions o;
        o.language = language_;
        o.prompt = prompt_;
        // With timestamps, the text ends where the audio does (see Session).
        o.timestamps = true;
        o.audioSeconds = static_cast<double>(audio.size()) / kRate;
        o.textOf = [tok = loaded_.tokenizer](std::span<const int> ids) { return tok->decode(ids); };
        return o;
    }

    std::string textOf(const Transcription& t, const DecodeOptions& o) const {
        // The gate opened on loudness alone, and noise loud enough to open
        // it is what these utterances usually are: a likely no-speech start
        // is enough, whatever the text's own probability (pulsing noise
        // gives "The The The" at a fair one). Speech of every set measured
        // stayed below a third.
        if (t.noSpeech || t.noSpeechProb > o.noSpeechThreshold) return {};
        auto text = trimmed(loaded_.tokenizer->decode(t.ids()));
        return isCaption(text) ? std::string() : text;
    }

    // Whether it showed a result.
    bool partial(std::int64_t begin, std::int64_t end, const speech::ResultSink& results) {
        auto o = encodeBetween(begin, end);
        const double speech = static_cast<double>(end - begin) / kRate;
        o.maxTokens = tuning_.partialTokensBase + static_cast<int>(tuning_.partialTokensPerSecond * speech);
        const auto t = session_.decodeAt(o, 0.0f);
        // A volatile result that ran out of tokens is likely a loop; better none.
        if (!t.endOfText) return false;
        // Where the input ends right after it, the final is of the same
        // audio, and its first attempt would be this one again.
        lastPartial_ = KeptPartial{begin, end, t};
        auto text = textOf(t, o);
        if (text.empty()) return false;
        results.yield({AttributedString(std::move(text)), false, rangeOf(begin, end)});
        return true;
    }

    void final(std::int64_t begin, std::int64_t end, const speech::ResultSink& results) {
        const bool same = lastPartial_ && lastPartial_->begin == begin && lastPartial_->end == end &&
                          !tuning_.finalTemperatures.empty() && tuning_.finalTemperatures.front() == 0.0f;
        auto o = same ? optionsBetween(begin, end) : encodeBetween(begin, end);
        o.temperatures = tuning_.finalTemperatures;
        const auto t = session_.decode(o, same ? &lastPartial_->greedy : nullptr);
        lastPartial_.reset();
        finalEnd_ = end;
        auto text = textOf(t, o);
        // Text that still repeats itself after every fallback is a loop, not speech.
        if (t.compressionRatio > o.compressionRatioThreshold) text.clear();
        if (!text.empty()) results.yield({AttributedString(std::move(text)), true, rangeOf(begin, end)});
    }

    // Keeps what an utterance can still need: from the open utterance's
    // start, or the gate's pre-roll.
    void dropOldAudio() {
        const std::int64_t fed = gate_.fed();
        std::int64_t keepFrom = fed - seconds(1.0);
        if (auto span = gate_.open()) keepFrom = std::min(keepFrom, std::max(span->begin, finalEnd_));
        if (keepFrom > audioStart_) {
            const auto n = static_cast<std::size_t>(
                std::min<std::int64_t>(keepFrom - audioStart_, static_cast<std::int64_t>(audio_.size())));
            audio_.erase(audio_.begin(), audio_.begin() + static_cast<std::ptrdiff_t>(n));
            audioStart_ += static_cast<std::int64_t>(n);
        }
    }

    Loaded loaded_;
    const LiveTuning& tuning_;
    Session session_;
    VoiceGate gate_;
    int language_;
    bool fast_;
    std::vector<int> prompt_;
    std::vector<float> audio_;
    std::int64_t audioStart_ = 0;     // timeline position of audio_[0]
    std::int64_t finalEnd_ = 0;       // where the last final ended
    std::int64_t lastPartialAt_ = 0;  // where the last volatile result was decoded to
    double lastPartialCost_ = 0;      // seconds the last one took
    bool retrySooner_ = false;        // the last one showed nothing
    // The last volatile result's greedy decoding, while the session still
    // holds its encoding.
    struct KeptPartial {
        std::int64_t begin, end;
        Transcription greedy;
    };
    std::optional<KeptPartial> lastPartial_;
    std::future<void> silentReady_;
};

// The language a supported identifier names ("en_US" -> "en").
std::string languageOf(const std::string& locale) {
    auto match = matchLocale(locale);
    return match ? match->language : std::string();
}

class WhisperEngine final : public speech::SpeechEngine {
public:
    std::vector<std::string> supportedLocales() const override {
        std::vector<std::string> codes;
        for (const auto& language : knownLanguages()) codes.push_back(language.code);
        return codes;
    }

    std::optional<std::string> equivalentLocale(const std::string& requested) const override {
        auto match = matchLocale(requested);
        if (!match) return std::nullopt;
        // A model that knows English alone transcribes nothing else.
        if (match->language != "en" && modelFor(match->language).englishOnly()) return std::nullopt;
        return match->locale;
    }

    speech::AssetState assetState(const std::string& locale) const override {
        const auto source = modelFor(languageOf(locale));
        if (source.folder) return speech::AssetState::installed;  // checked when loaded
        try {
            return hub().isCached(source.repo, source.revision, modelFiles())
                       ? speech::AssetState::installed
                       : speech::AssetState::needsInstall;
        } catch (const hub::HubError& e) {
            throw NSErrorException(makeError(kAssetsNotInstalled, e.what()));
        }
    }

    void installAssets(const std::string& locale, Progress& progress) override {
        const auto source = modelFor(languageOf(locale));
        if (source.folder) return;
        try {
            hub().download(source.repo, source.revision, modelFiles(),
                           [&progress](std::uint64_t received, std::uint64_t total) {
                               progress.update(static_cast<std::int64_t>(received),
                                               static_cast<std::int64_t>(total));
                           });
        } catch (const hub::HubError& e) {
            throw NSErrorException(makeError(
                kAssetsNotInstalled, "cannot fetch the speech model " + source.label() + ": " + e.what()));
        }
        // The silent window is made while the user waits for the download
        // anyway, so that the first sentence after it is not late by it.
        Session(load(source).model).prepareSilentTail();
    }

    std::shared_ptr<AVAudioFormat> audioFormat(const std::string& locale) const override {
        if (languageOf(locale).empty()) return nullptr;
        return AVAudioFormat::initWithCommonFormat(AVAudioCommonFormat::PCMFormatFloat32, kRate, 1, true);
    }

    SpeechLimits limits() const override { return {kMaxPhrases, kMaxQueuedAudio}; }

    std::unique_ptr<speech::Recognizer> makeRecognizer(const speech::RecognizerSetup& setup) override {
        const std::string language = languageOf(setup.locale);
        const auto source = modelFor(language);
        const Loaded loaded = load(source);
        int token = -1;
        if (!source.englishOnly() || language != "en") {
            const auto id = loaded.tokenizer->tokenId("<|" + language + "|>");
            if (!id || loaded.model->generation().langToId.empty())
                throw NSErrorException(
                    makeError(kModelLoadFailed,
                              "the speech model " + source.label() + " does not transcribe " + setup.locale));
            token = *id;
        }
        return std::make_unique<WhisperRecognizer>(loaded, token, setup);
    }

private:
    static const hub::Hub& hub() {
        static const hub::Hub* h = new hub::Hub();
        return *h;
    }

    // One load per model and process; the weights stay mapped.
    Loaded load(const ModelSource& source) {
        std::lock_guard lock(mutex_);
        if (auto it = loaded_.find(source.label()); it != loaded_.end()) return it->second;
        std::filesystem::path dir;
        if (source.folder) {
            dir = *source.folder;
        } else {
            auto snapshot = hub().cachedSnapshot(source.repo, source.revision, modelFiles());
            if (!snapshot)
                throw NSErrorException(makeError(kAssetsNotInstalled,
                                                 "the speech model " + source.label() + " is not installed"));
            dir = *snapshot;
        }
        Loaded out;
        std::string damaged;
        try {
            out.tokenizer = std::make_shared<const Tokenizer>(Tokenizer::load(dir));
            try {
                out.model = Model::load(dir);
            } catch (const Error& e) {
                damaged =
                    damagedFile(e.what(), {"generation_config.json", "config.json", "model.safetensors"});
                throw;
            }
        } catch (const TokenizerError& e) {
            if (damaged.empty())
                damaged = damagedFile(e.what(), {"added_tokens.json", "vocab.json", "merges.txt"});
            fail(source, damaged, e.what());
        } catch (const Error& e) {
            fail(source, damaged, e.what());
        }
        loaded_.emplace(source.label(), out);
        return out;
    }

    static std::string damagedFile(const std::string& message, std::initializer_list<const char*> names) {
        for (const char* name : names)
            if (message.find(name) != std::string::npos) return name;
        return {};
    }

    // A damaged file of the hub's cache is removed, so the next run fetches
    // it again; a user's own folder is left as it is.
    [[noreturn]] static void fail(const ModelSource& source, const std::string& damaged,
                                  const std::string& why) {
        std::string message = "the speech model " + source.label() + " cannot be loaded: " + why;
        if (!source.folder && !damaged.empty()) {
            try {
                hub().removeCachedFile(source.repo, source.revision, damaged);
                message += "; the damaged " + damaged + " was removed, so the next run fetches it again";
            } catch (const std::exception&) {
            }
        }
        throw NSErrorException(makeError(kModelLoadFailed, message));
    }

    std::mutex mutex_;
    std::map<std::string, Loaded> loaded_;
};

const speech::SpeechEngineRegistrar registrar{"whisper", [] { return std::make_shared<WhisperEngine>(); }};

}  // namespace

}  // namespace platform::whisper
