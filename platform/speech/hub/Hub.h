#pragma once
// The model hub's file cache, laid out as the hub's own Python client lays it
// out (so a model fetched by either is found by the other), and the download
// that fills it over HTTPS.
//
//   {cache}/models--{org}--{name}/blobs/{etag}
//                                /snapshots/{commit}/{path}  -> ../../blobs/{etag}
//                                /refs/{branch}              the commit, no newline
//                                /.no_exist/{commit}/{path}  the hub said: no such file
//                                /CACHEDIR.TAG               for backup tools
//   {cache}/.locks/models--{org}--{name}/{etag}.lock
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform::hub {

// What went wrong, for a caller that reacts differently to each.
enum class FailureKind {
    invalidName,       // a repository, revision or file name that is not acceptable
    offlineNotCached,  // HF_HUB_OFFLINE is set and the cache lacks a file
    notFound,          // the hub has no such repository, revision or file (404)
    unauthorized,      // the hub refused access (401, 403)
    diskFull,          // no space left for the cache
    network,           // unreachable, stalled, cut off, or the hub failed
    damaged,           // a file arrived with the wrong size or checksum
    cacheUnusable,     // the cache folder cannot be created, read or written
};

// The name of a kind, for diagnostics ("not-found", "disk-full", ...).
const char* failureKindName(FailureKind kind);

// Every failure of this layer. The message names the model and what to do;
// it never contains the access token.
class HubError : public std::runtime_error {
public:
    HubError(FailureKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    FailureKind kind() const { return kind_; }

private:
    FailureKind kind_;
};

// Where the cache is and how to reach the hub. fromEnvironment() reads the
// variables the hub's clients share; tests may build one by hand.
struct Settings {
    std::filesystem::path cacheDir;                   // HF_HUB_CACHE, or $HF_HOME/hub
    std::string endpoint = "https://huggingface.co";  // HF_ENDPOINT, without a trailing slash
    bool offline = false;                             // HF_HUB_OFFLINE
    std::string token;                                // HF_TOKEN or $HF_HOME/token; empty: none
    // A metadata request's whole duration (HF_HUB_ETAG_TIMEOUT), the time a
    // download may go without receiving a byte (HF_HUB_DOWNLOAD_TIMEOUT) and
    // the connect timeout. fromEnvironment() keeps each within bounds, so a
    // huge value never turns the stall check off.
    std::chrono::seconds metadataTimeout{10};
    std::chrono::seconds stallTimeout{10};
    std::chrono::seconds connectTimeout{10};
    // The least time between two progress reports during a transfer.
    std::chrono::milliseconds progressInterval{100};

    static Settings fromEnvironment();
};

// "org/name" or "org/name@revision" (revision "main" when absent).
struct ModelRef {
    std::string repo;
    std::string revision;
};
// Throws HubError(invalidName) for anything that is not a plain repository
// id and revision (see Hub for the rules).
ModelRef parseModelRef(std::string_view text);

// Bytes received so far and the size of the whole set of files, those
// already in the cache included; both only grow.
using ProgressCallback = std::function<void(std::uint64_t received, std::uint64_t total)>;

// The cache, and the download into it. Repository ids are "org/name" (or a
// bare "name"), each part of letters, digits, '.', '_' and '-'; a revision is
// a commit (40 hex digits) or a branch or tag name; a file is a relative path
// of such parts (and '+', '=', ',', '@'), none "." or "..". Anything else is
// refused before it touches the file system or the network. A file asked for
// twice is fetched once.
class Hub {
public:
    explicit Hub(Settings settings = Settings::fromEnvironment());

    const Settings& settings() const { return settings_; }

    // The repository's folder in the cache (whether it exists or not).
    std::filesystem::path repoFolder(std::string_view repo) const;

    // The snapshot folder holding every one of the files at the revision (a
    // branch is looked up in refs/), or nothing when one is missing. Never
    // uses the network.
    std::optional<std::filesystem::path> cachedSnapshot(std::string_view repo, std::string_view revision,
                                                        const std::vector<std::string>& files) const;
    bool isCached(std::string_view repo, std::string_view revision,
                  const std::vector<std::string>& files) const {
        return cachedSnapshot(repo, revision, files).has_value();
    }

    // Fetches whatever the cache lacks of the files at the revision and
    // returns their snapshot folder. A branch is pinned to one commit for the
    // whole set, and refs/{branch} records it. Offline, it only looks in the
    // cache. When the hub cannot be reached but the cache holds the set for
    // the revision, that set is used. Progress is reported from the calling
    // thread. Throws HubError.
    std::filesystem::path download(std::string_view repo, std::string_view revision,
                                   const std::vector<std::string>& files,
                                   const ProgressCallback& progress = {}) const;

    // Removes one file of a snapshot and its blob, for a caller that found
    // it unreadable, so that the next download fetches it again.
    void removeCachedFile(std::string_view repo, std::string_view revision, std::string_view file) const;

private:
    Settings settings_;
};

}  // namespace platform::hub
