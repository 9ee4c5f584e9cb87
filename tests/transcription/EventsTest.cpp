/*
 * Pins down the exact bytes of event lines and diagnostics. Most tests build an event through a
 * factory in the event namespace, turn it into text with eventLine and read it back through
 * parseLine, which checks the line framing as well as the JSON. Where parsing would hide a
 * difference, such as one escape form against another, the raw line is compared instead. What emit
 * and logErr write is collected by an FdCapture on descriptor 1 or 2, whose text is complete once
 * finish has returned.
 */
#include "transcription/Events.h"

#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "FdCapture.h"

namespace {

using nlohmann::json;

// The first line feed found must also be the last character, which rules out a second one anywhere
// before it. The checks don't stop the test, so the parse still runs after a framing failure and
// throws if the text is not JSON.
json parseLine(const std::string& line) {
    EXPECT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "a raw line feed inside the line";
    return json::parse(line);
}

TEST(EventLine, EscapesStayOnOneLine) {
    const std::string text = "say \"hi\" \\ now\nand then a/b";
    const std::string line = eventLine(event::result(true, "mic", text, 1.5, std::nullopt, std::nullopt));
    const json j = parseLine(line);
    // Parsing must give back the real line feed in the text. In the raw literal further down, \n
    // is a backslash and a letter; only the separate "\n" after it is the line feed that ends the
    // event. Comparing the whole line also fixes the order of the keys.
    EXPECT_EQ(j["text"], text);
    // Compact, standard escapes, solidus escaped.
    EXPECT_EQ(line, R"({"kind":"final","speaker":"mic","t":1.5,"text":"say \"hi\" \\ now\nand then a\/b"})"
                    "\n");
}

TEST(EventLine, ReadyFormatCarriesAnEscapedSolidus) {
    const std::string line = eventLine(event::ready("mic", "en_US", 16000.9, 1));
    // Looked up in the raw line because a parser turns \/ back into a plain solidus. The rate
    // 16000.9 comes out as 16000: the fraction is cut off, not rounded.
    EXPECT_NE(line.find(R"("format":"16000Hz\/1ch")"), std::string::npos) << line;
    const json j = parseLine(line);
    EXPECT_EQ(j["format"], "16000Hz/1ch");
    EXPECT_EQ(j["kind"], "ready");
    EXPECT_EQ(j["speaker"], "mic");
    EXPECT_EQ(j["locale"], "en_US");
    EXPECT_EQ(j.size(), 4u);
}

TEST(EventLine, NonAsciiIsRawUtf8) {
    const std::string text = "Grüße, 東京 — naïve 🎤";
    const std::string line = eventLine(event::result(false, "ünï", text, 0, std::nullopt, std::nullopt));
    EXPECT_NE(line.find(text), std::string::npos) << "written as \\u escapes";
    EXPECT_EQ(parseLine(line)["text"], text);
}

// Halves go away from zero: 1.0625 is exact in binary and becomes 1.063, where rounding to even
// would give 1.062, and -1.0625 becomes -1.063. The comparison is exact, so leftover digits after
// the third decimal fail too.
TEST(EventLine, TimesAreRoundedToTheMillisecond) {
    struct Case {
        double start, end, startOut, endOut;
    } cases[] = {
        {1.0625, 2.0625, 1.063, 2.063},
        {0.0004, 1.0004, 0.0, 1.0},
        {2.0015, 2.5015, 2.002, 2.502},
        {0.0005, 0.0015, 0.001, 0.002},
        {-1.0625, -0.0005, -1.063, -0.001},
        {12.3456789, 13.0004999, 12.346, 13.0},
        {1.0 / 3.0, 1.0 / 3.0 + 1.0 / 7.0, 0.333, 0.476},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        const json j = parseLine(eventLine(event::result(true, "s", "x", 0, c.start, c.end)));
        EXPECT_EQ(j["start"].get<double>(), c.startOut);
        EXPECT_EQ(j["end"].get<double>(), c.endOut);
    }
    const json none = parseLine(eventLine(event::result(false, "s", "x", 0, std::nullopt, std::nullopt)));
    // A missing time leaves its key out altogether; a key with the value null would still count as
    // contained.
    EXPECT_FALSE(none.contains("start"));
    EXPECT_FALSE(none.contains("end"));
    EXPECT_EQ(none["kind"], "partial");
}

TEST(EventLine, ArgumentTextsThatAreNotUtf8StillGoOut) {
    // Speaker and locale come from the command line as bytes; each
    // ill-formed piece becomes one U+FFFD and the event is written.
    const std::string r = "\xEF\xBF\xBD";
    // Some literals are split after a hex escape because a following hex digit, such as the 1 or
    // the F, would be read as part of it. E2 82 is a valid beginning and so gives one replacement,
    // while no character can start with C0 or ED A0, so each byte there is replaced separately.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"mic\xFF"
         "1",
         "mic" + r + "1"},
        {"fr\xE9"
         "FR",
         "fr" + r + "FR"},
        {"cut\xE2\x82", "cut" + r},  // a truncated sequence is one piece
        {"\xC0\xAF", r + r},         // an overlong form
        {"\xED\xA0\x80"
         "x",
         r + r + r + "x"},                                                 // a surrogate
        {"caf\xC3\xA9 \xF0\x9F\x8E\xA4", "caf\xC3\xA9 \xF0\x9F\x8E\xA4"},  // valid text unchanged
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        const json ready = parseLine(eventLine(event::ready(c.in, c.in, 16000, 1)));
        EXPECT_EQ(ready["speaker"], c.out);
        EXPECT_EQ(ready["locale"], c.out);
        EXPECT_EQ(
            parseLine(eventLine(event::result(true, c.in, "x", 0, std::nullopt, std::nullopt)))["speaker"],
            c.out);
        EXPECT_EQ(parseLine(eventLine(event::localeNotSupported(c.in)))["message"],
                  "locale " + c.out + " not supported");
    }
}

TEST(EventLine, NumbersReadBackAsTheSameDouble) {
    // Unlike start and end, t is not rounded: 1765890000.123456 must keep its microseconds. The
    // list also has the smallest and the largest finite positive double.
    for (double t : {1765890000.123456, 0.1, 1.0 / 3.0, 5e-324, 1.7976931348623157e308, 16000.0}) {
        const std::string line = eventLine(event::result(true, "s", "x", t, std::nullopt, std::nullopt));
        // The offset 4 is the length of "t": with its quotes and colon. strtod then reads straight
        // from the line and stops at the first character after the number.
        const auto at = line.find("\"t\":") + 4;
        EXPECT_EQ(std::strtod(line.c_str() + at, nullptr), t) << line;
    }
}

TEST(EventLine, UnwritableEventsAreDropped) {
    // The message of failed is not repaired as speaker and locale are: C3 needs a continuation
    // byte, 28 is none, and the whole event becomes an empty string. A NaN time has no JSON form
    // and drops the event as well.
    EXPECT_EQ(eventLine(event::failed("bad \xC3\x28 byte")), "");
    EXPECT_EQ(eventLine(event::result(true, "s", "x", std::nan(""), std::nullopt, std::nullopt)), "");
    FdCapture out(1);
    // For a dropped event emit must write nothing at all, not even an empty line.
    emit(event::failed("\xFF"));
    EXPECT_EQ(out.finish(), "");
}

TEST(EventCatalogue, ErrorEvents) {
    struct Case {
        Event e;
        const char* code;
        const char* message;
    } cases[] = {
        {event::unavailable(), "unavailable", "SpeechTranscriber needs macOS 26 or later"},
        {event::localeNotSupported("fr_FR"), "locale", "locale fr_FR not supported"},
        {event::noAnalyzerFormat(), "format", "no compatible analyzer format"},
        {event::cannotConvert(16000), "format", "cannot convert 16000.0 Hz int16 mono"},
        {event::cannotConvert(44100.5), "format", "cannot convert 44100.5 Hz int16 mono"},
        {event::cannotConvert(-5), "format", "cannot convert -5.0 Hz int16 mono"},
        {event::cannotConvert(0.1), "format", "cannot convert 0.1 Hz int16 mono"},
        {event::cannotConvert(1e20), "format", "cannot convert 100000000000000000000.0 Hz int16 mono"},
        {event::failed("it broke"), "failed", "it broke"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const json j = parseLine(eventLine(c.e));
        // Exactly kind, code and message; an extra key such as a speaker would fail here.
        EXPECT_EQ(j.size(), 3u);
        EXPECT_EQ(j["kind"], "error");
        EXPECT_EQ(j["code"], c.code);
        EXPECT_EQ(j["message"], c.message);
    }
}

TEST(Diagnostics, OneLineWithPrefix) {
    // The comparison below is exact, so anything else written to standard error before finish
    // would break it. The counts 1 and above 1 cover both the singular and the plural wording.
    FdCapture err(2);
    logErr(diagnostic::downloadingAssets("en_US"));
    logErr(diagnostic::convertFailed("boom"));
    logErr(diagnostic::hotwordsDropped(1, 10, 20));
    logErr(diagnostic::hotwordsDropped(4990000, 10000, 1024));
    logErr(diagnostic::hotwordsUnread(1, 16));
    logErr(diagnostic::hotwordsUnread(40000000, 16777216));
    EXPECT_EQ(
        err.finish(),
        "[vocrin] downloading speech assets for en_US\xE2\x80\xA6\n"
        "[vocrin] convert failed: boom\n"
        "[vocrin] hotwords: 1 phrase dropped (at most 10 phrases of up to 20 bytes are used)\n"
        "[vocrin] hotwords: 4990000 phrases dropped (at most 10000 phrases of up to 1024 bytes are used)\n"
        "[vocrin] hotwords: 1 byte not read (at most 16 bytes of the file are read)\n"
        "[vocrin] hotwords: 40000000 bytes not read (at most 16777216 bytes of the file are read)\n");
}

// Lines written from many threads at once through a pipe are never mixed.
// The lines are far above the size up to which a pipe keeps one write
// whole by itself, so only the lock keeps them apart.
TEST(Emit, ConcurrentLinesNeverInterleave) {
    constexpr int kThreads = 8, kEach = 50;
    const std::string longText(64 * 1024, 'w');
    FdCapture out(1);
    std::vector<std::thread> threads;
    // The index is captured by value because the loop changes it while earlier threads are still
    // running. The text is shared by reference and outlives the threads, which are joined below.
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            for (int k = 0; k < kEach; ++k)
                emit(event::result(k % 2, "thread" + std::to_string(i), longText + std::to_string(k), k,
                                   k * 0.1, std::nullopt));
        });
    // All writers must be done before finish puts descriptor 1 back, or late lines would go to the
    // real standard output and be missing from the count.
    for (auto& t : threads) t.join();
    std::istringstream lines(out.finish());
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        const json j = json::parse(line);  // throws on a mixed line
        // Only the shared prefix is compared, since each text ends in its own number k.
        EXPECT_EQ(j["text"].get<std::string>().substr(0, longText.size()), longText);
        ++count;
    }
    // 8 threads with 50 lines each make 400; this catches lines that were lost rather than mixed.
    EXPECT_EQ(count, kThreads * kEach);
}

}  // namespace
