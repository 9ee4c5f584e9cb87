// The real vocrin on real speech: Debian's test recording "go forward ten
// meters", the same resampled to 44.1 and 48 kHz, two utterances in one
// stream, synthesized speech for hotwords, and the failure paths the real
// program can produce by itself.
#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "Process.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const std::string kVocrin = VOCRIN_PATH;
const std::string kPtyrun = PTYRUN_PATH;
const fs::path kGoForward = "/usr/share/pocketsphinx/test/data/goforward.raw";
const fs::path kFixtures = FIXTURE_DIR;    // made at build time
constexpr double kGoForwardSeconds = 2.3;  // length of the recording, rounded up

std::string readFile(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

std::vector<json> events(const ProcessResult& r) {
    std::vector<json> out;
    for (const auto& line : linesOf(r.out)) out.push_back(json::parse(line));
    return out;
}

// Every result event is well formed, its times lie within the audio, and
// the last one is a final. Returns the finals' texts.
std::vector<std::string> checkResults(const std::vector<json>& ev, double audioSeconds,
                                      const std::string& speaker) {
    std::vector<std::string> finals;
    EXPECT_FALSE(ev.empty());
    if (ev.empty()) return finals;
    EXPECT_EQ(ev.front()["kind"], "ready");
    for (std::size_t i = 1; i < ev.size(); ++i) {
        const auto& e = ev[i];
        EXPECT_TRUE(e["kind"] == "partial" || e["kind"] == "final") << e;
        EXPECT_EQ(e["speaker"], speaker);
        EXPECT_FALSE(e["text"].get<std::string>().empty());
        EXPECT_TRUE(e["t"].is_number());
        EXPECT_TRUE(e.contains("start") && e.contains("end")) << e;
        const double start = e.value("start", -1.0), end = e.value("end", -1.0);
        EXPECT_GE(start, 0.0) << e;
        EXPECT_LT(start, end) << e;
        EXPECT_LE(end, audioSeconds) << e;
        if (e["kind"] == "final") finals.push_back(e["text"]);
    }
    EXPECT_EQ(ev.back()["kind"], "final");
    return finals;
}

}  // namespace

TEST(VocrinReal, TranscribesARecordingAt16kHz) {
    auto r = runProcess({kVocrin, "--speaker", "mic 1"}, readFile(kGoForward));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    auto ev = events(r);
    ASSERT_GE(ev.size(), 3u) << r.out;
    EXPECT_EQ(
        ev[0],
        (json{{"kind", "ready"}, {"speaker", "mic 1"}, {"locale", "en_US"}, {"format", "16000Hz/1ch"}}));
    EXPECT_NE(r.out.find("16000Hz\\/1ch"), std::string::npos);  // the solidus is escaped on the wire
    EXPECT_EQ(ev[1]["kind"], "partial");
    EXPECT_EQ(checkResults(ev, kGoForwardSeconds, "mic 1"),
              std::vector<std::string>{"go forward ten meters"});
}

TEST(VocrinReal, TranscribesResampledRecordings) {
    for (const char* rate : {"44100", "48000"}) {
        SCOPED_TRACE(rate);
        auto r = runProcess({kVocrin, "--rate", rate},
                            readFile(kFixtures / ("goforward-" + std::string(rate) + ".raw")));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        auto ev = events(r);
        ASSERT_FALSE(ev.empty());
        // The analyzer's format, not the input's.
        EXPECT_EQ(ev[0]["format"], "16000Hz/1ch");
        EXPECT_EQ(checkResults(ev, kGoForwardSeconds, "unknown"),
                  std::vector<std::string>{"go forward ten meters"});
    }
}

TEST(VocrinReal, TwoUtterancesOnOneTimeline) {
    // The recording, 1.5 s of silence, the recording again.
    const std::string once = readFile(kGoForward);
    const std::string input = once + std::string(2 * 24000, '\0') + once;
    const double total = 2 * (once.size() / 32000.0) + 1.5;
    auto r = runProcess({kVocrin}, input);
    EXPECT_EQ(r.status, 0);
    auto ev = events(r);
    std::vector<json> finals;
    for (const auto& e : ev)
        if (e["kind"] == "final") finals.push_back(e);
    EXPECT_EQ(checkResults(ev, total, "unknown"),
              (std::vector<std::string>{"go forward ten meters", "go forward ten meters"}));
    ASSERT_EQ(finals.size(), 2u);
    // The second utterance starts where it is in the stream, not at zero.
    const double offset = once.size() / 32000.0 + 1.5;
    EXPECT_NEAR(finals[1]["start"].get<double>() - finals[0]["start"].get<double>(), offset, 0.1);
}

TEST(VocrinReal, HotwordsBiasTheRecognizer) {
    // Without help the recognizer mishears the rare name in this sentence.
    const std::string speech = readFile(kFixtures / "hotword.raw");
    auto plain = runProcess({kVocrin}, speech);
    auto biased = runProcess({kVocrin, "--hotwords", (kFixtures / "hotwords.txt").string()}, speech);
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(biased.status, 0);
    auto text = [](const ProcessResult& r) {
        std::string all;
        for (const auto& e : events(r))
            if (e["kind"] == "final") all += e["text"].get<std::string>() + " ";
        return all;
    };
    EXPECT_EQ(text(plain).find(HOTWORD), std::string::npos) << text(plain);
    EXPECT_NE(text(biased).find(HOTWORD), std::string::npos) << text(biased);
}

TEST(VocrinReal, OutcomesWithoutSpeech) {
    const fs::path fifo = fs::path(::testing::TempDir()) / ("hotwords-fifo-" + std::to_string(getpid()));
    fs::remove(fifo);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string input;
        int status;
        std::vector<json> stdoutEvents;
        std::string stderrText;
    } cases[] = {
        {"unsupported locale",
         {"--locale", "fr_FR"},
         readFile(kGoForward),
         2,
         {{{"kind", "error"}, {"code", "locale"}, {"message", "locale fr_FR not supported"}}},
         ""},
        {"refused rate",
         {"--rate", "5"},
         "",
         2,
         {{{"kind", "error"}, {"code", "format"}, {"message", "cannot convert 5.0 Hz int16 mono"}}},
         ""},
        {"fractional refused rate",
         {"--rate", "0.25"},
         "",
         2,
         {{{"kind", "error"}, {"code", "format"}, {"message", "cannot convert 0.25 Hz int16 mono"}}},
         ""},
        {"empty input",
         {"--speaker", "s"},
         "",
         0,
         {{{"kind", "ready"}, {"speaker", "s"}, {"locale", "en_US"}, {"format", "16000Hz/1ch"}}},
         ""},
        {"bare language, unknown argument",
         {"--locale", "en", "extra"},
         "",
         0,
         {{{"kind", "ready"}, {"speaker", "unknown"}, {"locale", "en_US"}, {"format", "16000Hz/1ch"}}},
         "[vocrin] ignoring unknown arg extra\n"},
        {"missing hotword file",
         {"--hotwords", "/nonexistent/hotwords.txt"},
         std::string(3200, '\0'),
         0,
         {{{"kind", "ready"}, {"speaker", "unknown"}, {"locale", "en_US"}, {"format", "16000Hz/1ch"}}},
         ""},
        // Hotword "files" that never end or never open are not read at all.
        {"endless hotword device",
         {"--hotwords", "/dev/zero"},
         "",
         0,
         {{{"kind", "ready"}, {"speaker", "unknown"}, {"locale", "en_US"}, {"format", "16000Hz/1ch"}}},
         ""},
        {"hotword FIFO without a writer",
         {"--hotwords", fifo.string()},
         "",
         0,
         {{{"kind", "ready"}, {"speaker", "unknown"}, {"locale", "en_US"}, {"format", "16000Hz/1ch"}}},
         ""},
        {"locale name from LANG",
         {"--locale", "en_US.utf8"},
         "",
         0,
         {{{"kind", "ready"}, {"speaker", "unknown"}, {"locale", "en_US"}, {"format", "16000Hz/1ch"}}},
         ""},
        {"C locale",
         {"--locale", "C.UTF-8"},
         "",
         2,
         {{{"kind", "error"}, {"code", "locale"}, {"message", "locale C.UTF-8 not supported"}}},
         ""},
        {"locale that is not UTF-8",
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv{kVocrin};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ProcessOptions options;
        options.timeoutMs = 60000;  // a hang fails the case instead of the whole run
        auto r = runProcess(argv, c.input, options);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(events(r), c.stdoutEvents) << r.out;
        EXPECT_EQ(r.err, c.stderrText);
    }
    fs::remove(fifo);
}

TEST(VocrinReal, SpeakerThatIsNotUtf8) {
    // The label comes back in every event with U+FFFD for the bad byte.
    const std::string shown =
        "mic\xEF\xBF\xBD"
        "1";
    auto r = runProcess({kVocrin, "--speaker",
                         "mic\xFF"
                         "1"},
                        readFile(kGoForward));
    EXPECT_EQ(r.status, 0);
    auto ev = events(r);
    ASSERT_FALSE(ev.empty()) << r.out;
    EXPECT_EQ(ev[0],
              (json{{"kind", "ready"}, {"speaker", shown}, {"locale", "en_US"}, {"format", "16000Hz/1ch"}}));
    EXPECT_EQ(checkResults(ev, kGoForwardSeconds, shown), std::vector<std::string>{"go forward ten meters"});
}

TEST(VocrinReal, NonBlockingPipesAndAHostThatIsSlowBothWays) {
    // Non-blocking standard input and output; the audio comes in bursts of
    // 50 ms, and the host stops reading events for a while after "ready".
    // Input at 44.1 kHz, so that the converter works too.
    ProcessOptions options;
    options.nonBlockingStdin = options.nonBlockingStdout = true;
    options.burstBytes = 4410;
    options.burstPauseMs = 5;
    options.readPauseMs = 500;
    auto r = runProcess({kVocrin, "--rate", "44100"}, readFile(kFixtures / "goforward-44100.raw"), options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(checkResults(events(r), kGoForwardSeconds, "unknown"),
              std::vector<std::string>{"go forward ten meters"});
}

TEST(VocrinReal, ClosedStandardErrorAndAnUnknownArgument) {
    ProcessOptions options;
    options.closedStderr = true;
    auto r = runProcess({kVocrin, "--bogus"}, "", options);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(events(r).size(), 1u) << r.out;
}

TEST(VocrinReal, SurvivesItsReaderClosingStandardOutput) {
    // The host reads "ready" and goes away; the recognizer's results then
    // meet a closed pipe. The program must end normally, not by SIGPIPE.
    ProcessOptions options;
    options.onLine = [](const std::string&) { return false; };
    auto r = runProcess({kVocrin}, readFile(kGoForward), options);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0);
}

TEST(VocrinReal, WriteFailuresEndTheRunWithStatus1) {
    // Eight times the recording with a second of silence after each: more
    // than a page of events, so a small file system fills in mid-line.
    std::string input;
    for (int i = 0; i < 8; ++i) input += readFile(kGoForward) + std::string(32000, '\0');
    const fs::path mountPoint = fs::path(::testing::TempDir()) / ("full-fs-" + std::to_string(getpid()));
    fs::create_directories(mountPoint);
    struct Case {
        const char* name;
        std::string script;  // run by sh with the program as $0
        std::string reason;
        bool ownMounts = false;
    } cases[] = {
        {"/dev/full", "exec \"$0\" > /dev/full", "No space left on device"},
        {"closed standard output", "exec \"$0\" >&-", "Bad file descriptor"},
        // A private mount namespace with a file system of one page; what
        // reached the file is shown on standard output afterwards.
        {"full file system",
         "mount -t tmpfs -o size=4k tmpfs '" + mountPoint.string() + "' || exit 99; \"$0\" > '" +
             mountPoint.string() + "/events'; status=$?; cat '" + mountPoint.string() +
             "/events'; exit $status",
         "No space left on device", true},
    };
    std::string skipped;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessOptions options;
        options.timeoutMs = 120000;
        std::vector<std::string> argv{"/bin/sh", "-c", c.script, kVocrin};
        if (c.ownMounts) argv.insert(argv.begin(), {"/usr/bin/unshare", "-rm"});
        auto r = runProcess(argv, input, options);
        if (c.ownMounts &&
            (r.status == 99 || (r.status == 1 && r.err.find("unshare") != std::string::npos))) {
            skipped = "no private mount namespaces here: " + r.err;
            continue;
        }
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "[vocrin] writing standard output failed: " + c.reason + "\n");
        if (r.out.empty()) continue;
        // Only whole lines remain: the line the disk cut was taken back.
        EXPECT_EQ(r.out.back(), '\n');
        EXPECT_LE(r.out.size(), 4096u);
        const auto ev = events(r);  // each line parses
        ASSERT_GE(ev.size(), 2u) << r.out;
        EXPECT_EQ(ev.front()["kind"], "ready");
    }
    fs::remove_all(mountPoint);
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// Waits until the program has taken everything out of its input pipe.
void waitUntilDrained(int stdinFd) {
    for (int i = 0; i < 3000; ++i) {
        int queued = 0;
        if (ioctl(stdinFd, FIONREAD, &queued) != 0 || queued == 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::vector<std::string> finalsOf(const std::string& out) {
    std::vector<std::string> finals;
    for (const auto& line : linesOf(out)) {
        const auto e = json::parse(line);
        if (e["kind"] == "final") finals.push_back(e["text"]);
    }
    return finals;
}

// The finals of a recording whose input is closed after it: what a signal
// that ends the input must give as well.
std::vector<std::string> finalsWhenInputCloses(const std::string& speech) {
    const auto closed = runProcess({kVocrin}, speech);
    EXPECT_EQ(closed.status, 0);
    auto finals = finalsOf(closed.out);
    EXPECT_EQ(finals.size(), 1u) << closed.out;
    return finals;
}

TEST(VocrinReal, AnEndSignalFinishesTheTranscription) {
    // A sentence that ends with the audio, so only the end of input settles
    // it: what closing standard input gives is what a signal must give.
    const std::string speech = readFile(kFixtures / "hotword.raw");
    const auto expected = finalsWhenInputCloses(speech);
    ASSERT_EQ(expected.size(), 1u);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        // The pipe stays open, as a microphone's would; the program has read
        // everything, and said nothing final, when the signal comes.
        std::atomic<int> finalsBeforeSignal{-1};
        std::atomic<int> finalsSeen{0};
        ProcessOptions options;
        options.keepStdinOpen = true;
        options.timeoutMs = 60000;
        options.onLine = [&](const std::string& line) {
            if (json::parse(line)["kind"] == "final") ++finalsSeen;
            return true;
        };
        options.afterInput = [&](pid_t pid, int stdinFd) {
            waitUntilDrained(stdinFd);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            finalsBeforeSignal = finalsSeen.load();
            kill(pid, sig);
        };
        auto r = runProcess({kVocrin}, speech, options);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(finalsBeforeSignal.load(), 0);
        EXPECT_EQ(finalsOf(r.out), expected) << r.out;
    }
}

TEST(VocrinReal, CtrlCOnTheTerminalFinishesALivePipeline) {
    // Ctrl-C signals the terminal's whole foreground pipeline at once: the
    // program feeding the audio dies, closing the pipe, while vocrin gets
    // the same SIGINT from the kernel, not from a process. The shell keeps
    // running (a trap, which its children do not inherit) to note vocrin's
    // status.
    const std::string speech = readFile(kFixtures / "hotword.raw");
    const auto expected = finalsWhenInputCloses(speech);
    ASSERT_EQ(expected.size(), 1u);

    const fs::path dir = fs::path(::testing::TempDir()) / ("ctrl-c-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string script = "trap : INT; { cat '" + (kFixtures / "hotword.raw").string() +
                               "'; exec sleep 600; } | '" + kVocrin + "' > '" + (dir / "out").string() +
                               "' 2> '" + (dir / "err").string() + "'; echo $? > '" +
                               (dir / "status").string() + "'";
    // The last partial ends within the recording's last half second, its
    // trailing silence.
    const double recordingSeconds = double(speech.size()) / (2 * 16000);
    int finalsBeforeCtrlC = -1;
    ProcessOptions options;
    options.keepStdinOpen = true;  // no Ctrl-D typed after the Ctrl-C
    options.timeoutMs = 60000;
    options.afterInput = [&](pid_t, int terminal) {
        // Typed once everything was heard: the last partial reaches the
        // recording's end while the pipe stays open, as a microphone's would.
        for (int i = 0; i < 600; ++i) {
            std::ifstream in(dir / "out");
            std::string line;
            double heard = 0;
            int finals = 0;
            while (std::getline(in, line)) {
                const auto event = json::parse(line, nullptr, false);
                if (event.is_discarded()) continue;
                if (event.value("kind", "") == "partial") heard = event.value("end", 0.0);
                if (event.value("kind", "") == "final") ++finals;
            }
            if (heard >= recordingSeconds - 0.5) {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                finalsBeforeCtrlC = finals;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_EQ(::write(terminal, "\x03", 1), 1);
    };
    const auto r = runProcess({kPtyrun, "/bin/sh", "-c", script}, "", options);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(finalsBeforeCtrlC, 0) << "the recording was not heard in time, or settled without the signal";
    EXPECT_EQ(readFile(dir / "status"), "0\n");
    EXPECT_EQ(readFile(dir / "err"), "");
    const std::string out = readFile(dir / "out");
    EXPECT_EQ(finalsOf(out), expected) << out;
    fs::remove_all(dir);
}

TEST(VocrinReal, OnATerminalItSaysWhatItReadsAndHowToEndIt) {
    // Started at a prompt, as someone trying `vocrin --help` would: the
    // terminal types Ctrl-D at once, which ends the input.
    const std::string hint =
        "[vocrin] standard input is a terminal: vocrin reads raw audio there (16-bit mono PCM at 16000 Hz), "
        "not typed text; end the input with Ctrl-D, or stop with Ctrl-C\r\n";
    const auto r = runProcess({kPtyrun, kVocrin, "--help"}, "");
    EXPECT_EQ(r.status, 0) << r.out;
    // The terminal carries both streams; the diagnostics come before "ready".
    EXPECT_EQ(r.out.find("[vocrin] ignoring unknown arg --help\r\n" + hint), 0u) << r.out;
    EXPECT_NE(r.out.find("\"kind\":\"ready\""), std::string::npos) << r.out;

    // The same program on a pipe says nothing of the kind.
    const auto piped = runProcess({kVocrin}, readFile(kGoForward));
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.err, "");
}

TEST(VocrinReal, AnIgnoredSignalStaysIgnored) {
    // As under nohup: SIGHUP ignored by whoever started the program.
    const std::string speech = readFile(kFixtures / "hotword.raw");
    bool running = false;
    ProcessOptions options;
    options.timeoutMs = 60000;
    options.afterInput = [&](pid_t pid, int stdinFd) {
        waitUntilDrained(stdinFd);
        kill(pid, SIGHUP);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        siginfo_t info{};
        running = waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
    };
    auto r = runProcess({"/bin/sh", "-c", "trap '' HUP; exec \"$0\"", kVocrin}, speech, options);
    EXPECT_TRUE(running);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(finalsOf(r.out).size(), 1u) << r.out;
}

TEST(VocrinReal, ASecondSignalEndsTheFinishAtOnce) {
    // The host reads nothing after "ready" and the output pipe holds one
    // page, so the finish cannot complete: it waits to write its events
    // when the second signal comes.
    std::string speech;
    for (int i = 0; i < 3; ++i) speech += readFile(kFixtures / "hotword.raw");
    const std::pair<int, int> cases[] = {{SIGINT, SIGINT}, {SIGTERM, SIGHUP}};
    for (const auto& [first, second] : cases) {
        SCOPED_TRACE(std::string(strsignal(first)) + ", then " + strsignal(second));
        ProcessOptions options;
        options.keepStdinOpen = true;
        options.timeoutMs = 60000;
        options.stdoutPipeBytes = 4096;
        options.readPauseMs = 30000;  // ends early once the program has ended
        bool finishing = false;
        options.afterInput = [&, first = first, second = second](pid_t pid, int) {
            kill(pid, first);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            siginfo_t info{};
            finishing = waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
            kill(pid, second);
        };
        auto r = runProcess({kVocrin}, speech, options);
        EXPECT_TRUE(finishing) << "the first signal ended the program";
        EXPECT_EQ(r.signal, second);
        EXPECT_EQ(r.status, -1);
    }
}

TEST(VocrinReal, MissingModelNamesThePackageToInstall) {
    // Hide the installed model behind an empty directory in a private mount
    // namespace; the program then meets a machine without the model package.
    const fs::path empty = fs::path(::testing::TempDir()) / ("no-models-" + std::to_string(getpid()));
    fs::create_directories(empty);
    const std::string script = "mount --bind '" + empty.string() +
                               "' /usr/share/pocketsphinx/model || exit 99; exec '" + kVocrin + "'";
    auto r = runProcess({"/usr/bin/unshare", "-rm", "/bin/sh", "-c", script}, "");
    fs::remove_all(empty);
    if (r.status == 99 || (r.status == 1 && r.out.empty()))
        GTEST_SKIP() << "no unprivileged mount namespaces here: " << r.err;
    EXPECT_EQ(r.status, 1);
    // The line announcing a download is followed by what happened instead.
    const std::string announced = "[vocrin] downloading speech assets for en_US\xE2\x80\xA6\n";
    EXPECT_EQ(r.err.substr(0, announced.size()), announced);
    const auto lines = linesOf(r.err);
    ASSERT_EQ(lines.size(), 2u) << r.err;
    EXPECT_EQ(
        lines[1].find("[vocrin] installing speech assets for en_US failed: speech model for en_US is not "
                      "installed"),
        0u)
        << r.err;
    EXPECT_NE(lines[1].find("install the Debian package pocketsphinx-en-us (sudo apt-get install "
                            "pocketsphinx-en-us)"),
              std::string::npos)
        << r.err;
    auto ev = events(r);
    ASSERT_EQ(ev.size(), 1u) << r.out;
    EXPECT_EQ(ev[0]["code"], "failed");
    const std::string message = ev[0]["message"];
    EXPECT_NE(message.find("sudo apt-get install pocketsphinx-en-us"), std::string::npos) << message;
}
