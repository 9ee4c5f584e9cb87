#pragma once
// Where the tests find the model's tokenizer files: the snapshot of the
// pinned commit in the user's hub cache, which the fetch step fills.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace whisper_test {

inline std::filesystem::path hubCache() {
    if (const char* c = std::getenv("HF_HUB_CACHE"); c && *c) return c;
    if (const char* h = std::getenv("HF_HOME"); h && *h) return std::filesystem::path(h) / "hub";
    if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x)
        return std::filesystem::path(x) / "huggingface" / "hub";
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home ? home : "/") / ".cache" / "huggingface" / "hub";
}

inline std::filesystem::path snapshotDir(std::string repo, const std::string& commit) {
    repo.replace(repo.find('/'), 1, "--");
    return hubCache() / ("models--" + repo) / "snapshots" / commit;
}

// The multilingual model the fixture was made with, and an English-only one.
inline std::filesystem::path modelDir() { return snapshotDir(MODEL_REPO, MODEL_COMMIT); }
inline std::filesystem::path englishModelDir() { return snapshotDir(EN_MODEL_REPO, EN_MODEL_COMMIT); }

inline std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace whisper_test
