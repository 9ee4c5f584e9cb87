// The speech asset download's progress on standard error, from the scripted
// engine's installation counts through the real program: whole lines on a
// pipe, one line rewritten in place on a terminal.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "Process.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const std::string kVocrin = VOCRIN_SCRIPTED_PATH;
const std::string kPtyrun = PTYRUN_PATH;
const std::string kDownloading = "[vocrin] downloading speech assets for en_US\xE2\x80\xA6\n";
const std::string kProgress = "[vocrin] downloading speech assets: ";
const json kReady = {
    {"kind", "ready"}, {"speaker", "unknown"}, {"locale", "en_US"}, {"format", "16000Hz/1ch"}};

json installing(const json& counts, bool fails = false) {
    return {{"assets", fails ? "installFails" : "install"},
            {"assetsMessage", "no space left for the speech assets"},
            {"installProgress", counts}};
}

// A hundred reports of a 151.1 MB download, and the last.
json everyHundredth() {
    json counts = json::array();
    for (int i = 0; i <= 100; ++i) counts.push_back({i * 1'511'000, 151'100'000});
    return counts;
}

std::vector<json> eventsOf(const std::string& out) {
    std::vector<json> events;
    for (const auto& line : linesOf(out)) events.push_back(json::parse(line));
    return events;
}

std::string readFile(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

const std::string kFailed =
    "[vocrin] installing speech assets for en_US failed: no space left for the speech assets\n";

}  // namespace

TEST(VocrinProgress, APipeGetsALinePerTenth) {
    const struct {
        const char* name;
        json script;
        int status;
        std::string err;
    } cases[] = {
        {"a download to its end", installing(everyHundredth()), 0,
         kDownloading + kProgress + "0 B of 151.1 MB (0%)\n" + kProgress + "15.1 MB of 151.1 MB (10%)\n" +
             kProgress + "30.2 MB of 151.1 MB (20%)\n" + kProgress + "45.3 MB of 151.1 MB (30%)\n" +
             kProgress + "60.4 MB of 151.1 MB (40%)\n" + kProgress + "75.6 MB of 151.1 MB (50%)\n" +
             kProgress + "90.7 MB of 151.1 MB (60%)\n" + kProgress + "105.8 MB of 151.1 MB (70%)\n" +
             kProgress + "120.9 MB of 151.1 MB (80%)\n" + kProgress + "136.0 MB of 151.1 MB (90%)\n" +
             kProgress + "151.1 MB of 151.1 MB (100%)\n"},
        {"few reports", installing({{0, 300}, {150, 300}, {300, 300}}), 0,
         kDownloading + kProgress + "0 B of 300 B (0%)\n" + kProgress + "150 B of 300 B (50%)\n" + kProgress +
             "300 B of 300 B (100%)\n"},
        {"the total unknown at first",
         installing({{4'000'000, 0}, {12'000'000, 0}, {12'000'000, 48'000'000}, {48'000'000, 48'000'000}}), 0,
         kDownloading + kProgress + "4.0 MB\n" + kProgress + "12.0 MB\n" + kProgress +
             "12.0 MB of 48.0 MB (25%)\n" + kProgress + "48.0 MB of 48.0 MB (100%)\n"},
        {"a download that fails on the way: the counts it reached, then why",
         installing({{0, 300}, {100, 300}, {110, 300}}, true), 1,
         kDownloading + kProgress + "0 B of 300 B (0%)\n" + kProgress + "100 B of 300 B (33%)\n" + kProgress +
             "110 B of 300 B (36%)\n" + kFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = runProcess({kVocrin}, "", {{"VOCRIN_SPEECH_SCRIPT=" + c.script.dump()}, {}});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        if (c.status == 0) {
            EXPECT_EQ(eventsOf(r.out), std::vector<json>{kReady}) << r.out;
        }
    }
}

TEST(VocrinProgress, ATerminalGetsOneLineRewrittenInPlace) {
    // Standard error alone is the terminal; the terminal keeps the line feeds
    // as they are written (no carriage return added), so the bytes are vocrin's.
    const fs::path dir = fs::path(::testing::TempDir()) / ("vocrin-progress-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string shell = "stty -onlcr; exec \"$0\" < /dev/null > \"$1\"";
    const struct {
        const char* name;
        json script;
        int status;
        std::string terminal;
    } cases[] = {
        {"a download to its end", installing({{0, 300}, {150, 300}, {300, 300}}), 0,
         kDownloading + kProgress + "0 B of 300 B (0%)" + "\r" + kProgress + "150 B of 300 B (50%)" + "\r" +
             kProgress + "300 B of 300 B (100%)\n"},
        {"every report shows; a shorter text wipes the longer one's tail",
         installing({{500'000, 0}, {999'949, 1'000'000}, {1'000'000, 1'000'000}}), 0,
         kDownloading + kProgress + "500.0 kB" + "\r" + kProgress + "999.9 kB of 1.0 MB (99%)" + "\r" +
             kProgress + "1.0 MB of 1.0 MB (100%) \n"},
        {"a download that fails on the way: the line is ended before why",
         installing({{0, 300}, {100, 300}}, true), 1,
         kDownloading + kProgress + "0 B of 300 B (0%)" + "\r" + kProgress + "100 B of 300 B (33%)" + "\n" +
             kFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = dir / "out";
        const auto r = runProcess({kPtyrun, "/bin/sh", "-c", shell, kVocrin, out.string()}, "",
                                  {{"VOCRIN_SPEECH_SCRIPT=" + c.script.dump()}, {}});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.terminal);
        if (c.status == 0) {
            EXPECT_EQ(eventsOf(readFile(out)), std::vector<json>{kReady}) << readFile(out);
        }
    }
    fs::remove_all(dir);
}
