/*
 * Checks what Transcriber::readNames returns for small files written byte for byte, and what it
 * throws for paths it must refuse. Both tests walk a table and name the running case with
 * SCOPED_TRACE. The tables write through the fixture, so its temporary directory must exist first
 * and is removed after each test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "transcription/Transcriber.h"

namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

class ReadNames : public ::testing::Test {
protected:
    void SetUp() override {
        // Must be a writable array: mkdtemp replaces the X's in place.
        char tmpl[] = "/tmp/readnames-XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string write(const std::string& bytes) {
        // Counting up first gives f1, f2 and so on, so the four files of the failure table exist
        // side by side.
        const std::string path = dir_ / ("f" + std::to_string(++count_));
        // The temporary stream closes at the end of this statement, so the bytes are on file
        // before the path is returned.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    fs::path dir_;
    int count_ = 0;
};

TEST_F(ReadNames, Fixtures) {
    // Some literals are split because a hex escape takes in every hex digit after it: "\x85d"
    // would be one escape, not a byte and a "d".
    struct Case { const char* name; std::string bytes; Names expected; } cases[] = {
        {"example", "alpha\n\n  beta  \n# comment\n   # indented comment\ngamma # not a comment\n",
         {"alpha", "beta", "gamma # not a comment"}},
        {"CRLF", "alpha\r\nbeta\r\n", {"alpha", "beta"}},
        {"lone CR", "alpha\rbeta", {"alpha", "beta"}},
        {"other separators", "a\vb\fc\xC2\x85" "d\xE2\x80\xA8" "e\xE2\x80\xA9" "f", {"a", "b", "c", "d", "e", "f"}},
        {"tabs and no-break spaces", "\talpha\xC2\xA0\n\xE3\x80\x80" "be\tta \t\n", {"alpha", "be\tta"}},
        {"hash alone", "#\nx\n", {"x"}},
        {"duplicates", "x\nx\n", {"x", "x"}},
        {"no final line break", "a\nlast", {"a", "last"}},
        {"byte-order mark", "\xEF\xBB\xBF" "alpha\nbeta", {"alpha", "beta"}},
        {"byte-order mark before a comment", "\xEF\xBB\xBF# c\nx", {"x"}},
        {"empty", "", {}},
        {"only comments and blanks", "\n  \n# a\n\t#b\r\n", {}},
        {"non-ASCII kept", "Zoë Ångström\n北京\n", {"Zoë Ångström", "北京"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Transcriber::readNames(write(c.bytes)), c.expected);
    }
}

TEST_F(ReadNames, Failures) {
    struct Case { const char* name; std::string path; long code; } cases[] = {
        {"invalid UTF-8", write("ok\n\xC3\x28\n"), 261},
        {"overlong form", write("\xC0\xAF"), 261},
        {"surrogate", write("\xED\xA0\x80"), 261},
        {"truncated sequence", write("abc\xE2\x80"), 261},
        {"directory", dir_.string(), EISDIR},
        {"missing", (dir_ / "missing").string(), ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Another exception type would leave the loop and fail the test, skipping the remaining
        // cases.
        try {
            Transcriber::readNames(c.path);
            ADD_FAILURE() << "no error";
        } catch (const platform::NSErrorException& e) {
            EXPECT_EQ(e.error().code, c.code);
            EXPECT_FALSE(e.error().domain.empty());
            EXPECT_NE(e.error().description().find(c.path), std::string::npos) << e.error().description();
        }
    }
}

}  // namespace
