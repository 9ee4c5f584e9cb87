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

CMTimeRange segmentRange(ps_decoder_t* ps) {
    int first = -1, last = -1;
    for (ps_seg_t* seg = ps_seg_iter(ps); seg; seg = ps_seg_next(seg)) {
        if (isFiller(ps_seg_word(seg))) continue;
        int sf = 0, ef = 0;
        ps_seg_frames(seg, &sf, &ef);
        if (first < 0) first = sf;
        last = ef;
    }
    if (first < 0 || last < first) return CMTimeRange::invalid();
    return CMTimeRange{CMTime::make(first, kFramesPerSecond),
                       CMTime::make(last - first + 1, kFramesPerSecond)};
}

// Frames since the last word of the best path so far ended, when that path
// ends in silence or noise; -1 while it ends in a word, which may still be
// under way.
int framesSinceLastWord(ps_decoder_t* ps) {
    int lastWordEnd = -1;
    bool endsInWord = false;
    for (ps_seg_t* seg = ps_seg_iter(ps); seg; seg = ps_seg_next(seg)) {
        int sf = 0, ef = 0;
        ps_seg_frames(seg, &sf, &ef);
        endsInWord = !isFiller(ps_seg_word(seg));
        if (endsInWord) lastWordEnd = ef;
    }
    if (endsInWord || lastWordEnd < 0) return -1;
    return ps_get_n_frames(ps) - 1 - lastWordEnd;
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
    std::string lastHyp;
    std::vector<std::int16_t> samples;
    CepstralMeanKeeper cepstralMean;

    auto rangeNow = [&] { return withRange ? segmentRange(ps) : CMTimeRange::invalid(); };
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
    auto closeUtterance = [&] {
        uttOpen = false;
        heardSpeech = false;
        lastHyp.clear();
        if (ps_end_utt(ps) < 0) {
            failure = makeError(kDecodingFailed, "the recognizer failed to finish an utterance");
            return;
        }
        const char* hyp = ps_get_hyp(ps, nullptr);
        if (hyp && *hyp)
            results.yield({AttributedString(hyp), true, rangeNow()});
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
        const bool inSpeech = ps_get_in_speech(ps) != 0;
        heardSpeech = heardSpeech || inSpeech;
        if (reportVolatile && inSpeech) {
            const char* hyp = ps_get_hyp(ps, nullptr);
            if (hyp && *hyp && lastHyp != hyp) {
                lastHyp = hyp;
                results.yield({AttributedString(lastHyp), false, rangeNow()});
            }
        }
        // The decoder's voice-activity detection has closed the utterance, or
        // the recognizer has heard no word for as long: the detection can take
        // a breath after the last word for speech and keep it open.
        if (heardSpeech && (!inSpeech || (tuning.endOnWordSilence &&
                                          framesSinceLastWord(ps) >= tuning.vadPostspeechFrames))) {
            closeUtterance();
        }
    }
    if (uttOpen && !failure) closeUtterance();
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
