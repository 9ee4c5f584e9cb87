// The hotword list: one phrase per line of a UTF-8 text file, "#" comments.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/foundation/NSError.h"
#include "transcription/Transcriber.h"

namespace {

constexpr long kInapplicableStringEncoding = 261;  // the platform's code for "not in that encoding"

[[noreturn]] void failWithErrno(const std::string& path, int err) {
    throw platform::NSErrorException(platform::NSError{
        "NSPOSIXErrorDomain", err, "cannot read hotword file " + path + ": " + std::strerror(err)});
}

std::string readWholeFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) failWithErrno(path, errno);
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        failWithErrno(path, EISDIR);
    }
    std::string bytes;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            failWithErrno(path, err);
        }
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

struct Scalar {
    char32_t value;
    std::size_t offset;  // of its first byte
    std::size_t length;  // in bytes
};

// Decodes strict UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF); false at the first invalid sequence.
bool decodeUtf8(const std::string& bytes, std::vector<Scalar>& out) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char b = s[i];
        std::size_t len;
        char32_t cp;
        char32_t min;
        if (b < 0x80) { len = 1; cp = b; min = 0; }
        else if ((b & 0xE0) == 0xC0) { len = 2; cp = b & 0x1F; min = 0x80; }
        else if ((b & 0xF0) == 0xE0) { len = 3; cp = b & 0x0F; min = 0x800; }
        else if ((b & 0xF8) == 0xF0) { len = 4; cp = b & 0x07; min = 0x10000; }
        else return false;
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        out.push_back({cp, i, len});
        i += len;
    }
    return true;
}

bool isLineSeparator(char32_t c) {
    return c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// The Unicode space separators (category Zs) and the horizontal tab.
bool isBlank(char32_t c) {
    return c == 0x09 || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

}  // namespace

std::vector<std::string> Transcriber::readNames(const std::string& path) {
    const std::string bytes = readWholeFile(path);
    std::vector<Scalar> text;
    text.reserve(bytes.size());
    if (!decodeUtf8(bytes, text)) {
        throw platform::NSErrorException(platform::NSError{
            "NSCocoaErrorDomain", kInapplicableStringEncoding, "hotword file " + path + " is not valid UTF-8 text"});
    }
    std::size_t first = 0;
    // A byte-order mark is a marker of the file, not part of the first phrase.
    if (!text.empty() && text[0].value == 0xFEFF) first = 1;

    std::vector<std::string> names;
    auto keep = [&](std::size_t begin, std::size_t end) {  // scalars [begin, end) form one line
        while (begin < end && isBlank(text[begin].value)) ++begin;
        while (end > begin && isBlank(text[end - 1].value)) --end;
        if (begin == end || text[begin].value == U'#') return;
        const std::size_t from = text[begin].offset;
        const std::size_t to = text[end - 1].offset + text[end - 1].length;
        names.emplace_back(bytes, from, to - from);
    };
    // CR LF counts as one separator; treating it as two would only add an
    // empty piece, which is dropped like every empty piece.
    std::size_t lineStart = first;
    for (std::size_t i = first; i < text.size(); ++i) {
        if (isLineSeparator(text[i].value)) {
            keep(lineStart, i);
            lineStart = i + 1;
        }
    }
    keep(lineStart, text.size());
    return names;
}
