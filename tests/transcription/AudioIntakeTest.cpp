#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "FdCapture.h"
#include "tests/doubles/audio/AVAudioFaults.h"
#include "transcription/AudioIntake.h"

namespace {

using namespace platform;
using Bytes = std::vector<std::uint8_t>;

std::shared_ptr<AVAudioFormat> int16Mono(double rate) {
    return AVAudioFormat::initWithCommonFormat(AVAudioCommonFormat::PCMFormatInt16, rate, 1, true);
}

// A byte pattern in which every sample differs from its neighbours.
Bytes pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    return b;
}

TEST(MakeBuffer, ChunkSizesAndCapacities) {
    struct Case {
        const char* name;
        double inRate, outRate;
        std::size_t bytes;
        bool converted;
        AVAudioFrameCount capacity;
    } cases[] = {
        {"one byte", 16000, 16000, 1, false, 0},
        {"three bytes", 16000, 16000, 3, true, 17},
        {"odd full-size chunk", 16000, 16000, 3199, true, 1615},
        {"16k full chunk", 16000, 16000, 3200, true, 1616},
        {"48k full chunk", 48000, 16000, 9600, true, 1616},
        {"8k full chunk", 8000, 16000, 1600, true, 1616},
        {"11025 Hz read size", 11025, 16000, 2204, true, 1615},  // trunc(1102 * 16000 / 11025) = 1599
    };
    EXPECT_EQ(readSizeFor(11025), 2204);
    // The engine's queued audio in whole 100 ms blocks, rounded up; never none.
    for (const auto& [ms, blocks] : std::vector<std::pair<int, std::size_t>>{
             {1000, 10}, {950, 10}, {1001, 11}, {100, 1}, {1, 1}, {0, 1}, {2500, 25}})
        EXPECT_EQ(maxQueuedBlocksFor(std::chrono::milliseconds(ms)), blocks) << ms;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto in = int16Mono(c.inRate), out = int16Mono(c.outRate);
        auto conv = AVAudioConverter::initFromFormat(in, out);
        ASSERT_TRUE(conv);
        const Bytes chunk = pattern(c.bytes);
        auto buf = makeBuffer(chunk, in, out, *conv);
        ASSERT_EQ(bool(buf), c.converted);
        if (!buf) continue;
        EXPECT_EQ(buf->frameCapacity(), c.capacity);
        EXPECT_LE(buf->frameLength(), buf->frameCapacity());
        EXPECT_TRUE(buf->format()->isEqual(*out));
        if (c.inRate == c.outRate) {
            EXPECT_EQ(buf->frameLength(), c.bytes / 2);
        }
    }
}

TEST(MakeBuffer, SamplesAreLittleEndian) {
    auto fmt = int16Mono(16000);
    auto conv = AVAudioConverter::initFromFormat(fmt, fmt);
    const Bytes chunk{0x00, 0x80, 0xFF, 0x7F, 0x01, 0x00, 0xFF, 0xFF};
    auto buf = makeBuffer(chunk, fmt, fmt, *conv);
    ASSERT_TRUE(buf);
    ASSERT_EQ(buf->frameLength(), 4u);
    const std::int16_t* s = buf->int16ChannelData();
    EXPECT_EQ(s[0], -32768);
    EXPECT_EQ(s[1], 32767);
    EXPECT_EQ(s[2], 1);
    EXPECT_EQ(s[3], -1);
}

// Runs the reader on the read end of a pipe, writes `input` into it in
// pieces of random size, and returns what reached the queue.
struct ReaderRun {
    std::vector<std::shared_ptr<AVAudioPCMBuffer>> buffers;
    std::string diagnostics;
};

ReaderRun runReader(const Bytes& input, double rate, std::int64_t readSize, bool nonBlocking = false) {
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    // As a host that hands over a non-blocking pipe: reads between our
    // writes answer "not now".
    if (nonBlocking) fcntl(p[0], F_SETFL, fcntl(p[0], F_GETFL) | O_NONBLOCK);
    auto fmt = int16Mono(rate), analyzer = int16Mono(rate);
    auto conv = AVAudioConverter::initFromFormat(fmt, analyzer);
    AnalyzerInputStream stream;
    FdCapture err(2);
    std::thread reader(readInput, p[0], Intake{readSize, fmt, analyzer, conv, stream.continuation()});
    std::mt19937 random(42);
    for (std::size_t at = 0; at < input.size();) {
        const std::size_t n = std::min<std::size_t>(input.size() - at, random() % 5000 + 1);
        EXPECT_EQ(write(p[1], input.data() + at, n), ssize_t(n));
        at += n;
    }
    close(p[1]);
    ReaderRun run;
    while (auto item = stream.next()) run.buffers.push_back(item->buffer);
    reader.join();
    close(p[0]);
    run.diagnostics = err.finish();
    return run;
}

Bytes bytesOf(const std::vector<std::shared_ptr<AVAudioPCMBuffer>>& buffers) {
    Bytes out;
    for (const auto& b : buffers) {
        const auto* s = b->int16ChannelData();
        for (AVAudioFrameCount i = 0; i < b->frameLength(); ++i) {
            out.push_back(static_cast<std::uint8_t>(std::uint16_t(s[i]) & 0xFF));
            out.push_back(static_cast<std::uint8_t>(std::uint16_t(s[i]) >> 8));
        }
    }
    return out;
}

TEST(ReadInput, EveryWholeSampleArrivesInOrder) {
    struct Case {
        const char* name;
        std::size_t bytes;
        std::size_t buffers;
        std::size_t delivered;
    } cases[] = {
        {"empty input", 0, 0, 0},
        {"3201 bytes", 3201, 1, 3200},
        {"several chunks and an odd tail", 3200 * 7 + 5, 8, 3200 * 7 + 4},
        {"one short chunk", 100, 1, 100},
    };
    for (bool nonBlocking : {false, true})
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (nonBlocking ? ", non-blocking pipe" : ""));
            const Bytes input = pattern(c.bytes);
            const ReaderRun run = runReader(input, 16000, *readSizeFor(16000), nonBlocking);
            EXPECT_EQ(run.buffers.size(), c.buffers);
            for (const auto& b : run.buffers) EXPECT_LE(b->frameLength(), 1600u);
            EXPECT_EQ(bytesOf(run.buffers), Bytes(input.begin(), input.begin() + c.delivered));
            EXPECT_EQ(run.diagnostics, "");
        }
}

TEST(ReadInput, ResampledInputComesThroughWhole) {
    // 10 s of a tone at each rate becomes 10 s at 16 kHz: the converter's
    // tail (its delay, and what did not fit the last buffer) is handed over
    // at the end of input too. A word that ends with the input is whole.
    for (double rate : {8000.0, 11025.0, 44100.0, 48000.0}) {
        SCOPED_TRACE(rate);
        const auto frames = static_cast<std::size_t>(10 * rate);
        Bytes input(2 * frames);
        for (std::size_t i = 0; i < frames; ++i) {
            const auto v =
                static_cast<std::uint16_t>(std::lround(8000 * std::sin(2 * M_PI * 440 * i / rate)));
            input[2 * i] = static_cast<std::uint8_t>(v & 0xFF);
            input[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
        }
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        auto in = int16Mono(rate), analyzer = int16Mono(16000);
        AnalyzerInputStream stream;
        std::thread reader(readInput, p[0],
                           Intake{*readSizeFor(rate), in, analyzer,
                                  AVAudioConverter::initFromFormat(in, analyzer), stream.continuation()});
        std::thread writer([&] {
            EXPECT_EQ(write(p[1], input.data(), input.size()), ssize_t(input.size()));
            close(p[1]);
        });
        std::size_t out = 0;
        while (auto item = stream.next()) out += item->buffer->frameLength();
        writer.join();
        reader.join();
        close(p[0]);
        EXPECT_NEAR(double(out), 160000.0, 2.0);
    }
}

TEST(ReadInput, AConversionErrorSkipsOneChunkOnly) {
    platform::testing::failNextConversions(1, NSError{"TestDomain", 7, "scripted failure"});
    const Bytes input = pattern(3200 * 3);
    const ReaderRun run = runReader(input, 16000, *readSizeFor(16000));
    EXPECT_EQ(run.diagnostics, "[vocrin] convert failed: scripted failure\n");
    ASSERT_EQ(run.buffers.size(), 2u);
    EXPECT_EQ(bytesOf(run.buffers), Bytes(input.begin() + 3200, input.end()));
}

TEST(ReadInput, ZeroReadSizeEndsAtOnce) {
    const ReaderRun run = runReader(pattern(3200), 16000, 0);
    EXPECT_TRUE(run.buffers.empty());
}

TEST(ReadInput, AReadErrorFinishesTheQueueAndIsReturned) {
    const int dir = open("/", O_RDONLY | O_DIRECTORY);  // read(2) on it fails with EISDIR
    auto fmt = int16Mono(16000);
    AnalyzerInputStream stream;
    FdCapture err(2);
    const auto failure =
        readInput(dir, {3200, fmt, fmt, AVAudioConverter::initFromFormat(fmt, fmt), stream.continuation()});
    close(dir);
    EXPECT_FALSE(stream.next());
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, EISDIR);
    EXPECT_EQ(failure->description(), "reading standard input failed: Is a directory");
    // The caller reports it, once.
    EXPECT_EQ(err.finish(), "");
}

// Bytes waiting in a pipe.
int unread(int fd) {
    int n = -1;
    ioctl(fd, FIONREAD, &n);
    return n;
}

TEST(ReadInput, AStopEndsTheInputWithWhatWasRead) {
    // One and a half blocks arrive, then the stop, while the input stays
    // open: both the whole block and the half one reach the queue, and the
    // reader ends as at the end of input, with no error. Input waiting
    // behind the stop is not read.
    int in[2], stop[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(stop), 0);
    auto fmt = int16Mono(16000);
    AnalyzerInputStream stream;
    std::optional<NSError> failure{NSError{}};
    std::thread reader([&] {
        failure = readInputUntil(
            in[0], stop[0], 10,
            {3200, fmt, fmt, AVAudioConverter::initFromFormat(fmt, fmt), stream.continuation()});
    });
    const Bytes input = pattern(4800);
    ASSERT_EQ(write(in[1], input.data(), input.size()), 4800);
    auto first = stream.next();
    ASSERT_TRUE(first);
    // Once the pipe is empty the reader holds half a block and waits for the rest.
    for (int i = 0; i < 500 && unread(in[0]) > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(write(stop[1], "x", 1), 1);
    std::vector<std::shared_ptr<AVAudioPCMBuffer>> buffers{first->buffer};
    while (auto item = stream.next()) buffers.push_back(item->buffer);
    reader.join();
    EXPECT_FALSE(failure);
    EXPECT_EQ(bytesOf(buffers), input);
    // Input after the stop is left where it is.
    ASSERT_EQ(write(in[1], input.data(), 100), 100);
    EXPECT_EQ(unread(in[0]), 100);
    for (int fd : {in[0], in[1], stop[0], stop[1]}) close(fd);
}

TEST(ReadInput, StaysWithinItsQueueLimit) {
    // Ten blocks at once; with room for three the reader takes no more
    // from its input until the consumer has taken some.
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    auto fmt = int16Mono(16000);
    AnalyzerInputStream stream;
    std::thread reader([&] {
        readInputUntil(in[0], -1, 3,
                       {3200, fmt, fmt, AVAudioConverter::initFromFormat(fmt, fmt), stream.continuation()});
    });
    const Bytes input = pattern(32000);
    ASSERT_EQ(write(in[1], input.data(), input.size()), 32000);
    close(in[1]);
    constexpr int kLeft = 32000 - 3 * 3200;
    for (int i = 0; i < 500 && unread(in[0]) > kLeft; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // time to read too far, if it would
    EXPECT_EQ(unread(in[0]), kLeft);
    std::vector<std::shared_ptr<AVAudioPCMBuffer>> buffers;
    while (auto item = stream.next()) buffers.push_back(item->buffer);
    reader.join();
    EXPECT_EQ(bytesOf(buffers), input);
    close(in[0]);
}

bool threadNamed(const std::string& name) {
    DIR* tasks = opendir("/proc/self/task");
    bool found = false;
    while (dirent* e = readdir(tasks)) {
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string line;
        if (std::getline(comm, line) && line == name) found = true;
    }
    closedir(tasks);
    return found;
}

TEST(StartReader, ReadsStandardInputOnItsOwnNamedThread) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const int savedStdin = dup(0);
    dup2(p[0], 0);
    close(p[0]);
    auto fmt = int16Mono(16000);
    AnalyzerInputStream stream;
    auto ended =
        startReader({3200, fmt, fmt, AVAudioConverter::initFromFormat(fmt, fmt), stream.continuation()}, 10);
    const Bytes input = pattern(3200);
    ASSERT_EQ(write(p[1], input.data(), input.size()), 3200);
    auto first = stream.next();  // the reader is now blocked in its next read
    ASSERT_TRUE(first);
    EXPECT_TRUE(threadNamed("stdin-reader"));
    close(p[1]);
    EXPECT_FALSE(stream.next());
    EXPECT_NO_THROW(ended.get());  // the input ended normally
    dup2(savedStdin, 0);
    close(savedStdin);
}

}  // namespace
