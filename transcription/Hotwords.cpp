// The hotword list: one phrase per line of a UTF-8 text file, "#" comments.
// The file is read in pieces and only the phrases that are used are kept, so
// a huge list costs little memory: at most the speech engine's number of
// phrases, of at most kMaxHotwordBytes bytes each.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/NSError.h"
#include "platform/foundation/PosixIO.h"
#include "platform/foundation/Utf8.h"
#include "transcription/Hotwords.h"

namespace {

constexpr long kInapplicableStringEncoding = 261;  // the platform's code for "not in that encoding"

[[noreturn]] void failWithErrno(const std::string& path, int err) {
    throw platform::NSErrorException(platform::NSError{
        platform::kPOSIXErrorDomain, err, "cannot read hotword file " + path + ": " + std::strerror(err)});
}

// Splits the text into phrases one scalar at a time, holding only what a
// kept phrase needs. CR LF counts as one separator; treating it as two only
// adds an empty piece, which is dropped like every empty piece.
class PhraseSplitter {
public:
    explicit PhraseSplitter(std::size_t maxPhrases) : maxPhrases_(maxPhrases) {}

    void scalar(char32_t c, std::string_view bytes) {
        if (first_) {
            first_ = false;
            // A byte-order mark is a marker of the file, not part of the first phrase.
            if (c == 0xFEFF) return;
        }
        if (platform::utf8::isLineBreak(c)) {
            endLine();
            return;
        }
        if (platform::utf8::isBlank(c)) {
            if (!started_ || comment_ || overlong_) return;
            // Blanks after the last other character are held back until
            // something follows them: the end of the line trims them.
            blankBytes_ += bytes.size();
            if (text_.size() + blankBytes_ <= kMaxHotwordBytes) blanks_.append(bytes);
            return;
        }
        if (!started_) {
            started_ = true;
            comment_ = c == U'#';
        }
        if (comment_ || overlong_) return;
        if (text_.size() + blankBytes_ + bytes.size() > kMaxHotwordBytes) {
            overlong_ = true;
            std::string().swap(text_);
            return;
        }
        text_ += blanks_;
        text_.append(bytes);
        blanks_.clear();
        blankBytes_ = 0;
    }

    void endLine() {
        if (started_ && !comment_) {
            if (!overlong_ && phrases_.size() < maxPhrases_)
                phrases_.push_back(std::move(text_));
            else
                ++dropped_;
        }
        text_.clear();
        blanks_.clear();
        blankBytes_ = 0;
        started_ = comment_ = overlong_ = false;
    }

    // The line ends without its end, cut by the byte cap: no phrase.
    void cutLine() {
        if (started_ && !comment_) ++dropped_;
        text_.clear();
        blanks_.clear();
        blankBytes_ = 0;
        started_ = comment_ = overlong_ = false;
    }

    std::vector<std::string>& phrases() { return phrases_; }
    std::size_t dropped() const { return dropped_; }

private:
    const std::size_t maxPhrases_;
    std::vector<std::string> phrases_;
    std::size_t dropped_ = 0;
    bool first_ = true;
    std::string text_;    // the line from its first to its last non-blank character
    std::string blanks_;  // blanks after text_, while they could still fit
    std::size_t blankBytes_ = 0;
    bool started_ = false, comment_ = false, overlong_ = false;
};

}  // namespace

std::vector<std::string> readHotwords(const std::string& path, std::size_t maxPhrases, std::size_t* dropped,
                                      std::uint64_t* unread) {
    // Non-blocking, so that opening a FIFO nobody writes to does not wait;
    // only a regular file is read at all (a device or a FIFO may never end).
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) failWithErrno(path, errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = errno;
        ::close(fd);
        if (S_ISDIR(st.st_mode)) failWithErrno(path, EISDIR);
        if (st.st_mode == 0) failWithErrno(path, err);
        throw platform::NSErrorException(
            platform::NSError{platform::kPOSIXErrorDomain, EINVAL,
                              "cannot read hotword file " + path + ": not a regular file"});
    }
    PhraseSplitter splitter(maxPhrases);
    // Bytes not yet decoded: a sequence cut by the end of one read waits for the next.
    std::string pending;
    std::vector<char> block(65536);
    std::size_t total = 0;
    bool capped = false;
    for (bool atEnd = false; !atEnd;) {
        const std::size_t want = std::min(block.size(), kMaxHotwordFileBytes - total);
        const ssize_t n = want == 0 ? 0 : platform::posix::readSome(fd, block.data(), want);
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            failWithErrno(path, err);
        }
        total += static_cast<std::size_t>(n);
        atEnd = n == 0;
        if (want == 0) {
            // At the cap: is there more? One byte tells.
            char probe;
            capped = platform::posix::readSome(fd, &probe, 1) > 0;
        }
        pending.append(block.data(), static_cast<std::size_t>(n));
        std::size_t at = 0;
        while (at < pending.size()) {
            std::size_t length = 0;
            const std::optional<char32_t> c = platform::utf8::decodeStrict(pending, at, &length);
            if (!c) {
                if (!atEnd && at + length == pending.size()) break;  // the next read may complete it
                if (capped && at + length == pending.size()) break;  // cut by the cap, not ill-formed
                // No partial list: a file that is not UTF-8 text is refused whole.
                ::close(fd);
                throw platform::NSErrorException(
                    platform::NSError{"NSCocoaErrorDomain", kInapplicableStringEncoding,
                                      "hotword file " + path + " is not valid UTF-8 text"});
            }
            splitter.scalar(*c, std::string_view(pending).substr(at, length));
            at += length;
        }
        pending.erase(0, at);
    }
    std::uint64_t left = 0;
    if (capped) {
        // The file's size now, past what was read; at least the probed byte.
        if (::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > total)
            left = static_cast<std::uint64_t>(st.st_size) - total;
        if (left == 0) left = 1;
        splitter.cutLine();
    } else {
        splitter.endLine();
    }
    ::close(fd);
    if (dropped) *dropped = splitter.dropped();
    if (unread) *unread = left;
    return std::move(splitter.phrases());
}
