#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/foundation/NSError.h"
#include "transcription/Hotwords.h"

namespace {

namespace fs = std::filesystem;
using Phrases = std::vector<std::string>;

// The reader takes its phrase cap from the speech engine; the real engine's
// serves here.
constexpr std::size_t kMaxHotwords = 10000;

class Hotwords : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/hotwords-XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string write(const std::string& bytes) {
        const std::string path = dir_ / ("f" + std::to_string(++count_));
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    std::string fifo() {
        const std::string path = dir_ / "fifo";
        if (mkfifo(path.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo";
        return path;
    }

    fs::path dir_;
    int count_ = 0;
};

TEST_F(Hotwords, Fixtures) {
    struct Case {
        const char* name;
        std::string bytes;
        Phrases expected;
    } cases[] = {
        {"example",
         "alpha\n\n  beta  \n# comment\n   # indented comment\ngamma # not a comment\n",
         {"alpha", "beta", "gamma # not a comment"}},
        {"CRLF", "alpha\r\nbeta\r\n", {"alpha", "beta"}},
        {"lone CR", "alpha\rbeta", {"alpha", "beta"}},
        {"other separators",
         "a\vb\fc\xC2\x85"
         "d\xE2\x80\xA8"
         "e\xE2\x80\xA9"
         "f",
         {"a", "b", "c", "d", "e", "f"}},
        {"tabs and no-break spaces",
         "\talpha\xC2\xA0\n\xE3\x80\x80"
         "be\tta \t\n",
         {"alpha", "be\tta"}},
        {"hash alone", "#\nx\n", {"x"}},
        {"duplicates", "x\nx\n", {"x", "x"}},
        {"no final line break", "a\nlast", {"a", "last"}},
        {"byte-order mark",
         "\xEF\xBB\xBF"
         "alpha\nbeta",
         {"alpha", "beta"}},
        {"byte-order mark before a comment", "\xEF\xBB\xBF# c\nx", {"x"}},
        {"empty", "", {}},
        {"only comments and blanks", "\n  \n# a\n\t#b\r\n", {}},
        {"non-ASCII kept", "Zoë Ångström\n北京\n", {"Zoë Ångström", "北京"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(readHotwords(write(c.bytes), kMaxHotwords), c.expected);
    }
}

TEST_F(Hotwords, ReadInPiecesAsIfWhole) {
    // The file is read in blocks of 64 KiB: a character cut by a block's end
    // is still one character, and a bad byte far into the file still fails.
    const std::string pad(65535, 'a');
    std::size_t dropped = 7;
    EXPECT_EQ(readHotwords(write(std::string(65534, ' ') + "\n\xE2\x80\xA8"
                                                           "b\xC3\xA9\n"),
                           kMaxHotwords, &dropped),
              Phrases{"b\xC3\xA9"});
    EXPECT_EQ(dropped, 0u);
    EXPECT_EQ(readHotwords(write("x\n" + std::string(65533, '#') + "\xC3\xA9y\nz"), kMaxHotwords),
              (Phrases{"x", "z"}));
    EXPECT_THROW(readHotwords(write(pad + std::string(200000, 'b') + "\xFF"), kMaxHotwords),
                 platform::NSErrorException);
    EXPECT_THROW(readHotwords(write(pad + "\xE2\x80"), kMaxHotwords), platform::NSErrorException);
}

TEST_F(Hotwords, OnlyTheFirstPhrasesWithinTheCapsAreUsed) {
    constexpr auto kMax = kMaxHotwords;
    constexpr auto kBytes = kMaxHotwordBytes;
    struct Case {
        const char* name;
        std::string bytes;
        std::size_t kept;
        std::size_t dropped;
    } cases[] = {
        {"exactly the cap",
         [] {
             std::string s;
             for (std::size_t i = 0; i < kMax; ++i) s += "p\n";
             return s;
         }(),
         kMax, 0},
        {"three over the cap, comments and blanks not counted",
         [] {
             std::string s;
             for (std::size_t i = 0; i < kMax + 3; ++i) s += "p\n# c\n\n";
             return s;
         }(),
         kMax, 3},
        {"a phrase at the byte cap, blanks around it trimmed first",
         "  " + std::string(kBytes - 2, 'x') + " y" + std::string(5000, ' ') + "\n", 1, 0},
        {"a phrase one byte over", std::string(kBytes + 1, 'x') + "\nok\n", 1, 1},
        {"a very long comment", "   #" + std::string(10 * kBytes, 'c') + "\nok", 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t dropped = 12345;
        const Phrases names = readHotwords(write(c.bytes), kMaxHotwords, &dropped);
        EXPECT_EQ(names.size(), c.kept);
        EXPECT_EQ(dropped, c.dropped);
        for (const auto& n : names) EXPECT_LE(n.size(), kBytes);
    }
    // The kept phrase is the line without its blanks.
    EXPECT_EQ(readHotwords(write("  " + std::string(kBytes - 2, 'x') + " y\t\n"), kMaxHotwords),
              Phrases{std::string(kBytes - 2, 'x') + " y"});
}

TEST_F(Hotwords, OnlyTheFirstBytesOfAHugeFileAreRead) {
    constexpr auto kCap = kMaxHotwordFileBytes;
    // Lines of 1000 bytes with a line feed, so that one line straddles the cap.
    const std::string line = std::string(999, 'w') + "\n";
    std::string atCap;
    while (atCap.size() + line.size() <= kCap) atCap += line;
    const std::size_t whole = atCap.size() / line.size();
    struct Case {
        const char* name;
        std::string bytes;
        std::size_t kept;
        std::size_t dropped;
        std::uint64_t unread;
    } cases[] = {
        {"ends before the cap", atCap, whole, 0, 0},
        {"ends at the cap, last line without a line feed", atCap + std::string(kCap - atCap.size(), 'x'),
         whole + 1, 0, 0},
        {"a phrase cut by the cap", atCap + line + "tail\n", whole, 1, atCap.size() + line.size() + 5 - kCap},
        {"a comment cut by the cap", atCap + "#" + line + line, whole, 0,
         atCap.size() + 2 * line.size() + 1 - kCap},
        // A two-byte character across the cap is cut, not ill-formed.
        {"a character cut by the cap", atCap + std::string(kCap - atCap.size() - 1, 'x') + "\xC3\xA9", whole,
         1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t dropped = 12345;
        std::uint64_t unread = 12345;
        const Phrases names = readHotwords(write(c.bytes), kMaxHotwords, &dropped, &unread);
        EXPECT_EQ(names.size(), std::min(c.kept, kMaxHotwords));
        EXPECT_EQ(dropped, c.dropped + (c.kept > kMaxHotwords ? c.kept - kMaxHotwords : 0));
        EXPECT_EQ(unread, c.unread);
    }
}

TEST_F(Hotwords, Failures) {
    struct Case {
        const char* name;
        std::string path;
        long code;
    } cases[] = {
        {"invalid UTF-8", write("ok\n\xC3\x28\n"), 261},
        {"overlong form", write("\xC0\xAF"), 261},
        {"surrogate", write("\xED\xA0\x80"), 261},
        {"truncated sequence", write("abc\xE2\x80"), 261},
        {"directory", dir_.string(), EISDIR},
        {"missing", (dir_ / "missing").string(), ENOENT},
        // Files that may never end or never open: refused before any read.
        {"endless device", "/dev/zero", EINVAL},
        {"FIFO without a writer", fifo(), EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            readHotwords(c.path, kMaxHotwords);
            ADD_FAILURE() << "no error";
        } catch (const platform::NSErrorException& e) {
            EXPECT_EQ(e.error().code, c.code);
            EXPECT_FALSE(e.error().domain.empty());
            EXPECT_NE(e.error().description().find(c.path), std::string::npos) << e.error().description();
        }
    }
}

}  // namespace
