// A file derived from a model's file: a writer killed halfway leaves nothing
// behind (not even a partial file under another name), and the next writer
// makes it whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "platform/speech/whisper/DerivedFile.h"

using platform::whisper::DerivedFile;

TEST(DerivedFile, AWriterKilledHalfwayLeavesNothingBehind) {
    const auto dir = std::filesystem::temp_directory_path() / ("derived-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const auto source = dir / "model.bin";
    std::ofstream(source) << "weights";
    const DerivedFile::Kind kind{{'T', 'E', 'S', 'T', 'D', 'E', 'R', '1'}, "derived", {1, 2, 3, 4}, 1 << 20};
    const std::vector<char> half(kind.payloadBytes / 2, 'x');

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        try {
            DerivedFile::make(source, kind, [&](const DerivedFile::Put& put) {
                put(half.data(), half.size());
                (void)!::write(ready[1], "x", 1);
                ::pause();  // killed here, half written
            });
        } catch (...) {
        }
        ::_exit(1);
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);

    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"model.bin"});
    EXPECT_FALSE(DerivedFile::open(source, kind));

    auto whole = DerivedFile::make(source, kind, [&](const DerivedFile::Put& put) {
        put(half.data(), half.size());
        put(half.data(), half.size());
    });
    EXPECT_EQ(whole.payloadBytes(), kind.payloadBytes);
    EXPECT_TRUE(DerivedFile::open(source, kind));
    std::filesystem::remove_all(dir);
}

// The hub's tools delete a revision's blobs and leave what was made beside
// them; the next file made there takes such orphans away, and only those.
TEST(DerivedFile, MakingOneRemovesTheOrphansOfItsKind) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("derived-orphans-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    for (const char* name :
         {"model.bin", "other.bin", "other.bin.derived", "gone.bin.derived", "gone.bin.other"})
        std::ofstream(dir / name) << "x";
    const DerivedFile::Kind kind{{'T', 'E', 'S', 'T', 'D', 'E', 'R', '1'}, "derived", {1, 0, 0, 0}, 16};
    DerivedFile::make(dir / "model.bin", kind,
                      [](const DerivedFile::Put& put) { put("0123456789abcdef", 16); });
    std::set<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) left.insert(entry.path().filename());
    EXPECT_EQ(left, (std::set<std::string>{"model.bin", "model.bin.derived", "other.bin", "other.bin.derived",
                                           "gone.bin.other"}));
    std::filesystem::remove_all(dir);
}
