#pragma once
// Locale matching shared by the speech engines.
#include <optional>
#include <string>
#include <vector>

namespace platform::speech_detail {

// How a requested locale matches a supported one: an engine whose models are
// per language and region (an acoustic model of one accent) needs both; one
// that transcribes a language in any accent needs the language alone.
enum class LocaleMatch { languageAndRegion, language };

// The supported identifier equivalent to `requested`: language and region
// equal after folding case and treating "-" and "_" alike; a bare language
// takes the supported region for it; a codeset or modifier suffix
// ("en_US.UTF-8", "en_US@euro") is ignored. Empty when none matches ("C" and
// "POSIX" never do). With LocaleMatch::language the region is ignored: the
// first supported identifier of the language answers.
std::optional<std::string> equivalentLocale(const std::string& requested,
                                            const std::vector<std::string>& supported,
                                            LocaleMatch match = LocaleMatch::languageAndRegion);

}  // namespace platform::speech_detail
