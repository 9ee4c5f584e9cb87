#pragma once
// Locale matching shared by the speech implementations.
#include <optional>
#include <string>
#include <vector>

namespace platform::speech_detail {

// The supported identifier equivalent to `requested`: language and region
// equal after folding case and treating "-" and "_" alike; a bare language
// takes the supported region for it. Empty when none matches.
std::optional<std::string> equivalentLocale(const std::string& requested, const std::vector<std::string>& supported);

}  // namespace platform::speech_detail
