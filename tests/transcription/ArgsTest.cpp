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
        {"letters", {"--rate", "abc"}},
        {"unit suffix", {"--rate", "16k"}},
        {"leading space", {"--rate", " 8000"}},
        {"leading tab", {"--rate", "\t8000"}},
        {"trailing space", {"--rate", "8000 "}},
        {"empty rate", {"--rate", ""}},
        {"rate last", {"--rate", "8000", "--rate"}, "unknown", "en_US", {}, 8000.0},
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
