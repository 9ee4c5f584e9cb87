// Parts of the speech layer that every implementation shares.
#include "platform/speech/Speech.h"

namespace platform {

SpeechTranscriber::SpeechTranscriber(Locale locale, OptionSet<TranscriptionOption> transcriptionOptions,
                                     OptionSet<ReportingOption> reportingOptions,
                                     OptionSet<ResultAttributeOption> attributeOptions)
    : locale_(std::move(locale)),
      transcriptionOptions_(transcriptionOptions),
      reportingOptions_(reportingOptions),
      attributeOptions_(attributeOptions),
      results_() {}

SpeechAnalyzer::SpeechAnalyzer(std::vector<std::shared_ptr<SpeechTranscriber>> modules,
                               std::optional<Options>)
    : impl_(makeImpl(std::move(modules))) {}

SpeechAnalyzer::~SpeechAnalyzer() = default;

std::future<void> AssetInstallationRequest::downloadAndInstall() {
    std::promise<void> done;
    try {
        if (install_) install_();
        done.set_value();
    } catch (...) {
        done.set_exception(std::current_exception());
    }
    return done.get_future();
}

}  // namespace platform
