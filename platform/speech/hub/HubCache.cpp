// The cache's layout, the settings read from the environment, and the checks
// on names that keep everything inside the cache folder.
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

#include "platform/speech/hub/Hub.h"
#include "platform/speech/hub/HubNames.h"

namespace fs = std::filesystem;

namespace platform::hub {

const char* failureKindName(FailureKind kind) {
    switch (kind) {
    case FailureKind::invalidName: return "invalid-name";
    case FailureKind::offlineNotCached: return "offline-not-cached";
    case FailureKind::notFound: return "not-found";
    case FailureKind::unauthorized: return "unauthorized";
    case FailureKind::diskFull: return "disk-full";
    case FailureKind::network: return "network";
    case FailureKind::damaged: return "damaged";
    case FailureKind::cacheUnusable: return "cache-unusable";
    }
    return "unknown";
}

namespace {

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

fs::path expandHome(const std::string& path, const fs::path& home) {
    if (path == "~") return home;
    if (path.rfind("~/", 0) == 0) return home / path.substr(2);
    return path;
}

fs::path homeFolder() {
    if (auto home = env("HOME")) return *home;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

bool truthy(std::string value) {
    std::transform(value.begin(), value.end(), value.begin(),
                   [](unsigned char c) { return std::toupper(c); });
    return value == "1" || value == "ON" || value == "YES" || value == "TRUE";
}

// Seconds from the environment, kept within [low, high]: the hub's clients
// read these as "no limit" when huge, which a stalled transfer must never get.
std::chrono::seconds boundedSeconds(const char* name, long fallback, long low, long high) {
    long seconds = fallback;
    if (auto text = env(name)) {
        char* end = nullptr;
        const double value = std::strtod(text->c_str(), &end);
        if (end && *end == '\0' && std::isfinite(value) && value > 0)
            seconds = value >= static_cast<double>(high) ? high : static_cast<long>(std::ceil(value));
    }
    return std::chrono::seconds(std::clamp(seconds, low, high));
}

std::string trimmed(std::string text) {
    const auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
    text.erase(text.begin(), std::find_if_not(text.begin(), text.end(), isSpace));
    text.erase(std::find_if_not(text.rbegin(), text.rend(), isSpace).base(), text.end());
    return text;
}

bool nameChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
}

[[noreturn]] void refuse(const std::string& what, std::string_view value) {
    // The value is echoed only when printable, so a hostile name cannot
    // garble the terminal it is reported on.
    const bool printable =
        std::all_of(value.begin(), value.end(), [](unsigned char c) { return c >= 0x20 && c < 0x7f; });
    throw HubError(FailureKind::invalidName,
                   what + (printable && value.size() <= 200 ? " \"" + std::string(value) + "\"" : "") +
                       " is not acceptable");
}

// One part of a repository id: as the hub allows them, and never "." or
// "..", nor with "--" (which separates the parts in the folder name).
bool goodRepoPart(std::string_view part) {
    if (part.empty() || part.size() > 96 || part == "." || part == "..") return false;
    if (part.find("--") != std::string_view::npos) return false;
    if (part.front() == '-' || part.front() == '.') return false;
    return std::all_of(part.begin(), part.end(), nameChar);
}

// A path of '/'-separated parts, none empty, "." or "..".
bool goodPath(std::string_view path, bool (*partChar)(char)) {
    if (path.empty() || path.size() > 1000) return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = path.find('/', start);
        const std::string_view part =
            path.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (!std::all_of(part.begin(), part.end(), partChar)) return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

bool fileChar(char c) { return nameChar(c) || c == '+' || c == '=' || c == ',' || c == '@'; }

}  // namespace

Settings Settings::fromEnvironment() {
    Settings s;
    const fs::path home = homeFolder();
    fs::path hfHome;
    if (auto value = env("HF_HOME")) {
        hfHome = expandHome(*value, home);
    } else if (auto xdg = env("XDG_CACHE_HOME")) {
        hfHome = expandHome(*xdg, home) / "huggingface";
    } else {
        hfHome = home / ".cache" / "huggingface";
    }
    if (auto value = env("HF_HUB_CACHE")) {
        s.cacheDir = expandHome(*value, home);
    } else if (auto legacy = env("HUGGINGFACE_HUB_CACHE")) {
        s.cacheDir = expandHome(*legacy, home);
    } else {
        s.cacheDir = hfHome / "hub";
    }
    if (auto value = env("HF_ENDPOINT")) {
        s.endpoint = *value;
        while (!s.endpoint.empty() && s.endpoint.back() == '/') s.endpoint.pop_back();
    }
    if (auto value = env("HF_HUB_OFFLINE")) s.offline = truthy(*value);
    if (auto value = env("HF_TOKEN")) {
        s.token = trimmed(*value);
    } else {
        fs::path tokenFile = hfHome / "token";
        if (auto value = env("HF_TOKEN_PATH")) tokenFile = expandHome(*value, home);
        std::ifstream in(tokenFile);
        if (in) {
            std::stringstream text;
            text << in.rdbuf();
            s.token = trimmed(text.str());
        }
    }
    // The hub's clients default to 10 s for both.
    s.metadataTimeout = boundedSeconds("HF_HUB_ETAG_TIMEOUT", 10, 1, 300);
    s.stallTimeout = boundedSeconds("HF_HUB_DOWNLOAD_TIMEOUT", 10, 1, 300);
    s.connectTimeout = std::min({s.metadataTimeout, s.stallTimeout, std::chrono::seconds(30)});
    return s;
}

ModelRef parseModelRef(std::string_view text) {
    ModelRef ref;
    const std::size_t at = text.find('@');
    ref.repo = std::string(text.substr(0, at));
    ref.revision = at == std::string_view::npos ? "main" : std::string(text.substr(at + 1));
    detail::checkRepo(ref.repo);
    detail::checkRevision(ref.revision);
    return ref;
}

namespace detail {

bool isHex(std::string_view text, std::size_t length) {
    return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

void checkRepo(std::string_view repo) {
    const std::size_t slash = repo.find('/');
    const bool good = slash == std::string_view::npos
                          ? goodRepoPart(repo)
                          : goodRepoPart(repo.substr(0, slash)) && goodRepoPart(repo.substr(slash + 1));
    if (!good) refuse("the model repository id", repo);
}

void checkRevision(std::string_view revision) {
    if (revision.size() > 255 || !goodPath(revision, nameChar) ||
        revision.find("..") != std::string_view::npos || revision.back() == '.' || revision.front() == '-')
        refuse("the revision", revision);
}

void checkFile(std::string_view file) {
    if (!goodPath(file, fileChar)) refuse("the file name", file);
}

std::string repoFolderName(std::string_view repo) {
    std::string name = "models--" + std::string(repo);
    if (const std::size_t slash = name.find('/'); slash != std::string::npos) name.replace(slash, 1, "--");
    return name;
}

std::optional<std::string> cachedCommit(const fs::path& repoDir, std::string_view revision) {
    if (isCommit(revision)) return std::string(revision);
    std::ifstream in(repoDir / "refs" / std::string(revision));
    if (!in) return std::nullopt;
    std::string commit;
    std::getline(in, commit);
    commit = trimmed(commit);
    if (!isCommit(commit)) return std::nullopt;
    return commit;
}

void failOnWrite(int error, const fs::path& path, const fs::path& cacheDir) {
    if (error == ENOSPC || error == EDQUOT)
        throw HubError(FailureKind::diskFull,
                       "the disk is full: free some space at " + cacheDir.string() +
                           " (or set HF_HUB_CACHE to a folder with room) and run again");
    throw HubError(FailureKind::cacheUnusable, "cannot write " + path.string() +
                                                   " in the model cache: " + std::strerror(error) +
                                                   " (set HF_HUB_CACHE to a folder you can write to)");
}

void writeFileAtomically(const fs::path& path, std::string_view content) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) failOnWrite(ec.value(), path.parent_path(), path.parent_path());
    const fs::path temp = path.string() + "." + std::to_string(getpid()) + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) failOnWrite(errno, temp, path.parent_path());
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int error = n < 0 ? errno : EIO;
            ::close(fd);
            ::unlink(temp.c_str());
            failOnWrite(error, temp, path.parent_path());
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        failOnWrite(error, path, path.parent_path());
    }
}

void linkSnapshot(const fs::path& repoDir, std::string_view commit, std::string_view file,
                  std::string_view etag) {
    const fs::path link = repoDir / "snapshots" / std::string(commit) / std::string(file);
    std::error_code ec;
    // A file the user put there, or a link made before, that leads to a file
    // is left as it is.
    if (fs::is_regular_file(link, ec)) return;
    fs::create_directories(link.parent_path(), ec);
    if (ec) failOnWrite(ec.value(), link.parent_path(), repoDir);
    // From snapshots/{commit}/{dirs...}/ back up to the repository folder.
    std::string target;
    const auto depth = static_cast<std::size_t>(std::count(file.begin(), file.end(), '/')) + 2;
    for (std::size_t i = 0; i < depth; ++i) target += "../";
    target += "blobs/" + std::string(etag);
    // Made under a private name and renamed, so a reader never sees a
    // half-made entry and two processes linking at once both succeed.
    std::random_device random;
    const fs::path temp = link.string() + "." + std::to_string(random()) + ".link";
    if (::symlink(target.c_str(), temp.c_str()) != 0) failOnWrite(errno, temp, repoDir);
    if (::rename(temp.c_str(), link.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        failOnWrite(error, link, repoDir);
    }
}

}  // namespace detail

Hub::Hub(Settings settings) : settings_(std::move(settings)) {}

fs::path Hub::repoFolder(std::string_view repo) const {
    detail::checkRepo(repo);
    return settings_.cacheDir / detail::repoFolderName(repo);
}

std::optional<fs::path> Hub::cachedSnapshot(std::string_view repo, std::string_view revision,
                                            const std::vector<std::string>& files) const {
    const fs::path repoDir = repoFolder(repo);
    detail::checkRevision(revision);
    for (const auto& file : files) detail::checkFile(file);
    const auto commit = detail::cachedCommit(repoDir, revision);
    if (!commit) return std::nullopt;
    const fs::path snapshot = repoDir / "snapshots" / *commit;
    for (const auto& file : files) {
        std::error_code ec;
        // is_regular_file follows the link: a link to a missing blob is no file.
        if (!fs::is_regular_file(snapshot / file, ec)) return std::nullopt;
    }
    return snapshot;
}

void Hub::removeCachedFile(std::string_view repo, std::string_view revision, std::string_view file) const {
    const fs::path repoDir = repoFolder(repo);
    detail::checkRevision(revision);
    detail::checkFile(file);
    const auto commit = detail::cachedCommit(repoDir, revision);
    if (!commit) return;
    const fs::path link = repoDir / "snapshots" / *commit / std::string(file);
    std::error_code ec;
    if (fs::is_symlink(link, ec)) {
        // Only a blob of this repository's own blobs/ is removed.
        const fs::path target = fs::read_symlink(link, ec);
        const std::string blob = target.filename().string();
        if (!ec && target.parent_path().filename() == "blobs" && detail::isEtag(blob))
            fs::remove(repoDir / "blobs" / blob, ec);
    }
    fs::remove(link, ec);
}

}  // namespace platform::hub
