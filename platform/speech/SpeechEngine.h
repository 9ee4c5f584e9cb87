#pragma once
// The speech layer's engines: the recognizers that stand behind Speech.h.
// The transcriber's statics, the analyzer and its decode thread are written
// once (SpeechAnalyzer.cpp) over this interface; an engine answers for its
// locales, its assets, its audio format and its limits, and makes one
// recognizer per analyzer.
//
// Engines register by name (SpeechEngineRegistrar); a process uses one. The
// layer prefers its own order of the engines linked in (kEnginePreference);
// the environment variable VOCRIN_ENGINE names another. Test builds link the
// scripted engine instead of the real ones, and the same rule chooses it.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio/AVAudio.h"
#include "platform/foundation/NSError.h"
#include "platform/speech/Speech.h"
#include "platform/speech/SpeechLimits.h"
#include "platform/speech/SpeechLocales.h"

namespace platform::speech {

// The environment variable that names the engine to use instead of the default.
inline constexpr const char* kEngineVariable = "VOCRIN_ENGINE";

// One block of the analyzer's input, as the engine takes it: mono, at the
// rate of the engine's format, in its sample type (the other span is empty).
struct AudioBlock {
    std::span<const std::int16_t> int16;
    std::span<const float> float32;
    // Position of the block's first sample on the stream's timeline: samples
    // since the start of the input, the blocks placed back to back.
    std::int64_t sampleTime = 0;
    // More input is already waiting behind this block: an engine that has
    // fallen behind can leave out work that only serves the present.
    bool moreWaiting = false;
    std::size_t size() const { return int16.empty() ? float32.size() : int16.size(); }
};

// Where a recognizer's results go: the module's result sequence, with the
// module's options applied (no volatile result unless asked for, no time
// range unless asked for), so that every engine honours them alike.
class ResultSink {
public:
    ResultSink(SpeechTranscriber::ResultSequence::Continuation results, bool volatileResults,
               bool audioTimeRange)
        : results_(std::move(results)), volatileResults_(volatileResults), audioTimeRange_(audioTimeRange) {}

    // Whether volatile results are wanted at all: an engine can skip the work.
    bool wantsVolatile() const { return volatileResults_; }
    void yield(SpeechTranscriber::Result result) const {
        if (!result.isFinal && !volatileResults_) return;
        if (!audioTimeRange_) result.range = CMTimeRange::invalid();
        results_.yield(std::move(result));
    }
    // Ends the results, with a failure when given, while the analysis itself
    // may still complete. Only the first end counts; the decode thread ends
    // them in any case once the input is done.
    void end(std::exception_ptr failure = nullptr) const { results_.finish(std::move(failure)); }

private:
    SpeechTranscriber::ResultSequence::Continuation results_;
    bool volatileResults_, audioTimeRange_;
};

// What a recognizer is made for: the module's supported locale and options.
struct RecognizerSetup {
    std::string locale;  // an identifier of the engine's supportedLocales()
    bool volatileResults = false;
    bool fastResults = false;
    bool audioTimeRange = false;
};

// One analyzer's recognizer. Made on the caller's thread when the analyzer
// first needs it (a context set before start, or start); from start on it is
// used by the decode thread alone. Failures are NSErrorException.
class Recognizer {
public:
    virtual ~Recognizer() = default;
    // The contextual strings for the analysis that follows, replacing any
    // before. Called before start, or on the decode thread between
    // utterances (see betweenUtterances).
    virtual void setContext(const std::vector<std::string>& phrases) = 0;
    // Last step of start, before the decode thread runs; a failure fails start.
    virtual void start() {}
    // Whether no utterance is open: a context waiting for the decode thread
    // is applied only then, never in the middle of a sentence.
    virtual bool betweenUtterances() const = 0;
    // The next block of input. A failure ends the analysis: the results end
    // with it and no further block is fed.
    virtual void feed(const AudioBlock& block, const ResultSink& results) = 0;
    // The input has ended: the open utterance gives its final.
    virtual void finish(const ResultSink& results) = 0;
};

// What a locale's assets need before a recognizer can be made.
enum class AssetState { installed, needsInstall };

class SpeechEngine {
public:
    virtual ~SpeechEngine() = default;

    // Whether speech analysis can run here at all (the question a system
    // version test answers).
    virtual bool available() const { return true; }

    // The locale identifiers the engine transcribes, and how a requested
    // locale matches one of them (language and region, or language alone).
    virtual std::vector<std::string> supportedLocales() const = 0;
    virtual speech_detail::LocaleMatch localeMatch() const {
        return speech_detail::LocaleMatch::languageAndRegion;
    }
    // The supported identifier equivalent to a requested one, or none. By
    // default one of supportedLocales(), matched as localeMatch() says; an
    // engine whose languages have no fixed region answers for itself.
    virtual std::optional<std::string> equivalentLocale(const std::string& requested) const {
        return speech_detail::equivalentLocale(requested, supportedLocales(), localeMatch());
    }

    // Whether the assets of a supported locale are in place; a failure
    // (NSErrorException) when that cannot be told.
    virtual AssetState assetState(const std::string& locale) const = 0;
    // Puts them in place, reporting how far it has come; NSErrorException
    // when it cannot. Runs on the caller's thread.
    virtual void installAssets(const std::string& locale, Progress& progress) = 0;

    // The format the engine wants its input in, or none for a locale it
    // cannot analyse.
    virtual std::shared_ptr<AVAudioFormat> audioFormat(const std::string& locale) const = 0;

    virtual SpeechLimits limits() const = 0;

    // Loads what the recognizer needs; NSErrorException when it cannot.
    virtual std::unique_ptr<Recognizer> makeRecognizer(const RecognizerSetup& setup) = 0;
};

// The engines the layer prefers, best first, when VOCRIN_ENGINE names none.
// Engines linked in but not listed come after these, by name.
inline constexpr std::string_view kEnginePreference[] = {"whisper", "pocketsphinx"};

// Registers an engine under its name, at static initialisation: a static
// object of this type in the engine's source. Its library is linked whole
// (see CMakeLists.txt), so the object is never dropped by the linker.
struct SpeechEngineRegistrar {
    SpeechEngineRegistrar(std::string name, std::function<std::shared_ptr<SpeechEngine>()> make);
};

// The names registered, in the order the default is chosen from.
std::vector<std::string> registeredEngines();

// The engine for a requested name (none or empty: the default); an
// NSErrorException when no engine has that name or none is linked in. The
// engine is made once per process, on its first request.
std::shared_ptr<SpeechEngine> engineNamed(const std::optional<std::string>& name);

// The engine of this process, as VOCRIN_ENGINE chooses it, or the error of
// that choice; decided once.
std::shared_ptr<SpeechEngine> currentEngine();

}  // namespace platform::speech
