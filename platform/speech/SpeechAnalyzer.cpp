// The speech layer over any engine: the transcriber's statics, the asset
// inventory, the analyzer and its decode thread. One recognizer per
// analyzer; it runs on the analyzer's own thread, which consumes the input
// queue, so decoding never blocks the thread that reads the audio.
#include <pthread.h>

#include <algorithm>

#include "platform/foundation/Detached.h"
#include "platform/speech/Speech.h"
#include "platform/speech/SpeechAvailability.h"
#include "platform/speech/SpeechDetail.h"
#include "platform/speech/SpeechEngine.h"

namespace platform {

using namespace speech_detail;
using speech::currentEngine;

// ---- values ----

SpeechTranscriber::SpeechTranscriber(Locale locale, OptionSet<TranscriptionOption> transcriptionOptions,
                                     OptionSet<ReportingOption> reportingOptions,
                                     OptionSet<ResultAttributeOption> attributeOptions)
    : locale_(std::move(locale)),
      transcriptionOptions_(transcriptionOptions),
      reportingOptions_(reportingOptions),
      attributeOptions_(attributeOptions),
      results_() {}

std::int64_t Progress::completedUnitCount() const {
    std::lock_guard lock(mutex_);
    return completed_;
}

std::int64_t Progress::totalUnitCount() const {
    std::lock_guard lock(mutex_);
    return total_;
}

double Progress::fractionCompleted() const {
    std::lock_guard lock(mutex_);
    return total_ > 0 ? static_cast<double>(completed_) / static_cast<double>(total_) : 0.0;
}

void Progress::setHandler(std::function<void(std::int64_t, std::int64_t)> handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

void Progress::update(std::int64_t completed, std::int64_t total) {
    std::function<void(std::int64_t, std::int64_t)> handler;
    {
        std::lock_guard lock(mutex_);
        if (completed == completed_ && total == total_) return;
        completed_ = completed;
        total_ = total;
        handler = handler_;
    }
    if (handler) handler(completed, total);
}

std::future<void> AssetInstallationRequest::downloadAndInstall() {
    std::promise<void> done;
    try {
        if (install_) install_(*progress_);
        done.set_value();
    } catch (...) {
        done.set_exception(std::current_exception());
    }
    return done.get_future();
}

// ---- what the engine answers for ----

bool speechAnalysisAvailable() {
    try {
        return currentEngine()->available();
    } catch (const NSErrorException&) {
        return true;  // the transcriber's first call says what is wrong
    }
}

SpeechLimits speechLimits() {
    try {
        return currentEngine()->limits();
    } catch (const NSErrorException&) {
        return {};
    }
}

std::future<std::optional<Locale>> SpeechTranscriber::supportedLocale(const Locale& equivalentTo) {
    try {
        const auto engine = currentEngine();
        auto match =
            equivalentLocale(equivalentTo.identifier, engine->supportedLocales(), engine->localeMatch());
        return ready<std::optional<Locale>>(match ? std::optional<Locale>(Locale(*match)) : std::nullopt);
    } catch (const NSErrorException& e) {
        return failed<std::optional<Locale>>(e.error());
    }
}

std::future<std::shared_ptr<AssetInstallationRequest>> AssetInventory::assetInstallationRequest(
    const std::vector<std::shared_ptr<SpeechTranscriber>>& supporting) {
    try {
        const auto engine = currentEngine();
        std::vector<std::string> missing;
        for (const auto& module : supporting)
            if (engine->assetState(module->locale().identifier) == speech::AssetState::needsInstall)
                missing.push_back(module->locale().identifier);
        if (missing.empty()) return ready(std::shared_ptr<AssetInstallationRequest>());
        return ready(std::make_shared<AssetInstallationRequest>([engine, missing](Progress& progress) {
            for (const auto& locale : missing) engine->installAssets(locale, progress);
        }));
    } catch (const NSErrorException& e) {
        return failed<std::shared_ptr<AssetInstallationRequest>>(e.error());
    }
}

std::future<std::shared_ptr<AVAudioFormat>> SpeechAnalyzer::bestAvailableAudioFormat(
    const std::vector<std::shared_ptr<SpeechTranscriber>>& compatibleWith) {
    try {
        const auto engine = currentEngine();
        std::shared_ptr<AVAudioFormat> format;
        for (const auto& m : compatibleWith) {
            auto f = engine->audioFormat(m->locale().identifier);
            // Modules that want different formats cannot share one input.
            if (!f || (format && (f->commonFormat() != format->commonFormat() ||
                                  f->sampleRate() != format->sampleRate() ||
                                  f->channelCount() != format->channelCount())))
                return ready(std::shared_ptr<AVAudioFormat>());
            format = std::move(f);
        }
        return ready(std::move(format));
    } catch (const NSErrorException& e) {
        return failed<std::shared_ptr<AVAudioFormat>>(e.error());
    }
}

// ---- analyzer ----

struct SpeechAnalyzer::Impl {
    std::vector<std::shared_ptr<SpeechTranscriber>> modules;

    std::mutex mutex;  // guards the fields below until the decode thread owns the recognizer
    std::unique_ptr<speech::Recognizer> recognizer;
    bool wantsFloat = false;  // the engine takes float samples, not 16-bit ones
    bool started = false;
    bool finalizeAsked = false;
    std::promise<void> finished;

    // A context set while decoding waits for the next utterance boundary.
    std::optional<std::vector<std::string>> pendingContext;
    std::vector<std::promise<void>> pendingContextDone;

    // Makes the recognizer on first use; throws NSErrorException.
    void ensureRecognizer() {
        if (recognizer) return;
        const auto engine = currentEngine();
        if (modules.empty())
            throw NSErrorException(makeError(kModelLoadFailed, "the analyzer has no module"));
        const auto& module = *modules.front();
        speech::RecognizerSetup setup{
            module.locale().identifier, module.reports(SpeechTranscriber::ReportingOption::volatileResults),
            module.reports(SpeechTranscriber::ReportingOption::fastResults),
            module.attributes(SpeechTranscriber::ResultAttributeOption::audioTimeRange)};
        recognizer = engine->makeRecognizer(setup);
        const auto format = engine->audioFormat(setup.locale);
        wantsFloat = format && format->commonFormat() == AVAudioCommonFormat::PCMFormatFloat32;
    }

    // On the decode thread, between utterances.
    void applyPending() {
        std::optional<std::vector<std::string>> ctx;
        std::vector<std::promise<void>> done;
        {
            std::lock_guard lock(mutex);
            ctx.swap(pendingContext);
            done.swap(pendingContextDone);
        }
        if (!ctx) return;
        std::exception_ptr error;
        try {
            recognizer->setContext(*ctx);
        } catch (...) {
            error = std::current_exception();
        }
        for (auto& p : done) error ? p.set_exception(error) : p.set_value();
    }
};

namespace {

// The buffer's first channel in the sample type the engine takes, converted
// into `int16` or `floats` when it comes in the other.
speech::AudioBlock blockOf(const AVAudioPCMBuffer& buf, bool wantsFloat, std::vector<std::int16_t>& int16,
                           std::vector<float>& floats) {
    const std::size_t n = buf.frameLength();
    speech::AudioBlock block;
    if (n == 0) return block;
    const std::int16_t* i = buf.int16ChannelData();
    const float* f = buf.floatChannelData();
    if (wantsFloat) {
        if (f) {
            block.float32 = {f, n};
        } else if (i) {
            floats.resize(n);
            for (std::size_t k = 0; k < n; ++k) floats[k] = static_cast<float>(i[k]) / 32768.0f;
            block.float32 = floats;
        }
    } else {
        if (i) {
            block.int16 = {i, n};
        } else if (f) {
            int16.resize(n);
            for (std::size_t k = 0; k < n; ++k)
                int16[k] = static_cast<std::int16_t>(std::clamp(f[k], -1.0f, 1.0f) * 32767.0f);
            block.int16 = int16;
        }
    }
    return block;
}

void decode(std::shared_ptr<SpeechAnalyzer::Impl> impl, AnalyzerInputStream input) {
    pthread_setname_np(pthread_self(), "speech-decode");
    speech::Recognizer& recognizer = *impl->recognizer;
    const auto& module = *impl->modules.front();
    const speech::ResultSink results(
        module.results().continuation(), module.reports(SpeechTranscriber::ReportingOption::volatileResults),
        module.attributes(SpeechTranscriber::ResultAttributeOption::audioTimeRange));
    std::optional<NSError> failure;
    const auto attempt = [&failure](auto&& step) {
        try {
            step();
        } catch (const NSErrorException& e) {
            failure = e.error();
        } catch (const std::exception& e) {
            failure = makeError(kDecodingFailed, e.what());
        }
    };
    std::vector<std::int16_t> int16;
    std::vector<float> floats;
    std::int64_t sampleTime = 0;
    while (auto item = input.next()) {
        // Keep draining after a failure so the producer is never stuck behind us.
        if (failure || !item->buffer) continue;
        speech::AudioBlock block = blockOf(*item->buffer, impl->wantsFloat, int16, floats);
        block.sampleTime = sampleTime;
        sampleTime += static_cast<std::int64_t>(block.size());
        if (recognizer.betweenUtterances()) impl->applyPending();
        attempt([&] { recognizer.feed(block, results); });
    }
    if (!failure) attempt([&] { recognizer.finish(results); });
    impl->applyPending();  // a context set after the last audio still completes

    const auto error = failure ? std::make_exception_ptr(NSErrorException(*failure)) : nullptr;
    results.end(error);
    if (error)
        impl->finished.set_exception(error);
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

std::future<void> SpeechAnalyzer::setContext(const AnalysisContext& context) {
    std::vector<std::string> phrases;
    if (auto it = context.contextualStrings.find(AnalysisContext::ContextualStringsTag::general);
        it != context.contextualStrings.end())
        phrases = it->second;
    // Beyond the engine's limit a phrase is not used.
    if (const auto limit = speechLimits().maxContextualStrings; phrases.size() > limit) phrases.resize(limit);
    std::unique_lock lock(impl_->mutex);
    if (impl_->started) {
        // The decode thread applies it between utterances.
        impl_->pendingContext = std::move(phrases);
        impl_->pendingContextDone.emplace_back();
        return impl_->pendingContextDone.back().get_future();
    }
    try {
        impl_->ensureRecognizer();
        impl_->recognizer->setContext(phrases);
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
        impl_->ensureRecognizer();
        impl_->recognizer->start();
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
