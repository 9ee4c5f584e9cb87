#include "platform/speech/SpeechLocales.h"

#include <cctype>

namespace platform::speech_detail {

namespace {
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Language and region of an identifier such as "en_US", "en-us" or "EN";
// empty language when it does not have that shape.
std::pair<std::string, std::string> split(const std::string& id) {
    const auto sep = id.find_first_of("-_");
    std::string language = lower(id.substr(0, sep));
    std::string region = sep == std::string::npos ? std::string() : lower(id.substr(sep + 1));
    auto alpha = [](const std::string& s) {
        for (char c : s)
            if (!std::isalpha(static_cast<unsigned char>(c))) return false;
        return true;
    };
    if (language.size() < 2 || language.size() > 3 || !alpha(language)) return {};
    if (sep != std::string::npos && (region.size() != 2 || !alpha(region))) return {};
    return {language, region};
}
}  // namespace

std::optional<std::string> equivalentLocale(const std::string& requested,
                                            const std::vector<std::string>& supported, LocaleMatch match) {
    // A codeset (".UTF-8") or modifier ("@euro"), as POSIX locale names carry
    // them, says nothing about the language.
    const auto [language, region] = split(requested.substr(0, requested.find_first_of(".@")));
    if (language.empty()) return std::nullopt;
    for (const auto& candidate : supported) {
        const auto [cl, cr] = split(candidate);
        if (cl != language) continue;
        // A bare language takes the region that is available for it.
        if (match == LocaleMatch::language || region.empty() || region == cr) return candidate;
    }
    return std::nullopt;
}

}  // namespace platform::speech_detail
