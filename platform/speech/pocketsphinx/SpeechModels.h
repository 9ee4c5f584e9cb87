#pragma once
// The recognizer models this layer knows how to use, and where Debian puts
// them. A locale is supported when it is in this catalogue; its assets are in
// place when all of its model files are.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform::pocketsphinx {

struct SpeechModel {
    std::string localeIdentifier;         // e.g. "en_US"
    std::string package;                  // Debian package that installs the files
    std::filesystem::path acousticModel;  // directory
    std::filesystem::path languageModel;
    std::filesystem::path dictionary;

    // Every file the decoder needs is present.
    bool installed() const;
    // What is missing, for error messages; empty when installed.
    std::vector<std::filesystem::path> missingFiles() const;
};

// Directory the catalogue is rooted at; /usr/share/pocketsphinx/model.
std::filesystem::path modelRoot();
// Tests point the catalogue at a directory of their own (never used by the
// program itself).
void setModelRootForTesting(std::filesystem::path root);

std::vector<SpeechModel> knownModels();
std::optional<SpeechModel> modelFor(const std::string& localeIdentifier);

}  // namespace platform::pocketsphinx
