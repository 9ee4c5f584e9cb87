// The hotword reader on arbitrary file contents. The bytes go into a memory
// file that is read through its /proc path, as a real list would be.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "platform/foundation/NSError.h"
#include "transcription/Hotwords.h"

namespace {

// The reader takes its phrase cap from the speech engine; the real engine's
// serves here.
constexpr std::size_t kMaxHotwords = 10000;

bool startsOrEndsBlank(const std::string& n) {
    static const char* const kBlanks[] = {" ", "\t", "\xC2\xA0", "\xE3\x80\x80", "\xE2\x80\x83"};
    for (const char* b : kBlanks) {
        const std::string s(b);
        if (n.compare(0, s.size(), s) == 0) return true;
        if (n.size() >= s.size() && n.compare(n.size() - s.size(), s.size(), s) == 0) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const int fd = memfd_create("hotwords", MFD_CLOEXEC);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(ftruncate(fd, 0) == 0);
    FUZZ_CHECK(pwrite(fd, data, size, 0) == static_cast<ssize_t>(size));
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    std::vector<std::string> names;
    std::size_t dropped = 0;
    try {
        names = readHotwords(path, kMaxHotwords, &dropped);
    } catch (const platform::NSErrorException& e) {
        // Only text that is not UTF-8 is refused, and with a message.
        FUZZ_CHECK(!fuzz::isUtf8(bytes));
        FUZZ_CHECK(!e.error().description().empty());
        return 0;
    }
    FUZZ_CHECK(fuzz::isUtf8(bytes));
    std::size_t lines = 1;
    for (char c : bytes) lines += c == '\n' || c == '\r';
    FUZZ_CHECK(names.size() + dropped <= lines + bytes.size() / 2);
    // Within the caps; a phrase is left out only when it breaks one of them.
    FUZZ_CHECK(names.size() <= kMaxHotwords);
    if (dropped > 0 && names.size() < kMaxHotwords) FUZZ_CHECK(bytes.size() > kMaxHotwordBytes);
    // A byte-order mark at the start marks the file; it is no part of a phrase.
    if (bytes.rfind("\xEF\xBB\xBFx", 0) == 0) FUZZ_CHECK(!names.empty() && names[0][0] == 'x');
    for (const auto& n : names) {
        FUZZ_CHECK(!n.empty());
        FUZZ_CHECK(n.size() <= kMaxHotwordBytes);
        FUZZ_CHECK(n[0] != '#');
        FUZZ_CHECK(fuzz::isUtf8(n));
        FUZZ_CHECK(n.find_first_of("\n\r\v\f") == std::string::npos);
        FUZZ_CHECK(n.find("\xE2\x80\xA8") == std::string::npos && n.find("\xC2\x85") == std::string::npos);
        FUZZ_CHECK(!startsOrEndsBlank(n));
        FUZZ_CHECK(bytes.find(n) != std::string::npos);
    }
    return 0;
}
