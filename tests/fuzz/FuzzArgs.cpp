// vocrin's option parser on arbitrary argument vectors: the input is split
// at NUL bytes into arguments after the program name.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "transcription/Args.h"

namespace {

bool same(const Args& a, const Args& b) {
    const bool rates = a.rate == b.rate || (std::isnan(a.rate) && std::isnan(b.rate));
    return rates && a.speaker == b.speaker && a.locale == b.locale && a.hotwords == b.hotwords;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args{"vocrin"};
    fuzz::Input in(data, size);
    while (in.size() > 0 && args.size() < 64) args.push_back(in.text());
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(args.size());

    const Args parsed = Args::parse(argc, argv.data());
    // Parsing keeps no state between calls.
    FUZZ_CHECK(same(parsed, Args::parse(argc, argv.data())));

    // Every value comes from the vector, or is the default.
    auto given = [&](const std::string& v) {
        for (int i = 2; i < argc; ++i)
            if (args[i] == v &&
                (args[i - 1] == "--speaker" || args[i - 1] == "--locale" || args[i - 1] == "--hotwords"))
                return true;
        return false;
    };
    FUZZ_CHECK(parsed.speaker == "unknown" || given(parsed.speaker));
    FUZZ_CHECK(parsed.locale == "en_US" || given(parsed.locale));
    FUZZ_CHECK(!parsed.hotwords || given(*parsed.hotwords));
    bool rateGiven = false;
    for (int i = 1; i + 1 < argc; ++i) rateGiven |= args[i] == "--rate";
    FUZZ_CHECK(rateGiven || parsed.rate == 16000.0);
    return 0;
}
