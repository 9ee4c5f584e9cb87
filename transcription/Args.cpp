#include "transcription/Args.h"

#include <locale.h>
#include <clocale>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "transcription/Events.h"

namespace {

// strtod in the C locale, whatever locale the process runs in. The locale
// object is made once and kept for the life of the process.
locale_t cLocale() {
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return loc;
}

bool startsWithBlank(const std::string& text) {
    switch (text.front()) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r': return true;
    default: return false;
    }
}

// The whole text as one number, or nothing. strtod would skip leading white
// space and stop at trailing junk; both make the value unusable here.
std::optional<double> toNumber(const std::string& text) {
    if (text.empty() || startsWithBlank(text)) return std::nullopt;
    const char* begin = text.c_str();
    char* end = nullptr;
    const double value = strtod_l(begin, &end, cLocale());
    if (end != begin + text.size()) return std::nullopt;
    return value;
}

// The kernel's copy of our argument vector: each argument ends with a NUL,
// so an empty argument is a NUL on its own.
std::vector<std::string> ownArguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::string::size_type start = 0;
    while (start < raw.size()) {
        auto nul = raw.find('\0', start);
        if (nul == std::string::npos) nul = raw.size();
        args.emplace_back(raw, start, nul - start);
        start = nul + 1;
    }
    return args;
}

}  // namespace

Args Args::parse() {
    const auto args = ownArguments();
    std::vector<const char*> argv;
    argv.reserve(args.size() + 1);
    for (const auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    return parse(static_cast<int>(args.size()), argv.data());
}

Args Args::parse(int argc, const char* const* argv) {
    Args result;
    // The value of the last --rate when it did not convert (an empty
    // optional when it had none). The rate is kept as it was; the person is
    // told once, after parsing, with the rate the audio is read at.
    std::optional<std::optional<std::string>> unusedRate;
    int i = 1;
    auto takeValue = [&]() -> std::optional<std::string> {
        if (i < argc) return std::string(argv[i++]);
        return std::nullopt;
    };
    while (i < argc) {
        const std::string arg = argv[i++];
        if (arg == "--speaker") {
            if (auto v = takeValue()) result.speaker = *v;
        } else if (arg == "--locale") {
            if (auto v = takeValue()) result.locale = *v;
        } else if (arg == "--hotwords") {
            result.hotwords = takeValue();
        } else if (arg == "--rate") {
            const std::optional<std::string> value = takeValue();
            if (auto number = toNumber(value.value_or(std::string()))) {
                result.rate = *number;
                unusedRate.reset();
            } else {
                unusedRate = value;
            }
        } else {
            logErr(diagnostic::unknownArg(arg));
        }
    }
    if (unusedRate) logErr(diagnostic::rateNotANumber(*unusedRate, result.rate));
    return result;
}
