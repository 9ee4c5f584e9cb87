#include "platform/speech/pocketsphinx/SpeechModels.h"

#include <mutex>
#include <system_error>

namespace platform::pocketsphinx {

namespace {
std::mutex gRootMutex;
std::filesystem::path& rootStorage() {
    static std::filesystem::path root = "/usr/share/pocketsphinx/model";
    return root;
}
bool isFile(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_regular_file(p, ec);
}
}  // namespace

std::filesystem::path modelRoot() {
    std::lock_guard lock(gRootMutex);
    return rootStorage();
}

void setModelRootForTesting(std::filesystem::path root) {
    std::lock_guard lock(gRootMutex);
    rootStorage() = std::move(root);
}

std::vector<std::filesystem::path> SpeechModel::missingFiles() const {
    std::vector<std::filesystem::path> missing;
    // The acoustic model files the decoder opens unconditionally.
    for (const char* name : {"mdef", "means", "variances", "transition_matrices", "feat.params"})
        if (!isFile(acousticModel / name)) missing.push_back(acousticModel / name);
    if (!isFile(acousticModel / "sendump") && !isFile(acousticModel / "mixture_weights"))
        missing.push_back(acousticModel / "sendump");
    if (!isFile(languageModel)) missing.push_back(languageModel);
    if (!isFile(dictionary)) missing.push_back(dictionary);
    return missing;
}

bool SpeechModel::installed() const { return missingFiles().empty(); }

std::vector<SpeechModel> knownModels() {
    const auto root = modelRoot() / "en-us";
    return {SpeechModel{"en_US", "pocketsphinx-en-us", root / "en-us", root / "en-us.lm.bin",
                        root / "cmudict-en-us.dict"}};
}

std::optional<SpeechModel> modelFor(const std::string& localeIdentifier) {
    for (auto& m : knownModels())
        if (m.localeIdentifier == localeIdentifier) return m;
    return std::nullopt;
}

}  // namespace platform::pocketsphinx
