#pragma once
// Locale matching shared by the speech implementations.
#include <optional>
#include <string>
#include <vector>

namespace platform::speech_detail {

// The supported identifier equivalent to `requested`: language and region
// equal after folding case and treating "-" and "_" alike; a bare language
// takes the supported region for it; a codeset or modifier suffix
// ("en_US.UTF-8", "en_US@euro") is ignored. Empty when none matches ("C" and
// "POSIX" never do).
std::optional<std::string> equivalentLocale(const std::string& requested,
                                            const std::vector<std::string>& supported);

}  // namespace platform::speech_detail
