#pragma once
// What the cache and the download share: the checks on names from outside
// and from the hub, and the cache's paths.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/speech/hub/Hub.h"

namespace platform::hub::detail {

// Each check throws HubError(invalidName) naming what was refused.
void checkRepo(std::string_view repo);
void checkRevision(std::string_view revision);
void checkFile(std::string_view file);

bool isHex(std::string_view text, std::size_t length);
inline bool isCommit(std::string_view text) { return isHex(text, 40); }
// A git blob sha1 (40) or an LFS sha256 (64): the only names blobs get.
inline bool isEtag(std::string_view text) { return isHex(text, 40) || isHex(text, 64); }

// "models--org--name".
std::string repoFolderName(std::string_view repo);

// The commit a revision stands for in the cache: the revision itself when it
// is one, else the content of refs/{revision} when that is a commit.
std::optional<std::string> cachedCommit(const std::filesystem::path& repoDir, std::string_view revision);

// Writes a small file whole or not at all (a temporary beside it, renamed).
void writeFileAtomically(const std::filesystem::path& path, std::string_view content);

// The snapshot's entry for a file: a relative symlink to blobs/{etag}.
void linkSnapshot(const std::filesystem::path& repoDir, std::string_view commit, std::string_view file,
                  std::string_view etag);

// "disk full" for ENOSPC and EDQUOT, "cache unusable" for anything else.
[[noreturn]] void failOnWrite(int error, const std::filesystem::path& path,
                              const std::filesystem::path& cacheDir);

}  // namespace platform::hub::detail
