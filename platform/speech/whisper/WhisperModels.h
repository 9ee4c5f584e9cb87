#pragma once
// Which model serves a language, where its files come from, and which of its
// files the recognizer reads. The layer chooses, as the platform's own
// analyzer does; VOCRIN_MODEL names another model for every language: a hub
// id ("org/name", optionally "@revision") or a folder holding the same files.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform::whisper {

inline constexpr const char* kModelVariable = "VOCRIN_MODEL";

struct ModelSource {
    // From the hub: the repository and a revision (a commit for the layer's
    // own choices, so every machine runs the same weights).
    std::string repo;
    std::string revision;
    // Or a folder of the user's, used as it is and never changed.
    std::optional<std::filesystem::path> folder;

    std::string label() const { return folder ? folder->string() : repo + "@" + revision; }
    // Whether the name says the model transcribes English alone (".en").
    bool englishOnly() const;
};

// The model for a language code ("en", "fr"), as VOCRIN_MODEL or the
// layer's choice gives it.
ModelSource modelFor(const std::string& language);

// The layer's own choice, whatever VOCRIN_MODEL says.
ModelSource defaultModelFor(const std::string& language);

// VOCRIN_MODEL parsed, or none when it is unset or empty. A value that is
// neither an existing folder nor a hub id is an NSErrorException.
std::optional<ModelSource> modelFromEnvironment();

// The files of a model folder that loading reads.
const std::vector<std::string>& modelFiles();

}  // namespace platform::whisper
