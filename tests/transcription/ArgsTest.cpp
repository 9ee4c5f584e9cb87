#include "transcription/Args.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "FdCapture.h"

namespace {

struct Case {
    const char* name;
    std::vector<const char*> args;  // without the program path
    std::string speaker = "unknown";
    std::string locale = "en_US";
    std::optional<std::string> hotwords;
    double rate = 16000.0;
    std::string stderrText;
};

// The one line a --rate value that does not convert gives.
std::string kept(const std::string& quotedValue, const std::string& hertz) {
    return "[vocrin] --rate " + quotedValue + " is not a number; reading the audio as " + hertz + " Hz\n";
}

const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        {"no arguments", {}},
        {"all four",
         {"--speaker", "mic", "--locale", "de_DE", "--hotwords", "/tmp/h.txt", "--rate", "44100"},
         "mic",
         "de_DE",
         "/tmp/h.txt",
         44100.0},
        {"exponent", {"--rate", "8e3"}, "unknown", "en_US", {}, 8000.0},
        {"plus sign and fraction", {"--rate", "+8000.0"}, "unknown", "en_US", {}, 8000.0},
        {"hex float", {"--rate", "0x1f40p0"}, "unknown", "en_US", {}, 8000.0},
        // A value that does not convert keeps the rate, and says so once.
        {"letters", {"--rate", "abc"}, "unknown", "en_US", {}, 16000.0, kept("\"abc\"", "16000")},
        {"unit suffix", {"--rate", "16k"}, "unknown", "en_US", {}, 16000.0, kept("\"16k\"", "16000")},
        {"kilohertz with a fraction",
         {"--rate", "44.1k"},
         "unknown",
         "en_US",
         {},
         16000.0,
         kept("\"44.1k\"", "16000")},
        {"hertz suffix",
         {"--rate", "16000Hz"},
         "unknown",
         "en_US",
         {},
         16000.0,
         kept("\"16000Hz\"", "16000")},
        {"leading space", {"--rate", " 8000"}, "unknown", "en_US", {}, 16000.0, kept("\" 8000\"", "16000")},
        {"leading tab",
         {"--rate", "\t8000"},
         "unknown",
         "en_US",
         {},
         16000.0,
         kept("\"\\x098000\"", "16000")},
        {"trailing space", {"--rate", "8000 "}, "unknown", "en_US", {}, 16000.0, kept("\"8000 \"", "16000")},
        {"empty rate", {"--rate", ""}, "unknown", "en_US", {}, 16000.0, kept("\"\"", "16000")},
        {"rate last",
         {"--rate", "8000", "--rate"},
         "unknown",
         "en_US",
         {},
         8000.0,
         "[vocrin] --rate has no value; reading the audio as 8000 Hz\n"},
        {"a later rate replaces a bad one",
         {"--rate", "16k", "--rate", "8000"},
         "unknown",
         "en_US",
         {},
         8000.0},
        {"a bad rate after a good one keeps the good one",
         {"--rate", "44100", "--rate", "44.1k"},
         "unknown",
         "en_US",
         {},
         44100.0,
         kept("\"44.1k\"", "44100")},
        {"quotes and line breaks stay on the line",
         {"--rate", "8\"0\n"},
         "unknown",
         "en_US",
         {},
         16000.0,
         kept("\"8\\\"0\\x0a\"", "16000")},
        {"zero", {"--rate", "0"}, "unknown", "en_US", {}, 0.0},
        {"negative", {"--rate", "-5"}, "unknown", "en_US", {}, -5.0},
        {"infinity", {"--rate", "inf"}, "unknown", "en_US", {}, INFINITY},
        {"Infinity spelled out", {"--rate", "-Infinity"}, "unknown", "en_US", {}, -INFINITY},
        {"speaker last", {"--speaker"}},
        {"speaker then speaker last", {"--speaker", "a", "--speaker"}, "a"},
        {"hotwords twice, last missing", {"--hotwords", "/x", "--hotwords"}},
        {"value is never an option",
         {"--speaker", "--locale", "fr_FR"},
         "--locale",
         "en_US",
         {},
         16000.0,
         "[vocrin] ignoring unknown arg fr_FR\n"},
        {"equals form",
         {"--rate=8000"},
         "unknown",
         "en_US",
         {},
         16000.0,
         "[vocrin] ignoring unknown arg --rate=8000\n"},
        {"stray argument",
         {"stray", "--locale", "it_IT"},
         "unknown",
         "it_IT",
         {},
         16000.0,
         "[vocrin] ignoring unknown arg stray\n"},
        {"empty value", {"--speaker", ""}, ""},
        {"wrong case",
         {"--Speaker", "bob"},
         "unknown",
         "en_US",
         {},
         16000.0,
         "[vocrin] ignoring unknown arg --Speaker\n[vocrin] ignoring unknown arg bob\n"},
        {"last one wins", {"--locale", "a", "--locale", "b"}, "unknown", "b"},
    };
    return table;
}

TEST(ArgsParse, Table) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        std::vector<const char*> argv{"vocrin"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.push_back(nullptr);
        FdCapture err(2);
        const Args a = Args::parse(static_cast<int>(argv.size() - 1), argv.data());
        EXPECT_EQ(err.finish(), c.stderrText);
        EXPECT_EQ(a.speaker, c.speaker);
        EXPECT_EQ(a.locale, c.locale);
        EXPECT_EQ(a.hotwords, c.hotwords);
        EXPECT_EQ(a.rate, c.rate);
    }
}

TEST(ArgsParse, NanSpellingsAreStored) {
    for (const char* text : {"nan", "NAN", "nan(123)"}) {
        SCOPED_TRACE(text);
        const char* argv[] = {"vocrin", "--rate", text, nullptr};
        EXPECT_TRUE(std::isnan(Args::parse(3, argv).rate));
    }
}

// parse() with no arguments reads the real argument vector of the process,
// empty arguments and blanks included.
TEST(ArgsParse, OwnArgumentVector) {
    const std::string cmd =
        std::string(ARGS_PROBE) + " --speaker '' --locale 'a b' stray --rate 8e3 --hotwords 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    EXPECT_EQ(pclose(p), 0);
    EXPECT_EQ(out,
              "[vocrin] ignoring unknown arg stray\nspeaker=[] locale=[a b] hotwords=absent rate=8000\n");
}

}  // namespace
