#pragma once
// On-device speech analysis: a transcriber module, the analyzer that feeds it
// audio, the hotword context and the asset inventory. Behind these
// declarations stands one of the layer's engines (SpeechEngine.h), chosen
// when the process first uses the layer: a real recognizer, or in test
// builds a scripted one.
#include <cstdint>
#include <functional>
#include <future>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/AVAudio.h"
#include "platform/foundation/AsyncStream.h"
#include "platform/foundation/NSError.h"
#include "platform/speech/AnalyzerInput.h"
#include "platform/speech/CMTime.h"

namespace platform {

// Error domain of every failure the speech layer reports.
inline constexpr const char* kSpeechErrorDomain = "platform.speech";

struct Locale {
    std::string identifier;
    Locale() = default;
    explicit Locale(std::string id) : identifier(std::move(id)) {}
};

// Text made of runs; a run's attributes are not modelled, only its characters.
class AttributedString {
public:
    struct Run {
        std::string text;
    };
    AttributedString() = default;
    explicit AttributedString(std::string text) { runs_.push_back({std::move(text)}); }
    explicit AttributedString(std::vector<Run> runs) : runs_(std::move(runs)) {}

    // All characters in order, attributes dropped, no separators added.
    std::string characters() const {
        std::string out;
        for (const auto& run : runs_) out += run.text;
        return out;
    }

private:
    std::vector<Run> runs_;
};

// A small set of enum flags.
template <typename E>
class OptionSet {
public:
    OptionSet() = default;
    OptionSet(std::initializer_list<E> members) {
        for (E m : members) bits_ |= static_cast<unsigned>(m);
    }
    bool contains(E member) const { return (bits_ & static_cast<unsigned>(member)) != 0; }
    bool empty() const { return bits_ == 0; }

private:
    unsigned bits_ = 0;
};

class SpeechTranscriber {
public:
    // None is modelled: the recognizer's text is taken as it comes.
    enum class TranscriptionOption : unsigned {};
    enum class ReportingOption : unsigned { volatileResults = 1, fastResults = 2 };
    enum class ResultAttributeOption : unsigned { audioTimeRange = 1 };

    struct Result {
        AttributedString text;
        bool isFinal = false;
        CMTimeRange range;
    };

    // The results as the foundation's stream. One consumer; the analyzer is
    // the producer (through continuation()). A failed sequence throws
    // NSErrorException from next(), after the results before the failure
    // have been delivered.
    using ResultSequence = AsyncStream<Result>;

    // The supported locale equivalent to the given one, or none.
    static std::future<std::optional<Locale>> supportedLocale(const Locale& equivalentTo);

    SpeechTranscriber(Locale locale, OptionSet<TranscriptionOption> transcriptionOptions,
                      OptionSet<ReportingOption> reportingOptions,
                      OptionSet<ResultAttributeOption> attributeOptions);

    const Locale& locale() const { return locale_; }
    bool reports(ReportingOption option) const { return reportingOptions_.contains(option); }
    bool attributes(ResultAttributeOption option) const { return attributeOptions_.contains(option); }
    const ResultSequence& results() const { return results_; }

private:
    Locale locale_;
    OptionSet<TranscriptionOption> transcriptionOptions_;
    OptionSet<ReportingOption> reportingOptions_;
    OptionSet<ResultAttributeOption> attributeOptions_;
    ResultSequence results_;
};

class AnalysisContext {
public:
    enum class ContextualStringsTag { general };
    std::map<ContextualStringsTag, std::vector<std::string>> contextualStrings;
};

// How far a piece of work has come: units done of a total (bytes, for a
// download); the total is 0 while it is unknown. Read from any thread; the
// handler runs on the working thread each time the counts change.
class Progress {
public:
    std::int64_t completedUnitCount() const;
    std::int64_t totalUnitCount() const;
    // 0 while the total is unknown.
    double fractionCompleted() const;
    void setHandler(std::function<void(std::int64_t completed, std::int64_t total)> handler);
    // The worker's side.
    void update(std::int64_t completed, std::int64_t total);

private:
    mutable std::mutex mutex_;
    std::int64_t completed_ = 0, total_ = 0;
    std::function<void(std::int64_t, std::int64_t)> handler_;
};

class AssetInstallationRequest {
public:
    explicit AssetInstallationRequest(std::function<void(Progress&)> install)
        : install_(std::move(install)), progress_(std::make_shared<Progress>()) {}
    // Completes once the assets are in place; fails with NSErrorException.
    std::future<void> downloadAndInstall();
    // The installation's progress; set a handler before downloadAndInstall.
    Progress& progress() const { return *progress_; }

private:
    std::function<void(Progress&)> install_;
    std::shared_ptr<Progress> progress_;
};

class AssetInventory {
public:
    // A request when assets must be installed first; empty when they are in
    // place. Fails with NSErrorException.
    static std::future<std::shared_ptr<AssetInstallationRequest>> assetInstallationRequest(
        const std::vector<std::shared_ptr<SpeechTranscriber>>& supporting);
};

class SpeechAnalyzer {
public:
    struct Options {};

    SpeechAnalyzer(std::vector<std::shared_ptr<SpeechTranscriber>> modules,
                   std::optional<Options> options = std::nullopt);
    ~SpeechAnalyzer();
    SpeechAnalyzer(const SpeechAnalyzer&) = delete;
    SpeechAnalyzer& operator=(const SpeechAnalyzer&) = delete;

    // The format the analyzer wants its audio in, or none.
    static std::future<std::shared_ptr<AVAudioFormat>> bestAvailableAudioFormat(
        const std::vector<std::shared_ptr<SpeechTranscriber>>& compatibleWith);

    // Applies to all analysis that follows. Fails with NSErrorException.
    std::future<void> setContext(const AnalysisContext& context);

    // Completes once analysis has started; the analyzer then consumes the
    // sequence on a thread of its own.
    std::future<void> start(AnalyzerInputStream inputSequence);

    // Completes once the input has been finished by its producer, all of it
    // has been analysed and the last result delivered; the modules' result
    // sequences have ended by then.
    std::future<void> finalizeAndFinishThroughEndOfInput();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace platform
