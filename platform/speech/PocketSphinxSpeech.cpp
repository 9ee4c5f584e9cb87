// The speech layer backed by the streaming pocketsphinx decoder and the models
// Debian installs. One decoder per analyzer; it runs on the analyzer's own
// thread, which consumes the input queue, so decoding never blocks the
// thread that reads the audio.
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <vector>

#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include "platform/foundation/Detached.h"
#include "platform/speech/CepstralMeanKeeper.h"
#include "platform/speech/HotwordModel.h"
#include "platform/speech/PocketSphinxSpeech.h"
#include "platform/speech/Speech.h"
#include "platform/speech/SpeechDetail.h"
#include "platform/speech/SpeechLocales.h"
#include "platform/speech/SpeechModels.h"
#include "platform/speech/UtteranceRules.h"

namespace platform {

using namespace speech_detail;
using speech_models::SpeechModel;

namespace {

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

struct FileDescriptor {
    int fd = -1;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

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
        const auto& tuning = pocketsphinx::decoderTuning();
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
        // The options the model's feat.params sets go into a copy of it, read
        // from an anonymous in-memory file.
        std::vector<std::pair<std::string, std::string>> commandLine;
        FileDescriptor featParams;
        if (!tuning.extra.empty()) {
            std::ifstream in(model->acousticModel / "feat.params");
            const std::string original{std::istreambuf_iterator<char>(in), {}};
            const std::string copy = pocketsphinx::featureParamsWith(original, tuning.extra, commandLine);
            if (commandLine.size() < tuning.extra.size()) {
                featParams.fd = memfd_create("feat.params", MFD_CLOEXEC);
                if (featParams.fd < 0 ||
                    ::write(featParams.fd, copy.data(), copy.size()) != static_cast<ssize_t>(copy.size()))
                    throw NSErrorException(
                        makeError(kModelLoadFailed, "could not write the feature parameters"));
                commandLine.emplace_back("-featparams", "/proc/self/fd/" + std::to_string(featParams.fd));
            }
        }
        // A benchmark's option replaces the same one above: the parser rejects repeats.
        for (const auto& [name, value] : commandLine) {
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
        // A stream starts from the mean of speech at ordinary levels, unless
        // a benchmark gave one of its own.
        const bool ownMean = std::any_of(tuning.extra.begin(), tuning.extra.end(),
                                         [](const auto& o) { return o.first == "-cmninit"; });
        if (ps && !ownMean)
            CepstralMeanKeeper::setMean(ps, {tuning.cepstralPrior.begin(), tuning.cepstralPrior.end()});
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

// The decoder's best path so far (or the utterance's, once it has ended), on
// the stream's timeline, and the position of its last frame plus one.
struct PathNow {
    WordPath path;
    int framesDecoded = 0;
};

// Feeds one analyzer's audio to the decoder and turns its paths into
// results; the rules over word timings say when an utterance ends and which
// of its words are speech. Runs on the analyzer's own thread.
class Decoding {
public:
    Decoding(SpeechAnalyzer::Impl& impl, const pocketsphinx::DecoderTuning& tuning)
        : impl_(impl),
          ps_(impl.ps),
          tuning_(tuning),
          results_(impl.modules.front()->results().continuation()),
          reportVolatile_(impl.modules.front()->reports(SpeechTranscriber::ReportingOption::volatileResults)),
          withRange_(
              impl.modules.front()->attributes(SpeechTranscriber::ResultAttributeOption::audioTimeRange)),
          rules_({tuning.maxWordFrames, tuning.vadPostspeechFrames, tuning.endOnWordSilence,
                  tuning.maxUtteranceFrames}) {}

    void feed(const std::int16_t* data, std::size_t n) {
        if (!uttOpen_ && !startUtterance()) return;
        if (ps_process_raw(ps_, data, n, FALSE, FALSE) < 0) {
            fail("the recognizer failed to process audio");
            return;
        }
        const auto heard = rules_.fed(n, ps_get_in_speech(ps_) != 0);
        if (warming_) keepForWarmUp(data, n);
        if (heard == UtteranceRules::Heard::nothing) return;
        if (heard == UtteranceRules::Heard::ended) {
            // The decoder's voice-activity detection has closed the utterance.
            closeUtterance(UtteranceRules::End::no);
            return;
        }
        // An utterance that began while noise went on holds the noise's tail:
        // its frames would teach the mean the noise.
        if (warming_ && rules_.beganInNoise()) stopWarmingUp();
        if (warming_) {
            heardFrames_.add(cepstralMean_.totals(ps_));
            if (heardFrames_.frames(tuning_.warmUpFloor) >= tuning_.warmUpFrames && !warmUp()) return;
        }
        const PathNow now = pathNow();
        if (reportVolatile_) {
            auto result = resultOf(now.path, false);
            if (result && lastHyp_ != result->text.characters()) {
                lastHyp_ = result->text.characters();
                results_.yield(std::move(*result));
            }
        }
        if (auto end = rules_.check(now.path, now.framesDecoded); end != UtteranceRules::End::no)
            closeUtterance(end);
    }

    // The input has ended: the open utterance gives its final.
    void finish() {
        if (uttOpen_ && !failure) closeUtterance(UtteranceRules::End::no);
    }

    void applyPending() {
        std::optional<std::vector<std::string>> ctx;
        std::vector<std::promise<void>> done;
        {
            std::lock_guard lock(impl_.mutex);
            ctx.swap(impl_.pendingContext);
            done.swap(impl_.pendingContextDone);
        }
        if (!ctx) return;
        std::exception_ptr error;
        try {
            impl_.applyContext(*ctx);
        } catch (...) {
            error = std::current_exception();
        }
        for (auto& p : done) error ? p.set_exception(error) : p.set_value();
    }

    void finishResults() {
        results_.finish(failure ? std::make_exception_ptr(NSErrorException(*failure)) : nullptr);
    }

    std::optional<NSError> failure;

private:
    void fail(const char* what) { failure = makeError(kDecodingFailed, what); }

    bool startUtterance() {
        applyPending();
        cepstralMean_.save(ps_);
        if (ps_start_utt(ps_) < 0) {
            fail("the recognizer failed to start an utterance");
            return false;
        }
        uttOpen_ = true;
        warming_ = tuning_.warmUp && !meanLearnt_;
        heard_.clear();
        heardFrames_ = {};
        heardFrames_.add(cepstralMean_.totals(ps_));
        return true;
    }

    void closeUtterance(UtteranceRules::End end) {
        uttOpen_ = false;
        warming_ = false;
        heard_.clear();
        lastHyp_.clear();
        if (ps_end_utt(ps_) < 0) {
            fail("the recognizer failed to finish an utterance");
            return;
        }
        const PathNow now = pathNow();
        auto result = resultOf(now.path, true);
        rules_.closed(end, result.has_value());
        if (result) {
            meanLearnt_ = true;
            results_.yield(std::move(*result));
        } else {
            cepstralMean_.restore(ps_);  // noise, not speech
        }
    }

    // The utterance's audio so far, kept for decoding it again: of the
    // lead-in before the speech only its end.
    void keepForWarmUp(const std::int16_t* data, std::size_t n) {
        heard_.insert(heard_.end(), data, data + n);
        if (!rules_.heardSpeech() && heard_.size() > tuning_.maxLeadInSamples) {
            heard_.erase(heard_.begin(), heard_.begin() + static_cast<std::ptrdiff_t>(
                                                              heard_.size() - tuning_.maxLeadInSamples));
        } else if (heard_.size() > tuning_.maxWarmUpSamples) {
            stopWarmingUp();  // frames that never reach the mean: leave this utterance as it is
        }
    }

    void stopWarmingUp() {
        warming_ = false;
        std::vector<std::int16_t>().swap(heard_);
    }

    // The frames that have reached the mean in this utterance, piece by
    // piece as the audio came. The detection can take the lead-in for speech
    // at the start of a stream (near-digital silence does that), and such
    // frames would drag the mean far below the speech's: pieces whose
    // loudness lies more than a floor below the loudest piece's are left out.
    class HeardFrames {
    public:
        void add(const CepstralMeanKeeper::Totals& now) {
            if (started_ && now.frames > last_.frames && now.sum.size() == last_.sum.size()) {
                Piece piece{now.frames - last_.frames, std::vector<double>(now.sum.size())};
                for (std::size_t i = 0; i < now.sum.size(); ++i) piece.sum[i] = now.sum[i] - last_.sum[i];
                loudest_ = std::max(loudest_, piece.loudness());
                pieces_.push_back(std::move(piece));
            } else if (started_ && now.frames < last_.frames) {
                pieces_.clear();  // the decoder has moved its window: start again
            }
            started_ = true;
            last_ = now;
        }
        int frames(float floor) const {
            int n = 0;
            for (const auto& p : pieces_)
                if (p.loudness() >= loudest_ - floor) n += p.frames;
            return n;
        }
        std::vector<float> mean(float floor) const {
            std::vector<double> sum;
            int n = 0;
            for (const auto& p : pieces_) {
                if (p.loudness() < loudest_ - floor) continue;
                if (sum.empty()) sum.assign(p.sum.size(), 0.0);
                for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += p.sum[i];
                n += p.frames;
            }
            std::vector<float> mean(sum.size());
            for (std::size_t i = 0; i < sum.size() && n > 0; ++i) mean[i] = static_cast<float>(sum[i] / n);
            return mean;
        }

    private:
        struct Piece {
            int frames = 0;
            std::vector<double> sum;
            double loudness() const { return sum.empty() ? 0.0 : sum[0] / frames; }
        };
        std::vector<Piece> pieces_;
        double loudest_ = -1e9;
        CepstralMeanKeeper::Totals last_;
        bool started_ = false;
    };

    // Starts the utterance again with a mean that blends the prior and the
    // frames heard so far, and decodes them again. The decoder's frame count
    // runs on through the audio fed a second time; the results' times take
    // it off.
    bool warmUp() {
        warming_ = false;
        // The prior is the mean the utterance started from: the shipped one,
        // or a benchmark's -cmninit.
        const auto heardMean = heardFrames_.mean(tuning_.warmUpFloor);
        const auto prior = cepstralMean_.savedMean();
        if (heardMean.empty() || heardMean.size() != prior.size()) return true;
        std::vector<float> blend(heardMean.size());
        const float n = static_cast<float>(heardFrames_.frames(tuning_.warmUpFloor)),
                    p = static_cast<float>(tuning_.priorFrames);
        for (std::size_t i = 0; i < blend.size(); ++i) blend[i] = (prior[i] * p + heardMean[i] * n) / (p + n);
        if (ps_end_utt(ps_) < 0) {
            uttOpen_ = false;
            fail("the recognizer failed to finish an utterance");
            return false;
        }
        cepstralMean_.restore(ps_);
        cepstralMean_.setMean(ps_, blend);
        if (ps_start_utt(ps_) < 0) {
            uttOpen_ = false;
            fail("the recognizer failed to start an utterance");
            return false;
        }
        timelineShift_ += static_cast<int>((heard_.size() + kSamplesPerFrame / 2) / kSamplesPerFrame);
        lastHyp_.clear();
        const bool fed = ps_process_raw(ps_, heard_.data(), heard_.size(), FALSE, FALSE) >= 0;
        std::vector<std::int16_t>().swap(heard_);
        if (!fed) fail("the recognizer failed to process audio");
        return fed;
    }

    // The path's frames are on the decoder's timeline, which has run on
    // through audio decoded twice. The path of an utterance starts at its
    // first frame; the decoder counts its frames from there.
    PathNow pathNow() const {
        PathNow now;
        bool first = true;
        for (ps_seg_t* seg = ps_seg_iter(ps_); seg; seg = ps_seg_next(seg)) {
            int sf = 0, ef = 0;
            ps_seg_frames(seg, &sf, &ef);
            if (first) now.framesDecoded = sf - timelineShift_ + ps_get_n_frames(ps_);
            first = false;
            const char* word = ps_seg_word(seg);
            now.path.endsInWord = !isFiller(word);
            if (now.path.endsInWord)
                now.path.words.push_back({word, sf - timelineShift_, ef - timelineShift_});
        }
        return now;
    }

    // The path's speech: the decoder's own hypothesis when every word is.
    std::optional<SpeechTranscriber::Result> resultOf(const WordPath& path, bool isFinal) const {
        const auto words = rules_.speechWords(path);
        if (words.empty()) return std::nullopt;
        const auto range = withRange_ ? rangeOf(words) : CMTimeRange::invalid();
        const char* hyp = words.size() == path.words.size() ? ps_get_hyp(ps_, nullptr) : nullptr;
        return SpeechTranscriber::Result{AttributedString(hyp && *hyp ? std::string(hyp) : textOf(words)),
                                         isFinal, range};
    }

    SpeechAnalyzer::Impl& impl_;
    ps_decoder_t* ps_;
    const pocketsphinx::DecoderTuning& tuning_;
    const SpeechTranscriber::ResultSequence::Continuation results_;
    const bool reportVolatile_, withRange_;
    UtteranceRules rules_;
    CepstralMeanKeeper cepstralMean_;
    bool uttOpen_ = false;
    std::string lastHyp_;
    bool meanLearnt_ = false;  // an utterance with words has taught the decoder its mean
    bool warming_ = false;     // this utterance may still warm up
    std::vector<std::int16_t> heard_;
    HeardFrames heardFrames_;
    int timelineShift_ = 0;  // frames the decoder counted twice
};

void decode(std::shared_ptr<SpeechAnalyzer::Impl> impl, AnalyzerInputStream input) {
    pthread_setname_np(pthread_self(), "speech-decode");
    Decoding decoding(*impl, pocketsphinx::decoderTuning());
    std::vector<std::int16_t> samples;
    while (auto item = input.next()) {
        // Keep draining after a failure so the producer is never stuck behind us.
        if (decoding.failure || !item->buffer) continue;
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
        decoding.feed(data, n);
    }
    decoding.finish();
    decoding.applyPending();  // a context set after the last audio still completes

    const auto failure = decoding.failure;
    decoding.finishResults();
    if (failure)
        impl->finished.set_exception(std::make_exception_ptr(NSErrorException(*failure)));
    else
        impl->finished.set_value();
}

}  // namespace

std::shared_ptr<SpeechAnalyzer::Impl> SpeechAnalyzer::makeImpl(
    std::vector<std::shared_ptr<SpeechTranscriber>> modules) {
    auto impl = std::make_shared<Impl>();
    impl->modules = std::move(modules);
    return impl;
}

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

namespace pocketsphinx {

DecoderTuning& decoderTuning() {
    static DecoderTuning tuning;
    return tuning;
}

std::string featureParamsWith(const std::string& featParams,
                              const std::vector<std::pair<std::string, std::string>>& options,
                              std::vector<std::pair<std::string, std::string>>& rest) {
    std::vector<std::pair<std::string, std::string>> lines;  // name and value; a blank name keeps the line
    std::size_t at = 0;
    while (at < featParams.size()) {
        std::size_t eol = featParams.find('\n', at);
        if (eol == std::string::npos) eol = featParams.size();
        const std::string line = featParams.substr(at, eol - at);
        at = eol + 1;
        const auto name = line.find_first_not_of(" \t");
        const auto gap = line.find_first_of(" \t", name);
        const auto value = line.find_first_not_of(" \t", gap);
        if (name == std::string::npos || line[name] != '-' || value == std::string::npos) {
            lines.emplace_back("", line);
            continue;
        }
        lines.emplace_back(line.substr(name, gap - name), line.substr(value));
    }
    rest.clear();
    for (const auto& option : options) {
        // A plain reference: clang 14 cannot capture a structured binding.
        const std::string& name = option.first;
        auto it = std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return l.first == name; });
        if (it != lines.end())
            it->second = option.second;
        else
            rest.push_back(option);
    }
    std::string text;
    for (const auto& [name, value] : lines) text += (name.empty() ? value : name + " " + value) + "\n";
    return text;
}

}  // namespace pocketsphinx

}  // namespace platform
