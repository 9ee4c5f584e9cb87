// The pocketsphinx engine: the streaming decoder with the models Debian
// installs, one decoder per analyzer, fed by the layer's decode thread.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include "platform/speech/SpeechDetail.h"
#include "platform/speech/SpeechEngine.h"
#include "platform/speech/pocketsphinx/CepstralMeanKeeper.h"
#include "platform/speech/pocketsphinx/DecoderTuning.h"
#include "platform/speech/pocketsphinx/Handles.h"
#include "platform/speech/pocketsphinx/HotwordModel.h"
#include "platform/speech/pocketsphinx/SpeechModels.h"
#include "platform/speech/pocketsphinx/UtteranceRules.h"

namespace platform::pocketsphinx {

using namespace speech_detail;

namespace {

// The hotword model is built from every phrase while the analyzer is set
// up: a bound keeps that step short whatever the size of the list.
constexpr std::size_t kMaxHotwordPhrases = 10000;
// The decoder runs well ahead of real time; a second of audio waiting for it
// is all an early end leaves to decode.
constexpr std::chrono::milliseconds kMaxQueuedAudio{1000};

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

// A decoder and the configuration it was made from; the decoder, which
// holds a reference of its own to the configuration, is freed first.
struct Decoder {
    ConfigHandle config;
    DecoderHandle ps;
};

// The decoder for a locale's model, as the tuning sets it up; throws NSErrorException.
Decoder loadDecoder(const std::string& id, const DecoderTuning& tuning) {
    auto model = modelFor(id);
    if (!model) throw NSErrorException(makeError(kModelLoadFailed, "no speech model is known for " + id));
    if (!model->installed())
        throw NSErrorException(makeError(kAssetsNotInstalled, notInstalledMessage(*model)));
    silenceDecoderLog();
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
        const std::string copy = featureParamsWith(original, tuning.extra, commandLine);
        if (commandLine.size() < tuning.extra.size()) {
            featParams.reset(memfd_create("feat.params", MFD_CLOEXEC));
            if (featParams.get() < 0 ||
                ::write(featParams.get(), copy.data(), copy.size()) != static_cast<ssize_t>(copy.size()))
                throw NSErrorException(makeError(kModelLoadFailed, "could not write the feature parameters"));
            commandLine.emplace_back("-featparams", "/proc/self/fd/" + std::to_string(featParams.get()));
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
    Decoder decoder;
    decoder.config.reset(
        cmd_ln_parse_r(nullptr, ps_args(), static_cast<int32>(argv.size()), argv.data(), TRUE));
    if (decoder.config) decoder.ps.reset(ps_init(decoder.config.get()));
    // A stream starts from the mean of speech at ordinary levels, unless
    // a benchmark gave one of its own.
    const bool ownMean = std::any_of(tuning.extra.begin(), tuning.extra.end(),
                                     [](const auto& o) { return o.first == "-cmninit"; });
    if (decoder.ps && !ownMean)
        CepstralMeanKeeper::setMean(decoder.ps.get(),
                                    {tuning.cepstralPrior.begin(), tuning.cepstralPrior.end()});
    if (!decoder.ps)
        throw NSErrorException(makeError(kModelLoadFailed, "the speech model for " + id + " in " +
                                                               model->acousticModel.parent_path().string() +
                                                               " could not be loaded; reinstall " +
                                                               model->package));
    return decoder;
}

// The decoder's best path so far (or the utterance's, once it has ended), on
// the stream's timeline, and the position of its last frame plus one.
struct PathNow {
    WordPath path;
    int framesDecoded = 0;
};

// One analyzer's decoder: feeds it the audio and turns its paths into
// results; the rules over word timings say when an utterance ends and which
// of its words are speech. From start on, used by the decode thread alone.
class PocketSphinxRecognizer final : public speech::Recognizer {
public:
    PocketSphinxRecognizer(Decoder decoder, const DecoderTuning& tuning, const speech::RecognizerSetup& setup)
        : decoder_(std::move(decoder)),
          ps_(decoder_.ps.get()),
          tuning_(tuning),
          withRange_(setup.audioTimeRange),
          rules_({tuning.maxWordFrames, tuning.vadPostspeechFrames, tuning.endOnWordSilence,
                  tuning.maxUtteranceFrames}) {}

    void setContext(const std::vector<std::string>& phrases) override {
        applyHotwords(ps_, decoder_.config.get(), tuning_.hotwordWeight, phrases);
    }

    bool betweenUtterances() const override { return !uttOpen_; }

    void feed(const speech::AudioBlock& block, const speech::ResultSink& results) override {
        if (!block.int16.empty()) feed(block.int16.data(), block.int16.size(), results);
    }

    void finish(const speech::ResultSink& results) override {
        if (uttOpen_) closeUtterance(UtteranceRules::End::no, results);
    }

private:
    [[noreturn]] static void fail(const char* what) {
        throw NSErrorException(makeError(kDecodingFailed, what));
    }

    void feed(const std::int16_t* data, std::size_t n, const speech::ResultSink& results) {
        if (!uttOpen_) startUtterance();
        if (ps_process_raw(ps_, data, n, FALSE, FALSE) < 0) fail("the recognizer failed to process audio");
        const auto heard = rules_.fed(n, ps_get_in_speech(ps_) != 0);
        if (warming_) keepForWarmUp(data, n);
        if (heard == UtteranceRules::Heard::nothing) return;
        if (heard == UtteranceRules::Heard::ended) {
            // The decoder's voice-activity detection has closed the utterance.
            closeUtterance(UtteranceRules::End::no, results);
            return;
        }
        // An utterance that began while noise went on holds the noise's tail:
        // its frames would teach the mean the noise.
        if (warming_ && rules_.beganInNoise()) stopWarmingUp();
        if (warming_) {
            heardFrames_.add(cepstralMean_.totals(ps_));
            if (heardFrames_.frames(tuning_.warmUpFloor) >= tuning_.warmUpFrames) warmUp();
        }
        const PathNow now = pathNow();
        if (results.wantsVolatile()) {
            auto result = resultOf(now.path, false);
            if (result && lastHyp_ != result->text.characters()) {
                lastHyp_ = result->text.characters();
                results.yield(std::move(*result));
            }
        }
        if (auto end = rules_.check(now.path, now.framesDecoded); end != UtteranceRules::End::no)
            closeUtterance(end, results);
    }

    void startUtterance() {
        cepstralMean_.save(ps_);
        if (ps_start_utt(ps_) < 0) fail("the recognizer failed to start an utterance");
        uttOpen_ = true;
        warming_ = tuning_.warmUp && !meanLearnt_;
        heard_.clear();
        heardFrames_ = {};
        heardFrames_.add(cepstralMean_.totals(ps_));
    }

    void closeUtterance(UtteranceRules::End end, const speech::ResultSink& results) {
        uttOpen_ = false;
        warming_ = false;
        heard_.clear();
        lastHyp_.clear();
        if (ps_end_utt(ps_) < 0) fail("the recognizer failed to finish an utterance");
        const PathNow now = pathNow();
        auto result = resultOf(now.path, true);
        rules_.closed(end, result.has_value());
        if (result) {
            meanLearnt_ = true;
            results.yield(std::move(*result));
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
    void warmUp() {
        warming_ = false;
        // The prior is the mean the utterance started from: the shipped one,
        // or a benchmark's -cmninit.
        const auto heardMean = heardFrames_.mean(tuning_.warmUpFloor);
        const auto prior = cepstralMean_.savedMean();
        if (heardMean.empty() || heardMean.size() != prior.size()) return;
        std::vector<float> blend(heardMean.size());
        const float n = static_cast<float>(heardFrames_.frames(tuning_.warmUpFloor)),
                    p = static_cast<float>(tuning_.priorFrames);
        for (std::size_t i = 0; i < blend.size(); ++i) blend[i] = (prior[i] * p + heardMean[i] * n) / (p + n);
        if (ps_end_utt(ps_) < 0) {
            uttOpen_ = false;
            fail("the recognizer failed to finish an utterance");
        }
        cepstralMean_.restore(ps_);
        cepstralMean_.setMean(ps_, blend);
        if (ps_start_utt(ps_) < 0) {
            uttOpen_ = false;
            fail("the recognizer failed to start an utterance");
        }
        timelineShift_ += static_cast<int>((heard_.size() + kSamplesPerFrame / 2) / kSamplesPerFrame);
        lastHyp_.clear();
        const bool fed = ps_process_raw(ps_, heard_.data(), heard_.size(), FALSE, FALSE) >= 0;
        std::vector<std::int16_t>().swap(heard_);
        if (!fed) fail("the recognizer failed to process audio");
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

    Decoder decoder_;
    ps_decoder_t* ps_;
    const DecoderTuning& tuning_;
    const bool withRange_;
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

class PocketSphinxEngine final : public speech::SpeechEngine {
public:
    std::vector<std::string> supportedLocales() const override {
        std::vector<std::string> ids;
        for (const auto& m : knownModels()) ids.push_back(m.localeIdentifier);
        return ids;
    }

    speech::AssetState assetState(const std::string& locale) const override {
        auto model = modelFor(locale);
        if (!model)
            throw NSErrorException(makeError(kAssetsNotInstalled, "no speech model is known for " + locale));
        return model->installed() ? speech::AssetState::installed : speech::AssetState::needsInstall;
    }

    void installAssets(const std::string& locale, Progress&) override {
        // Nothing is fetched at run time: the request can only say what to install.
        auto model = modelFor(locale);
        if (model && model->installed()) return;
        throw NSErrorException(
            makeError(kAssetsNotInstalled,
                      model ? notInstalledMessage(*model) : "no speech model is known for " + locale));
    }

    std::shared_ptr<AVAudioFormat> audioFormat(const std::string& locale) const override {
        if (!modelFor(locale)) return nullptr;
        // What the acoustic model was trained on.
        return AVAudioFormat::initWithCommonFormat(AVAudioCommonFormat::PCMFormatInt16,
                                                   static_cast<double>(kSampleRate), 1, true);
    }

    SpeechLimits limits() const override { return {kMaxHotwordPhrases, kMaxQueuedAudio}; }

    std::unique_ptr<speech::Recognizer> makeRecognizer(const speech::RecognizerSetup& setup) override {
        const auto& tuning = decoderTuning();
        return std::make_unique<PocketSphinxRecognizer>(loadDecoder(setup.locale, tuning), tuning, setup);
    }
};

const speech::SpeechEngineRegistrar registrar{"pocketsphinx",
                                              [] { return std::make_shared<PocketSphinxEngine>(); }};

}  // namespace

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

}  // namespace platform::pocketsphinx
