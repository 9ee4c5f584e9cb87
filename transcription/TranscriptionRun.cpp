// The transcription run: every step from the locale to the last result, in
// the order the host relies on ("ready" means the analyzer is running and
// audio is about to be read).
#include <unistd.h>

#include <cstdint>
#include <future>
#include <memory>
#include <vector>

#include "platform/foundation/Detached.h"
#include "platform/foundation/NSError.h"
#include "platform/foundation/PosixIO.h"
#include "platform/speech/Speech.h"
#include "platform/speech/SpeechLimits.h"
#include "transcription/AudioIntake.h"
#include "transcription/DownloadProgress.h"
#include "transcription/Events.h"
#include "transcription/Hotwords.h"
#include "transcription/ReportResults.h"
#include "transcription/TranscriptionRun.h"

std::optional<SetupFailure> TranscriptionRun::run() {
    using namespace platform;

    const Locale requested(args.locale);
    const std::optional<Locale> locale = SpeechTranscriber::supportedLocale(requested).get();
    if (!locale) return SetupFailure{event::localeNotSupported(args.locale), 2};

    auto module = std::make_shared<SpeechTranscriber>(
        *locale, OptionSet<SpeechTranscriber::TranscriptionOption>{},
        OptionSet<SpeechTranscriber::ReportingOption>{SpeechTranscriber::ReportingOption::volatileResults,
                                                      SpeechTranscriber::ReportingOption::fastResults},
        OptionSet<SpeechTranscriber::ResultAttributeOption>{
            SpeechTranscriber::ResultAttributeOption::audioTimeRange});
    const std::vector<std::shared_ptr<SpeechTranscriber>> modules{module};

    if (auto request = AssetInventory::assetInstallationRequest(modules).get()) {
        logErr(diagnostic::downloadingAssets(locale->identifier));
        // A few hundred megabytes can take minutes: say how far it has come.
        auto shown = std::make_shared<DownloadProgress>(posix::isTerminal(STDERR_FILENO));
        request->progress().setHandler(
            [shown](std::int64_t received, std::int64_t total) { shown->update(received, total); });
        // Where nothing can be fetched (Linux: the model is a package), the
        // line above is followed by what really happened.
        try {
            request->downloadAndInstall().get();
            shown->finish();
        } catch (const NSErrorException& e) {
            shown->finish();
            logErr(diagnostic::assetsNotInstalled(locale->identifier, e.error().description()));
            throw;
        } catch (const std::exception& e) {
            shown->finish();
            logErr(diagnostic::assetsNotInstalled(locale->identifier, e.what()));
            throw;
        }
    }

    SpeechAnalyzer analyzer(modules);
    // What the engine behind the analyzer can take: the hotwords it uses, the audio that may wait for it.
    const SpeechLimits limits = speechLimits();

    if (args.hotwords) {
        std::vector<std::string> names;
        std::size_t dropped = 0;
        std::uint64_t unread = 0;
        try {
            names = readHotwords(*args.hotwords, limits.maxContextualStrings, &dropped, &unread);
        } catch (...) {
            // Hotwords are optional: an unreadable list means none.
        }
        if (dropped > 0)
            logErr(diagnostic::hotwordsDropped(dropped, limits.maxContextualStrings, kMaxHotwordBytes));
        if (unread > 0) logErr(diagnostic::hotwordsUnread(unread, kMaxHotwordFileBytes));
        if (!names.empty()) {
            AnalysisContext context;
            context.contextualStrings[AnalysisContext::ContextualStringsTag::general] = names;
            analyzer.setContext(context).get();
        }
    }

    const std::shared_ptr<AVAudioFormat> analyzerFormat =
        SpeechAnalyzer::bestAvailableAudioFormat(modules).get();
    if (!analyzerFormat) return SetupFailure{event::noAnalyzerFormat(), 2};

    const auto readSize = readSizeFor(args.rate);
    std::shared_ptr<AVAudioFormat> inputFormat =
        readSize
            ? AVAudioFormat::initWithCommonFormat(AVAudioCommonFormat::PCMFormatInt16, args.rate, 1, true)
            : nullptr;
    std::shared_ptr<AVAudioConverter> converter =
        inputFormat ? AVAudioConverter::initFromFormat(inputFormat, analyzerFormat) : nullptr;
    if (!converter) return SetupFailure{event::cannotConvert(args.rate), 2};

    AnalyzerInputStream queue;

    // The results task runs beside the analyzer from before it starts.
    std::future<void> results =
        platform::runDetached([module, speaker = args.speaker] { reportResults(*module, speaker); });

    analyzer.start(queue).get();

    emit(event::ready(args.speaker, locale->identifier, analyzerFormat->sampleRate(),
                      analyzerFormat->channelCount()));

    // Audio is read only now, on the "stdin-reader" thread; never joined.
    std::future<void> reader =
        startReader({*readSize, inputFormat, analyzerFormat, converter, queue.continuation()},
                    maxQueuedBlocksFor(limits.maxQueuedAudio), stopFd);

    analyzer.finalizeAndFinishThroughEndOfInput().get();
    results.get();
    // Only now, so that what was read is reported before a read failure
    // ends the run: a normal end means all of the input was read.
    reader.get();
    return std::nullopt;
}
