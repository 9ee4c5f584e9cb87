// vocrin built with the scripted speech layer: the outcomes the real
// recognizer cannot be made to produce, each checked on standard output,
// standard error and the exit status of the real program logic.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "Process.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const std::string kVocrin = VOCRIN_SCRIPTED_PATH;

struct Case {
    const char* name;
    json script;
    std::vector<std::string> args;  // "{dir}" stands for the fixture directory
    std::string input;
    int status;
    std::vector<json> events;  // `t` is checked separately and left out here
    std::string err;
};

const json kReady = {
    {"kind", "ready"}, {"speaker", "unknown"}, {"locale", "en_US"}, {"format", "16000Hz/1ch"}};

json failed(const std::string& message) {
    return {{"kind", "error"}, {"code", "failed"}, {"message", message}};
}
json final(const std::string& text) { return {{"kind", "final"}, {"speaker", "unknown"}, {"text", text}}; }
json result(const std::string& kind, const std::string& text, double start, double end) {
    return {{"kind", kind}, {"speaker", "unknown"}, {"text", text}, {"start", start}, {"end", end}};
}
json at(std::int64_t value, std::int32_t scale, std::uint32_t flags = 1) {
    return {{"value", value}, {"timescale", scale}, {"flags", flags}};
}

// The phrases of long.txt that are used, as echoed by the scripted analyzer.
std::string longListHead() {
    std::string joined;
    for (int i = 0; i < 10000; ++i) joined += (i ? "|w" : "w") + std::to_string(i);
    return joined;
}

class VocrinScripted : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = fs::path(::testing::TempDir()) / ("vocrin-scripted-" + std::to_string(getpid()));
        fs::create_directories(dir_);
        std::ofstream(dir_ / "hot.txt")
            << "alpha\n\n  beta  \n# comment\n   # indented\ngamma # more words\n";
        std::ofstream(dir_ / "comments.txt") << "# only comments\n\n   \n#\n";
        // One phrase too long to be used, then one more phrase than are used.
        std::ofstream long_(dir_ / "long.txt");
        long_ << std::string(1025, 'x') << "\n";
        for (int i = 0; i <= 10000; ++i) long_ << "w" << i << "\n";
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }
    static fs::path dir_;
};
fs::path VocrinScripted::dir_;

}  // namespace

TEST_F(VocrinScripted, Outcomes) {
    const std::string downloading = "[vocrin] downloading speech assets for en_US\xE2\x80\xA6\n";
    const Case cases[] = {
        {"older system",
         {{"os", false}},
         {"--bogus", "--locale", "fr_FR"},
         "",
         3,
         {{{"kind", "error"},
           {"code", "unavailable"},
           {"message", "SpeechTranscriber needs macOS 26 or later"}}},
         "[vocrin] ignoring unknown arg --bogus\n"},
        {"assets installed first", {{"assets", "install"}}, {}, "", 0, {kReady}, downloading},
        {"asset installation fails",
         {{"assets", "installFails"}, {"assetsMessage", "no space left for the speech assets"}},
         {},
         "",
         1,
         {failed("no space left for the speech assets")},
         downloading +
             "[vocrin] installing speech assets for en_US failed: no space left for the speech assets\n"},
        {"asset inventory fails",
         {{"assets", "requestFails"}},
         {},
         "",
         1,
         {failed("the asset inventory could not be queried")},
         ""},
        {"no analyzer format",
         {{"format", nullptr}},
         {},
         "",
         2,
         {{{"kind", "error"}, {"code", "format"}, {"message", "no compatible analyzer format"}}},
         ""},
        {"analyzer format reported, not the input's",
         {{"format", {{"rate", 8000.0}, {"channels", 1}}}},
         {"--rate", "44100"},
         "",
         0,
         {{{"kind", "ready"}, {"speaker", "unknown"}, {"locale", "en_US"}, {"format", "8000Hz/1ch"}}},
         ""},
        {"setContext fails",
         {{"setContext", "fail"}},
         {"--hotwords", "{dir}/hot.txt"},
         "",
         1,
         {failed("the context could not be set")},
         ""},
        {"hotword list reaches the analyzer in order",
         {{"echoContext", true}},
         {"--hotwords", "{dir}/hot.txt"},
         "",
         0,
         {kReady, final("context: alpha|beta|gamma # more words")},
         ""},
        {"comment-only list sets no context",
         {{"echoContext", true}, {"setContext", "fail"}},
         {"--hotwords", "{dir}/comments.txt"},
         "",
         0,
         {kReady},
         ""},
        {"missing list sets no context",
         {{"echoContext", true}, {"setContext", "fail"}},
         {"--hotwords", "{dir}/missing.txt"},
         "",
         0,
         {kReady},
         ""},
        {"analyzer fails to start",
         {{"start", "fail"}},
         {},
         "",
         1,
         {failed("the analyzer could not be started")},
         ""},
        {"finalizing fails",
         {{"finalize", "fail"}},
         {},
         "",
         1,
         {kReady, failed("the analyzer could not finish")},
         ""},
        {"results fail after delivering",
         {{"results", {{{"runs", {"kept"}}, {"final", true}}}}, {"resultsError", "the recognizer stopped"}},
         {},
         "",
         1,
         {kReady, final("kept"), failed("the recognizer stopped")},
         ""},
        {"all input reaches the analyzer",
         {{"echoInput", true}},
         {},
         std::string(3201, '\x01'),
         0,
         {kReady, final("received 1600 frames in 1 buffers")},
         ""},
        {"speaker that is not UTF-8",
         {{"results", {{{"runs", {"hi"}}}}}},
         {"--speaker",
          "mic\xFF"
          "1"},
         "",
         0,
         {{{"kind", "ready"},
           {"speaker",
            "mic\xEF\xBF\xBD"
            "1"},
           {"locale", "en_US"},
           {"format", "16000Hz/1ch"}},
          {{"kind", "final"},
           {"speaker",
            "mic\xEF\xBF\xBD"
            "1"},
           {"text", "hi"}}},
         ""},
        {"locale that is not UTF-8",
         {},
         {"--locale",
          "fr\xE9"
          "FR"},
         "",
         2,
         {{{"kind", "error"},
           {"code", "locale"},
           {"message",
            "locale fr\xEF\xBF\xBD"
            "FR not supported"}}},
         ""},
        {"locale with a codeset and a modifier", {}, {"--locale", "en_US.UTF-8@euro"}, "", 0, {kReady}, ""},
        {"end in a scale that does not divide the start's",
         {{"results", {{{"runs", {"thirds"}}, {"start", at(1, 3)}, {"duration", at(1, 7)}}}}},
         {},
         "",
         0,
         {kReady, result("final", "thirds", 0.333, 0.476)},
         ""},
        {"hotword list over its cap",
         {{"echoContext", true}},
         {"--hotwords", "{dir}/long.txt"},
         "",
         0,
         {kReady, final("context: " + longListHead())},
         "[vocrin] hotwords: 2 phrases dropped (at most 10000 phrases of up to 1024 bytes are used)\n"},
        {"results: blank, runs, trimming, ranges",
         {{"results",
           {{{"runs", {"  ", "\n\t"}}},
            {{"runs", {"hel", "lo ", "world"}},
             {"final", false},
             {"start", at(20015, 10000)},
             {"duration", at(1, 2)}},
            {{"runs", {"  hello world \n"}}, {"start", at(10625, 10000)}, {"duration", at(4, 10000)}},
            {{"runs",
              {"\xE2\x80\x83\xC2\xA0"
               "caf\xC3\xA9 \"quoted\" back\\slash\nline\xE2\x80\xA8"}},
             {"start", at(0, 0, 0)},
             {"duration", at(1, 1)}},
            {{"runs", {"no end"}}, {"start", at(1, 1)}, {"duration", at(0, 0, 17)}},
            {{"runs", {"tiny"}}, {"start", at(4, 10000)}, {"duration", at(0, 1)}}}}},
         {},
         "",
         0,
         {kReady,
          result("partial", "hello world", 2.002, 2.502),
          result("final", "hello world", 1.063, 1.063),
          final("caf\xC3\xA9 \"quoted\" back\\slash\nline"),
          {{"kind", "final"}, {"speaker", "unknown"}, {"text", "no end"}, {"start", 1.0}},
          result("final", "tiny", 0.0, 0.0)},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv{kVocrin};
        for (auto a : c.args) {
            if (auto p = a.find("{dir}"); p != std::string::npos) a.replace(p, 5, dir_.string());
            argv.push_back(a);
        }
        auto r = runProcess(argv, c.input, {{"VOCRIN_SPEECH_SCRIPT=" + c.script.dump()}, {}});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        std::vector<json> events;
        for (const auto& line : linesOf(r.out)) {
            json e = json::parse(line);
            if (e.value("kind", "") == "partial" || e.value("kind", "") == "final") {
                EXPECT_TRUE(e["t"].is_number_float()) << line;
                e.erase("t");
            }
            events.push_back(e);
        }
        EXPECT_EQ(events, c.events) << r.out;
    }
}

TEST_F(VocrinScripted, TheEngineIsChosenByNameAndSetsTheLimits) {
    // This build links the scripted engine alone: it is the default, a name
    // picks it, and the real engine's name is refused before anything is set up.
    struct Case {
        const char* name;
        std::vector<std::string> env;
        int status;
        std::vector<json> events;
    } cases[] = {
        {"the default", {}, 0, {kReady}},
        {"by name", {"VOCRIN_ENGINE=scripted"}, 0, {kReady}},
        {"an empty name is the default", {"VOCRIN_ENGINE="}, 0, {kReady}},
        {"an engine not linked in",
         {"VOCRIN_ENGINE=pocketsphinx"},
         1,
         {failed("unknown speech engine \"pocketsphinx\" in VOCRIN_ENGINE (this program has: scripted)")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessOptions options;
        options.env = c.env;
        auto r = runProcess({kVocrin}, "", options);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, "");
        std::vector<json> events;
        for (const auto& line : linesOf(r.out)) events.push_back(json::parse(line));
        EXPECT_EQ(events, c.events) << r.out;
    }
    // The hotword reader keeps as many phrases as the engine takes.
    ProcessOptions options;
    options.env = {"VOCRIN_SPEECH_SCRIPT=" + json{{"echoContext", true}, {"maxContextualStrings", 3}}.dump()};
    auto r = runProcess({kVocrin, "--hotwords", (dir_ / "long.txt").string()}, "", options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              "[vocrin] hotwords: 9999 phrases dropped (at most 3 phrases of up to 1024 bytes are used)\n");
    const auto lines = linesOf(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_EQ(json::parse(lines[1])["text"], "context: w0|w1|w2");
}

TEST_F(VocrinScripted, NonBlockingPipesLoseNothing) {
    // A host that hands over non-blocking pipes, writes the audio in small
    // bursts and reads the events late: every read meets "not now" between
    // bursts, and the events (many far longer than the pipe's atomic write
    // size) meet a full pipe. Nothing may be lost, and lines stay whole.
    json results = json::array();
    std::vector<std::string> texts;
    for (int i = 0; i < 500; ++i) {
        texts.push_back(std::to_string(i) + std::string(i % 3 == 0   ? 20000
                                                        : i % 3 == 1 ? 5000
                                                                     : 100,
                                                        'a' + i % 26));
        results.push_back({{"runs", {texts.back()}}});
    }
    const json script = {{"echoInput", true}, {"results", results}};
    std::ofstream(dir_ / "flood.json") << script.dump();  // too large for the environment
    ProcessOptions options;
    options.env = {"VOCRIN_SPEECH_SCRIPT=@" + (dir_ / "flood.json").string()};
    options.nonBlockingStdin = options.nonBlockingStdout = true;
    options.burstBytes = 1000;
    options.burstPauseMs = 2;
    options.readPauseMs = 300;
    const std::string input(3 * 32000 + 1, '\x02');  // 3 s, and a lone byte that is dropped
    auto r = runProcess({kVocrin}, input, options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.err, "");
    const auto lines = linesOf(r.out);
    ASSERT_EQ(lines.size(), 502u);
    EXPECT_EQ(json::parse(lines[0]), kReady);
    EXPECT_EQ(json::parse(lines[1])["text"], "received 48000 frames in 30 buffers");
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(json::parse(lines[i + 2])["text"], texts[i]);
}

TEST_F(VocrinScripted, AFailingStandardInputIsAFailureNotAnEnd) {
    // Standard input is a directory: reading it fails at once. What was read
    // (nothing) is analysed, then the run fails: status 0 would claim that
    // all of the input was read.
    auto r = runProcess({"/bin/sh", "-c", "exec \"$0\" < /", kVocrin}, "",
                        {{"VOCRIN_SPEECH_SCRIPT=" + json{{"echoInput", true}}.dump()}, {}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    const auto lines = linesOf(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_EQ(json::parse(lines[0]), kReady);
    EXPECT_EQ(json::parse(lines[1])["text"], "received 0 frames in 0 buffers");
    EXPECT_EQ(json::parse(lines[2]), failed("reading standard input failed: Is a directory"));
}

TEST_F(VocrinScripted, ClosedStandardErrorAndAnUnknownArgument) {
    // The diagnostic for the argument is the first write; it meets a pipe
    // with no reader and must fail quietly instead of raising SIGPIPE.
    ProcessOptions options;
    options.closedStderr = true;
    auto r = runProcess({kVocrin, "--bogus"}, "", options);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(linesOf(r.out).size(), 1u) << r.out;
    EXPECT_EQ(json::parse(linesOf(r.out)[0]), kReady);
}
