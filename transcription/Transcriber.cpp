// The transcription run: every step from the locale to the last result, in
// the order the host relies on ("ready" means the analyzer is running and
// audio is about to be read).
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <exception>
#include <future>
#include <limits>
#include <thread>

#include "platform/speech/Speech.h"
#include "transcription/AudioIntake.h"
#include "transcription/Events.h"
#include "transcription/ReportResults.h"
#include "transcription/Transcriber.h"

namespace {

[[noreturn]] void endWith(const Event& error, int status) {
    emit(error);
    _exit(status);
}

}  // namespace

void Transcriber::run() {
    using namespace platform;

    const Locale requested(args.locale);
    const std::optional<Locale> locale = SpeechTranscriber::supportedLocale(requested).get();
    if (!locale) endWith(event::localeNotSupported(args.locale), 2);

    auto module = std::make_shared<SpeechTranscriber>(
        *locale, OptionSet<SpeechTranscriber::TranscriptionOption>{},
        OptionSet<SpeechTranscriber::ReportingOption>{SpeechTranscriber::ReportingOption::volatileResults,
                                                       SpeechTranscriber::ReportingOption::fastResults},
        OptionSet<SpeechTranscriber::ResultAttributeOption>{SpeechTranscriber::ResultAttributeOption::audioTimeRange});
    const std::vector<std::shared_ptr<SpeechTranscriber>> modules{module};

    if (auto request = AssetInventory::assetInstallationRequest(modules).get()) {
        logErr(diagnostic::downloadingAssets(locale->identifier));
        request->downloadAndInstall().get();
    }

    SpeechAnalyzer analyzer(modules);

    if (args.hotwords) {
        std::vector<std::string> names;
        std::size_t dropped = 0;
        try {
            names = readHotwords(*args.hotwords, &dropped);
        } catch (...) {
            // Hotwords are optional: an unreadable list means none.
        }
        if (dropped > 0) logErr(diagnostic::hotwordsDropped(dropped, kMaxHotwords, kMaxHotwordBytes));
        if (!names.empty()) {
            AnalysisContext context;
            context.contextualStrings[AnalysisContext::ContextualStringsTag::general] = names;
            analyzer.setContext(context).get();
        }
    }

    const std::shared_ptr<AVAudioFormat> analyzerFormat = SpeechAnalyzer::bestAvailableAudioFormat(modules).get();
    if (!analyzerFormat) endWith(event::noAnalyzerFormat(), 2);

    const auto readSize = readSizeFor(args.rate);
    std::shared_ptr<AVAudioFormat> inputFormat =
        readSize ? AVAudioFormat::initWithCommonFormat(AVAudioCommonFormat::PCMFormatInt16, args.rate, 1, true)
                 : nullptr;
    std::shared_ptr<AVAudioConverter> converter =
        inputFormat ? AVAudioConverter::initFromFormat(inputFormat, analyzerFormat) : nullptr;
    if (!converter) endWith(event::cannotConvert(args.rate), 2);

    AnalyzerInputStream queue;

    // The results task runs beside the analyzer from before it starts.
    std::promise<void> resultsDone;
    std::future<void> results = resultsDone.get_future();
    std::thread([module, speaker = args.speaker, done = std::move(resultsDone)]() mutable {
        try {
            reportResults(*module, speaker);
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    }).detach();

    analyzer.start(queue).get();

    emit(event::ready(args.speaker, locale->identifier, analyzerFormat->sampleRate(),
                      analyzerFormat->channelCount()));

    // Audio is read only now, on the "stdin-reader" thread; never joined.
    std::future<void> reader = startReader(*readSize, inputFormat, analyzerFormat, converter, queue.continuation());

    analyzer.finalizeAndFinishThroughEndOfInput().get();
    results.get();
    // Only now, so that what was read is reported before a read failure
    // ends the run: a normal end means all of the input was read.
    reader.get();
}
