// The download's progress as standard error shows it: the texts, and which
// counts a pipe and a terminal get a write for.
#include "transcription/DownloadProgress.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "transcription/Events.h"

namespace {

using Counts = std::vector<std::pair<std::int64_t, std::int64_t>>;

// What one download writes, write by write.
std::vector<std::string> writesFor(bool onTerminal, const Counts& counts) {
    std::vector<std::string> writes;
    DownloadProgress progress(onTerminal, [&](const std::string& bytes) { writes.push_back(bytes); });
    for (const auto& [received, total] : counts) progress.update(received, total);
    progress.finish();
    return writes;
}

std::string line(const std::string& counts) { return "[vocrin] downloading speech assets: " + counts + "\n"; }

}  // namespace

TEST(DownloadProgressText, BytesInDecimalUnitsAndARoundedDownPercentage) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    const struct {
        std::int64_t received, total;
        const char* text;
    } cases[] = {
        {0, 0, "0 B"},
        {999, 0, "999 B"},
        {1000, 0, "1.0 kB"},
        {1049, 0, "1.0 kB"},
        {1050, 0, "1.1 kB"},
        // Rounding to a tenth carries into the next unit.
        {999'949, 0, "999.9 kB"},
        {999'950, 0, "1.0 MB"},
        {45'300'000, 151'100'000, "45.3 MB of 151.1 MB (29%)"},
        {45'330'000, 151'100'000, "45.3 MB of 151.1 MB (30%)"},
        {0, 300, "0 B of 300 B (0%)"},
        {150, 300, "150 B of 300 B (50%)"},
        // Never 100% before the last byte.
        {299, 300, "299 B of 300 B (99%)"},
        {151'099'999, 151'100'000, "151.1 MB of 151.1 MB (99%)"},
        {300, 300, "300 B of 300 B (100%)"},
        {301, 300, "301 B of 300 B (100%)"},
        {2'500'000'000, 0, "2.5 GB"},
        {-5, 300, "0 B of 300 B (0%)"},
        {5, -1, "5 B"},
        // Counts whose hundredfold does not fit in 64 bits.
        {kMax - 1, kMax, "9.2 EB of 9.2 EB (99%)"},
        {kMax, kMax, "9.2 EB of 9.2 EB (100%)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.received) + " of " + std::to_string(c.total));
        EXPECT_EQ(diagnostic::downloadProgress(c.received, c.total),
                  std::string("downloading speech assets: ") + c.text);
    }
}

TEST(DownloadProgressLines, APipeGetsALinePerTenth) {
    const struct {
        const char* name;
        Counts counts;
        std::vector<std::string> writes;
    } cases[] = {
        {"every hundredth",
         [] {
             Counts c;
             for (std::int64_t i = 0; i <= 100; ++i) c.push_back({i * 1'511'000, 151'100'000});
             return c;
         }(),
         {line("0 B of 151.1 MB (0%)"), line("15.1 MB of 151.1 MB (10%)"), line("30.2 MB of 151.1 MB (20%)"),
          line("45.3 MB of 151.1 MB (30%)"), line("60.4 MB of 151.1 MB (40%)"),
          line("75.6 MB of 151.1 MB (50%)"), line("90.7 MB of 151.1 MB (60%)"),
          line("105.8 MB of 151.1 MB (70%)"), line("120.9 MB of 151.1 MB (80%)"),
          line("136.0 MB of 151.1 MB (90%)"), line("151.1 MB of 151.1 MB (100%)")}},
        {"big steps skip tenths; the last counts come out at the end",
         {{0, 300}, {150, 300}, {299, 300}, {300, 300}},
         {line("0 B of 300 B (0%)"), line("150 B of 300 B (50%)"), line("299 B of 300 B (99%)"),
          line("300 B of 300 B (100%)")}},
        {"a download that starts where a cached part ends",
         {{111, 300}, {115, 300}, {200, 300}},
         {line("111 B of 300 B (37%)"), line("200 B of 300 B (66%)")}},
        {"a download that stops short: its last counts, once",
         {{0, 300}, {10, 300}, {20, 300}},
         {line("0 B of 300 B (0%)"), line("20 B of 300 B (6%)")}},
        {"an unknown total: a line per 10 MB, then one as soon as it is known",
         {{1, 0},
          {9'999'999, 0},
          {10'000'000, 0},
          {15'000'000, 0},
          {20'000'001, 0},
          {20'000'002, 60'000'000},
          {30'000'000, 60'000'000},
          {60'000'000, 60'000'000}},
         {line("1 B"), line("10.0 MB"), line("20.0 MB"), line("20.0 MB of 60.0 MB (33%)"),
          line("30.0 MB of 60.0 MB (50%)"), line("60.0 MB of 60.0 MB (100%)")}},
        {"nothing reported, nothing written", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(writesFor(false, c.counts), c.writes);
    }
}

TEST(DownloadProgressLines, ATerminalGetsOneLineRewrittenInPlace) {
    const std::string p = "[vocrin] downloading speech assets: ";
    const struct {
        const char* name;
        Counts counts;
        std::vector<std::string> writes;
    } cases[] = {
        {"to the end",
         {{0, 300}, {150, 300}, {150, 300}, {300, 300}},
         {p + "0 B of 300 B (0%)", "\r" + p + "150 B of 300 B (50%)", "\r" + p + "300 B of 300 B (100%)\n"}},
        // "1.0 MB of 1.0 MB (100%)" is a character shorter than the text it covers.
        {"a shorter text wipes what the longer one left",
         {{999'949, 1'000'000}, {1'000'000, 1'000'000}},
         {p + "999.9 kB of 1.0 MB (99%)", "\r" + p + "1.0 MB of 1.0 MB (100%) \n"}},
        {"an unknown total, then a known one",
         {{5, 0}, {1'000'000, 0}, {1'000'000, 2'000'000}},
         {p + "5 B", "\r" + p + "1.0 MB", "\r" + p + "1.0 MB of 2.0 MB (50%)", "\n"}},
        {"stopped short: the line is ended for what follows", {{10, 300}}, {p + "10 B of 300 B (3%)", "\n"}},
        {"nothing reported, nothing written", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(writesFor(true, c.counts), c.writes);
    }
}
