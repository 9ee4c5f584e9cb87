#pragma once
// Finds a model's snapshot in the user's hub cache, laid out as the hub's own
// clients lay it out (models--org--name/{blobs,snapshots,refs}).
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace whisper_test {

inline std::filesystem::path hubCache() {
    auto env = [](const char* name) -> std::string {
        const char* v = std::getenv(name);
        return v && *v ? v : "";
    };
    if (auto c = env("HF_HUB_CACHE"); !c.empty()) return c;
    if (auto h = env("HF_HOME"); !h.empty()) return std::filesystem::path(h) / "hub";
    if (auto x = env("XDG_CACHE_HOME"); !x.empty()) return std::filesystem::path(x) / "huggingface" / "hub";
    return std::filesystem::path(env("HOME")) / ".cache" / "huggingface" / "hub";
}

// The snapshot folder of `repo` ("org/name") at `revision`: a commit, or a
// ref such as "main" resolved through refs/. Empty when it is not cached.
inline std::filesystem::path snapshot(const std::string& repo, const std::string& revision) {
    std::string folder = "models--" + repo;
    for (std::size_t i = 0; (i = folder.find('/', i)) != std::string::npos;) folder.replace(i, 1, "--");
    auto root = hubCache() / folder;
    std::string commit = revision;
    bool isCommit =
        revision.size() == 40 && revision.find_first_not_of("0123456789abcdef") == std::string::npos;
    if (!isCommit) {
        std::ifstream ref(root / "refs" / revision);
        if (!std::getline(ref, commit)) return {};
    }
    auto dir = root / "snapshots" / commit;
    return std::filesystem::exists(dir / "config.json") ? dir : std::filesystem::path{};
}

}  // namespace whisper_test
