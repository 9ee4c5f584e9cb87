#include "platform/speech/whisper/WhisperModels.h"

#include <cstdlib>
#include <system_error>

#include "platform/speech/SpeechDetail.h"
#include "platform/speech/hub/Hub.h"

namespace platform::whisper {

namespace {

using speech_detail::kModelLoadFailed;
using speech_detail::makeError;

// Pinned so that a model the hub changes does not change what users get
// without a release (vocab.json has changed between revisions before).
constexpr const char* kEnglishRepo = "openai/whisper-base.en";
constexpr const char* kEnglishRevision = "911407f4214e0e1d82085af863093ec0b66f9cd6";
constexpr const char* kMultilingualRepo = "openai/whisper-base";
constexpr const char* kMultilingualRevision = "e37978b90ca9030d5170a5c07aadb050351a65bb";

bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

bool ModelSource::englishOnly() const {
    const std::string name = folder ? folder->filename().string() : repo;
    return endsWith(name, ".en");
}

ModelSource defaultModelFor(const std::string& language) {
    if (language == "en") return {kEnglishRepo, kEnglishRevision, std::nullopt};
    return {kMultilingualRepo, kMultilingualRevision, std::nullopt};
}

std::optional<ModelSource> modelFromEnvironment() {
    const char* value = std::getenv(kModelVariable);
    if (!value || !*value) return std::nullopt;
    const std::string text = value;
    std::error_code ec;
    // A path names a folder: it starts with "/", "." or "~", or exists.
    const bool looksLikePath = text.front() == '/' || text.front() == '.' || text.front() == '~';
    if (looksLikePath || std::filesystem::is_directory(text, ec)) {
        std::filesystem::path folder = text;
        if (text.front() == '~') {
            const char* home = std::getenv("HOME");
            folder = std::filesystem::path(home ? home : "") / text.substr(text.size() > 1 ? 2 : 1);
        }
        if (!std::filesystem::is_directory(folder, ec))
            throw NSErrorException(makeError(kModelLoadFailed, std::string(kModelVariable) + " names " +
                                                                   text + ", which is not a folder"));
        return ModelSource{"", "", std::filesystem::absolute(folder, ec)};
    }
    try {
        const auto ref = hub::parseModelRef(text);
        return ModelSource{ref.repo, ref.revision, std::nullopt};
    } catch (const hub::HubError& e) {
        throw NSErrorException(makeError(kModelLoadFailed, std::string(kModelVariable) + "=" + text +
                                                               " is neither a folder nor a hub model id "
                                                               "(org/name or org/name@revision): " +
                                                               e.what()));
    }
}

ModelSource modelFor(const std::string& language) {
    if (auto chosen = modelFromEnvironment()) return *chosen;
    return defaultModelFor(language);
}

const std::vector<std::string>& modelFiles() {
    static const std::vector<std::string> files{"config.json", "generation_config.json", "vocab.json",
                                                "merges.txt",  "added_tokens.json",      "model.safetensors"};
    return files;
}

}  // namespace platform::whisper
