// The speech layer backed by the streaming pocketsphinx decoder and the models
// Debian installs. One decoder per analyzer; it runs on the analyzer's own
// thread, which consumes the input queue, so decoding never blocks the
// thread that reads the audio.
#include <pthread.h>

#include <algorithm>
#include <vector>

#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include "platform/foundation/Detached.h"
#include "platform/speech/CepstralMeanKeeper.h"
#include "platform/speech/HotwordModel.h"
#include "platform/speech/Speech.h"
#include "platform/speech/SpeechDetail.h"
#include "platform/speech/SpeechLocales.h"
#include "platform/speech/SpeechModels.h"

namespace platform {

using namespace speech_detail;
using speech_models::SpeechModel;

namespace {

constexpr int kFramesPerSecond = 100;
constexpr std::size_t kSampleRate = 16000;  // what the acoustic model was trained on

std::string notInstalledMessage(const SpeechModel& model) {
    return "speech model for " + model.localeIdentifier + " is not installed (missing " +
           model.missingFiles().front().string() + "); install the Debian package " + model.package +
           " (sudo apt-get install " + model.package + ")";
}

// Off for good rather than sent to /dev/null: a log file is a stream that
// every decoder's thread writes and the next decoder's set-up closes.
void silenceDecoderLog() {
    static std::once_flag once;
    std::call_once(once, [] { err_set_logfp(nullptr); });
}

bool isFiller(const char* word) {
    return word == nullptr || word[0] == '<' || word[0] == '[' || word[0] == '+';
}

}  // namespace

// ---- transcriber and inventory ----

std::future<std::optional<Locale>> SpeechTranscriber::supportedLocale(const Locale& equivalentTo) {
    std::vector<std::string> ids;
    for (const auto& m : speech_models::knownModels()) ids.push_back(m.localeIdentifier);
    auto match = equivalentLocale(equivalentTo.identifier, ids);
    return ready<std::optional<Locale>>(match ? std::optional<Locale>(Locale(*match)) : std::nullopt);
}

std::future<std::shared_ptr<AssetInstallationRequest>> AssetInventory::assetInstallationRequest(
    const std::vector<std::shared_ptr<SpeechTranscriber>>& supporting) {
    for (const auto& module : supporting) {
        auto model = speech_models::modelFor(module->locale().identifier);
        if (!model) {
            return failed<std::shared_ptr<AssetInstallationRequest>>(makeError(
                kAssetsNotInstalled, "no speech model is known for " + module->locale().identifier));
        }
        if (!model->installed()) {
            // Nothing is fetched at run time: the request can only say what to install.
            auto message = notInstalledMessage(*model);
            return ready(std::make_shared<AssetInstallationRequest>(
                [message] { throw NSErrorException(makeError(kAssetsNotInstalled, message)); }));
        }
    }
    return ready(std::shared_ptr<AssetInstallationRequest>());
}

// ---- analyzer ----

struct SpeechAnalyzer::Impl {
    std::vector<std::shared_ptr<SpeechTranscriber>> modules;

    std::mutex mutex;  // guards the fields below until the decode thread owns the decoder
    cmd_ln_t* config = nullptr;
    ps_decoder_t* ps = nullptr;
    bool started = false;
    bool finalizeAsked = false;
    std::promise<void> finished;

    // A context set while decoding waits for the next utterance boundary.
    std::optional<std::vector<std::string>> pendingContext;
    std::vector<std::promise<void>> pendingContextDone;

    ~Impl() {
        if (ps) ps_free(ps);
        if (config) cmd_ln_free_r(config);
    }

    // Loads the model on first use; throws NSErrorException.
    void ensureDecoder() {
        if (ps) return;
        if (modules.empty())
            throw NSErrorException(makeError(kModelLoadFailed, "the analyzer has no module"));
        const auto& id = modules.front()->locale().identifier;
        auto model = speech_models::modelFor(id);
        if (!model) throw NSErrorException(makeError(kModelLoadFailed, "no speech model is known for " + id));
        if (!model->installed())
            throw NSErrorException(makeError(kAssetsNotInstalled, notInstalledMessage(*model)));
        silenceDecoderLog();
        const auto& tuning = speech_models::decoderTuning();
        const std::string hmm = model->acousticModel.string(), lm = model->languageModel.string(),
                          dict = model->dictionary.string();
        std::vector<std::string> options{"-hmm",
                                         hmm,
                                         "-lm",
                                         lm,
                                         "-dict",
                                         dict,
                                         "-fwdflat",
                                         tuning.fwdflat ? "yes" : "no",
                                         "-bestpath",
                                         tuning.bestpath ? "yes" : "no",
                                         "-maxhmmpf",
                                         std::to_string(tuning.maxActiveHmms),
                                         "-vad_postspeech",
                                         std::to_string(tuning.vadPostspeechFrames)};
        // A benchmark's option replaces the same one above: the parser rejects repeats.
        for (const auto& [name, value] : tuning.extra) {
            auto it = std::find(options.begin(), options.end(), name);
            if (it != options.end() && (it - options.begin()) % 2 == 0) {
                *(it + 1) = value;
            } else {
                options.push_back(name);
                options.push_back(value);
            }
        }
        // The parser skips the first element, the program's name.
        std::vector<char*> argv{const_cast<char*>("vocrin")};
        for (auto& o : options) argv.push_back(o.data());
        config = cmd_ln_parse_r(nullptr, ps_args(), static_cast<int32>(argv.size()), argv.data(), TRUE);
        if (config) ps = ps_init(config);
        if (!ps)
            throw NSErrorException(
                makeError(kModelLoadFailed, "the speech model for " + id + " in " +
                                                model->acousticModel.parent_path().string() +
                                                " could not be loaded; reinstall " + model->package));
    }

    // Only between utterances. Throws NSErrorException.
    void applyContext(const std::vector<std::string>& phrases) { applyHotwords(ps, config, phrases); }
};

namespace {

// The best path so far (or the utterance's, once it has ended): its words
// with their frames, and how it ends.
struct BestPath {
    struct Word {
        std::string text;  // as the dictionary spells it, with any "(2)" of a variant
        int first = 0, last = 0;
        int frames() const { return last - first + 1; }
    };
    std::vector<Word> words;
    bool endsInWord = false;
};

BestPath bestPath(ps_decoder_t* ps) {
    BestPath path;
    for (ps_seg_t* seg = ps_seg_iter(ps); seg; seg = ps_seg_next(seg)) {
        int sf = 0, ef = 0;
        ps_seg_frames(seg, &sf, &ef);
        const char* word = ps_seg_word(seg);
        path.endsInWord = !isFiller(word);
        if (path.endsInWord) path.words.push_back({word, sf, ef});
    }
    return path;
}

// The words of a path that are speech. A word far longer than any spoken
// one is noise: steady pulsing noise (a fan, music) is heard as one word
// that stretches for as long as it lasts. In an utterance that began while
// such noise went on, the first word is the noise's tail unless speech
// follows it without a pause.
std::vector<const BestPath::Word*> speechWords(const BestPath& path, int maxWordFrames, bool beganInNoise) {
    constexpr int pauseFrames = kFramesPerSecond / 10;
    std::vector<const BestPath::Word*> kept;
    for (std::size_t i = 0; i < path.words.size(); ++i) {
        const auto& w = path.words[i];
        if (w.frames() > maxWordFrames) continue;
        if (beganInNoise && i == 0 &&
            (i + 1 == path.words.size() || path.words[i + 1].first - w.last >= pauseFrames))
            continue;
        kept.push_back(&w);
    }
    return kept;
}

// The words as the decoder's own hypothesis spells them.
std::string textOf(const std::vector<const BestPath::Word*>& words) {
    std::string text;
    for (const auto* w : words) {
        std::string word = w->text;
        if (auto variant = word.find('('); variant != std::string::npos && variant > 0) word.resize(variant);
        text += (text.empty() ? "" : " ") + word;
    }
    return text;
}

CMTimeRange rangeOf(const std::vector<const BestPath::Word*>& words) {
    if (words.empty() || words.back()->last < words.front()->first) return CMTimeRange::invalid();
    const int first = words.front()->first, last = words.back()->last;
    return CMTimeRange{CMTime::make(first, kFramesPerSecond),
                       CMTime::make(last - first + 1, kFramesPerSecond)};
}

// Frames since the last word of the path ended, when the path ends in
// silence or noise; -1 while it ends in a word, which may still be under way.
int framesSinceLastWord(const BestPath& path, ps_decoder_t* ps) {
    if (path.endsInWord || path.words.empty()) return -1;
    return ps_get_n_frames(ps) - 1 - path.words.back().last;
}

void decode(std::shared_ptr<SpeechAnalyzer::Impl> impl, AnalyzerInputStream input) {
    pthread_setname_np(pthread_self(), "speech-decode");
    ps_decoder_t* ps = impl->ps;
    auto module = impl->modules.front();
    const auto results = module->results().continuation();
    const bool reportVolatile = module->reports(SpeechTranscriber::ReportingOption::volatileResults);
    const bool withRange = module->attributes(SpeechTranscriber::ResultAttributeOption::audioTimeRange);
    const auto& tuning = speech_models::decoderTuning();

    std::optional<NSError> failure;
    bool uttOpen = false, heardSpeech = false;
    std::size_t speechSamples = 0;  // fed since the utterance first heard speech
    // Noise heard as a word: where it was last heard (samples fed), and
    // whether this utterance began while it went on.
    std::optional<std::size_t> noiseHeardUntil;
    bool beganInNoise = false;
    std::size_t fed = 0;
    const std::size_t maxUtteranceSamples =
        static_cast<std::size_t>(tuning.maxUtteranceFrames) * (kSampleRate / kFramesPerSecond);
    std::string lastHyp;
    std::vector<std::int16_t> samples;
    CepstralMeanKeeper cepstralMean;

    // The path's speech: the decoder's own hypothesis when every word is.
    auto resultOf = [&](const BestPath& path, bool isFinal) -> std::optional<SpeechTranscriber::Result> {
        const auto words = speechWords(path, tuning.maxWordFrames, beganInNoise);
        if (words.empty()) return std::nullopt;
        const auto range = withRange ? rangeOf(words) : CMTimeRange::invalid();
        const char* hyp = words.size() == path.words.size() ? ps_get_hyp(ps, nullptr) : nullptr;
        return SpeechTranscriber::Result{AttributedString(hyp && *hyp ? std::string(hyp) : textOf(words)),
                                         isFinal, range};
    };
    auto applyPending = [&] {
        std::optional<std::vector<std::string>> ctx;
        std::vector<std::promise<void>> done;
        {
            std::lock_guard lock(impl->mutex);
            ctx.swap(impl->pendingContext);
            done.swap(impl->pendingContextDone);
        }
        if (!ctx) return;
        std::exception_ptr error;
        try {
            impl->applyContext(*ctx);
        } catch (...) {
            error = std::current_exception();
        }
        for (auto& p : done) error ? p.set_exception(error) : p.set_value();
    };
    auto closeUtterance = [&](bool inNoise) {
        uttOpen = false;
        heardSpeech = false;
        speechSamples = 0;
        lastHyp.clear();
        if (ps_end_utt(ps) < 0) {
            failure = makeError(kDecodingFailed, "the recognizer failed to finish an utterance");
            return;
        }
        auto result = resultOf(bestPath(ps), true);
        // An utterance that began in noise and held only its tail (a break in
        // the noise let the detection close it) is more of the same noise.
        if (inNoise || (beganInNoise && !result))
            noiseHeardUntil = fed;
        else
            noiseHeardUntil.reset();
        beganInNoise = false;
        if (result)
            results.yield(std::move(*result));
        else
            cepstralMean.restore(ps);  // noise, not speech
    };

    while (auto item = input.next()) {
        if (failure || !item->buffer) continue;  // keep draining so the producer is never stuck behind us
        const auto& buf = *item->buffer;
        const std::size_t n = buf.frameLength();
        if (n == 0) continue;
        const std::int16_t* data = buf.int16ChannelData();
        if (!data) {
            const float* f = buf.floatChannelData();
            if (!f) continue;
            samples.resize(n);
            for (std::size_t i = 0; i < n; ++i)
                samples[i] = static_cast<std::int16_t>(std::clamp(f[i], -1.0f, 1.0f) * 32767.0f);
            data = samples.data();
        }
        if (!uttOpen) {
            applyPending();
            cepstralMean.save(ps);
            if (ps_start_utt(ps) < 0) {
                failure = makeError(kDecodingFailed, "the recognizer failed to start an utterance");
                continue;
            }
            uttOpen = true;
        }
        if (ps_process_raw(ps, data, n, FALSE, FALSE) < 0) {
            failure = makeError(kDecodingFailed, "the recognizer failed to process audio");
            continue;
        }
        fed += n;
        const bool inSpeech = ps_get_in_speech(ps) != 0;
        if (inSpeech && !heardSpeech)
            beganInNoise = noiseHeardUntil && fed - n - *noiseHeardUntil <= kSampleRate;  // within a second
        heardSpeech = heardSpeech || inSpeech;
        if (heardSpeech) speechSamples += n;
        if (!inSpeech) {
            // The decoder's voice-activity detection has closed the utterance.
            if (heardSpeech) closeUtterance(false);
            continue;
        }
        const BestPath path = bestPath(ps);
        if (reportVolatile) {
            auto result = resultOf(path, false);
            if (result && lastHyp != result->text.characters()) {
                lastHyp = result->text.characters();
                results.yield(std::move(*result));
            }
        }
        // The recognizer has heard no word for as long as the detection waits
        // for silence: the detection can take a breath after the last word
        // for speech and keep the utterance open.
        const bool wordSilence =
            tuning.endOnWordSilence && framesSinceLastWord(path, ps) >= tuning.vadPostspeechFrames;
        // The path ends in a word longer than any spoken one: noise the
        // detection hears as speech, which would hold the utterance open
        // for as long as it lasts.
        const bool noise = path.endsInWord && path.words.back().frames() > tuning.maxWordFrames;
        // However the audio goes on, an utterance ends in time: the decoder's
        // memory grows with it and its final waits for its end.
        const bool tooLong = speechSamples >= maxUtteranceSamples;
        if (wordSilence || noise || tooLong) closeUtterance(noise);
    }
    if (uttOpen && !failure) closeUtterance(false);
    applyPending();  // a context set after the last audio still completes

    results.finish(failure ? std::make_exception_ptr(NSErrorException(*failure)) : nullptr);
    if (failure)
        impl->finished.set_exception(std::make_exception_ptr(NSErrorException(*failure)));
    else
        impl->finished.set_value();
}

}  // namespace

SpeechAnalyzer::SpeechAnalyzer(std::vector<std::shared_ptr<SpeechTranscriber>> modules,
                               std::optional<Options>)
    : impl_(std::make_shared<Impl>()) {
    impl_->modules = std::move(modules);
}

SpeechAnalyzer::~SpeechAnalyzer() = default;

std::future<std::shared_ptr<AVAudioFormat>> SpeechAnalyzer::bestAvailableAudioFormat(
    const std::vector<std::shared_ptr<SpeechTranscriber>>& compatibleWith) {
    for (const auto& m : compatibleWith)
        if (!speech_models::modelFor(m->locale().identifier)) return ready(std::shared_ptr<AVAudioFormat>());
    // What the acoustic model was trained on.
    return ready(AVAudioFormat::initWithCommonFormat(AVAudioCommonFormat::PCMFormatInt16, 16000.0, 1, true));
}

std::future<void> SpeechAnalyzer::setContext(const AnalysisContext& context) {
    std::vector<std::string> phrases;
    if (auto it = context.contextualStrings.find(AnalysisContext::ContextualStringsTag::general);
        it != context.contextualStrings.end())
        phrases = it->second;
    std::unique_lock lock(impl_->mutex);
    if (impl_->started) {
        // The decode thread applies it between utterances.
        impl_->pendingContext = std::move(phrases);
        impl_->pendingContextDone.emplace_back();
        return impl_->pendingContextDone.back().get_future();
    }
    try {
        impl_->ensureDecoder();
        impl_->applyContext(phrases);
    } catch (const NSErrorException& e) {
        return failed<void>(e.error());
    }
    return readyVoid();
}

std::future<void> SpeechAnalyzer::start(AnalyzerInputStream inputSequence) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->started)
        return failed<void>(makeError(kAlreadyStarted, "the analyzer has already been started"));
    try {
        impl_->ensureDecoder();
    } catch (const NSErrorException& e) {
        return failed<void>(e.error());
    }
    impl_->started = true;
    runDetached(
        [impl = impl_, input = std::move(inputSequence)]() mutable { decode(impl, std::move(input)); });
    return readyVoid();
}

std::future<void> SpeechAnalyzer::finalizeAndFinishThroughEndOfInput() {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->started) return failed<void>(makeError(kNotStarted, "the analyzer was never started"));
    if (impl_->finalizeAsked)
        return failed<void>(makeError(kAlreadyFinishing, "the analyzer is already finishing"));
    impl_->finalizeAsked = true;
    return impl_->finished.get_future();
}

}  // namespace platform
