#include "platform/speech/whisper/DerivedFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/speech/whisper/Error.h"

namespace platform::whisper {

namespace {

struct Header {
    char magic[8];
    std::uint64_t shape[4];
    std::uint64_t sourceSize;
    std::int64_t sourceMtimeNs;
    std::uint64_t payloadBytes;
};
// What the payload sums to, after the header: a file damaged on disk is made
// again rather than decoded from.
struct Sums {
    std::uint64_t a, b;
};
constexpr std::size_t kHeader = 128;  // keeps the payload aligned for vector loads
static_assert(sizeof(Header) + sizeof(Sums) <= kHeader);

// Two running sums over the payload's 64-bit words (the last one padded with
// zeros): cheap beside the work the file saves, and a changed, moved or
// lost word changes them.
class Checksum {
public:
    void update(const void* data, std::size_t n) {
        const auto* c = static_cast<const unsigned char*>(data);
        while (n > 0 && pending_ > 0) {
            addByte(*c++);
            --n;
        }
        for (; n >= 8; c += 8, n -= 8) {
            std::uint64_t w;
            std::memcpy(&w, c, 8);
            add(w);
        }
        while (n-- > 0) addByte(*c++);
    }
    Sums sums() const {
        Checksum done = *this;
        while (done.pending_ > 0) done.addByte(0);
        return {done.a_, done.b_};
    }

private:
    void add(std::uint64_t w) {
        a_ += w;
        b_ += a_;
    }
    void addByte(unsigned char byte) {
        word_ |= static_cast<std::uint64_t>(byte) << (8 * pending_);
        if (++pending_ == 8) {
            add(word_);
            word_ = 0;
            pending_ = 0;
        }
    }
    std::uint64_t a_ = 0, b_ = 0, word_ = 0;
    int pending_ = 0;
};

struct Where {
    std::filesystem::path path;
    Header header{};
};

Where whereFor(const std::filesystem::path& source, const DerivedFile::Kind& kind) {
    std::error_code ec;
    auto resolved = std::filesystem::canonical(source, ec);
    if (ec) throw Error("cannot resolve " + source.string() + ": " + ec.message());
    struct stat info {};
    if (::stat(resolved.c_str(), &info) != 0)
        throw Error("cannot stat " + resolved.string() + ": " + std::strerror(errno));
    Where w;
    w.path = resolved.string() + "." + kind.suffix;
    std::memcpy(w.header.magic, kind.magic.data(), sizeof w.header.magic);
    for (std::size_t i = 0; i < kind.shape.size(); ++i) w.header.shape[i] = kind.shape[i];
    w.header.sourceSize = static_cast<std::uint64_t>(info.st_size);
    w.header.sourceMtimeNs =
        static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    w.header.payloadBytes = kind.payloadBytes;
    return w;
}

void writeAll(int fd, const void* p, std::size_t n, const std::string& path) {
    const char* c = static_cast<const char*>(p);
    while (n > 0) {
        ssize_t w = ::write(fd, c, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) throw Error("cannot write " + path + ": " + std::strerror(errno));
        c += w;
        n -= static_cast<std::size_t>(w);
    }
}

// Files of this kind whose source is gone: the hub's own tools delete a
// revision's blobs but not what was made beside them.
void removeOrphans(const std::filesystem::path& dir, const std::string& suffix) {
    const std::string tail = "." + suffix;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() <= tail.size() || name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
            continue;
        std::error_code missing;
        if (!std::filesystem::exists(dir / name.substr(0, name.size() - tail.size()), missing) && !missing)
            std::filesystem::remove(entry.path(), missing);
    }
}

}  // namespace

std::optional<DerivedFile> DerivedFile::open(const std::filesystem::path& source, const Kind& kind) {
    const Where where = whereFor(source, kind);
    const std::size_t size = kHeader + kind.payloadBytes;
    int fd = ::open(where.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    bool ok = ::fstat(fd, &info) == 0 && static_cast<std::size_t>(info.st_size) == size;
    void* p = ok ? ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
    ::close(fd);
    if (p == MAP_FAILED) return std::nullopt;
    Checksum sum;
    sum.update(static_cast<const char*>(p) + kHeader, kind.payloadBytes);
    const Sums want = sum.sums();
    if (std::memcmp(p, &where.header, sizeof where.header) != 0 ||
        std::memcmp(static_cast<const char*>(p) + sizeof(Header), &want, sizeof want) != 0) {
        ::munmap(p, size);
        return std::nullopt;
    }
    DerivedFile out;
    out.map_ = p;
    out.size_ = size;
    out.payloadBytes_ = kind.payloadBytes;
    out.path_ = where.path;
    return out;
}

DerivedFile DerivedFile::make(const std::filesystem::path& source, const Kind& kind,
                              const std::function<void(const Put&)>& write) {
    const Where where = whereFor(source, kind);
    // Written nameless where the file system allows (a process that exits
    // or is killed meanwhile leaves nothing behind), else under a name of
    // its own; either way it gets its name only once whole, so a reader never
    // maps a half-written file.
    const std::string dir = where.path.parent_path().string();
    int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
    std::string tmp;
    if (fd < 0) {
        tmp = where.path.string() + "." + std::to_string(::getpid()) + ".incomplete";
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) throw Error("cannot write " + tmp + ": " + std::strerror(errno));
    }
    const std::string label = tmp.empty() ? where.path.string() : tmp;
    auto fail = [&](const std::string& why) {
        const int e = errno;
        ::close(fd);
        if (!tmp.empty()) ::unlink(tmp.c_str());
        throw Error(why + ": " + std::strerror(e));
    };
    try {
        char header[kHeader] = {};
        std::memcpy(header, &where.header, sizeof where.header);
        writeAll(fd, header, sizeof header, label);
        std::size_t written = 0;
        Checksum sum;
        write([&](const void* data, std::size_t bytes) {
            writeAll(fd, data, bytes, label);
            sum.update(data, bytes);
            written += bytes;
        });
        if (written != kind.payloadBytes) throw Error("wrote " + label + " short");
        const Sums sums = sum.sums();
        if (::pwrite(fd, &sums, sizeof sums, sizeof(Header)) != static_cast<ssize_t>(sizeof sums))
            throw Error("cannot write " + label + ": " + std::strerror(errno));
        if (::fsync(fd) != 0) throw Error("cannot write " + label + ": " + std::strerror(errno));
    } catch (...) {
        ::close(fd);
        if (!tmp.empty()) ::unlink(tmp.c_str());
        throw;
    }
    if (tmp.empty()) {
        // A link cannot replace a name: a stale file goes first. Another
        // process may have linked a whole one meanwhile, which is as good.
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        auto link = [&] {
            return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, where.path.c_str(), AT_SYMLINK_FOLLOW) == 0;
        };
        if (!link()) {
            if (errno != EEXIST) fail("cannot write " + where.path.string());
            if (auto theirs = open(source, kind)) {
                ::close(fd);
                return std::move(*theirs);
            }
            if (::unlink(where.path.c_str()) != 0 && errno != ENOENT)
                fail("cannot write " + where.path.string());
            if (!link() && errno != EEXIST) fail("cannot write " + where.path.string());
        }
        ::close(fd);
    } else {
        ::close(fd);
        if (::rename(tmp.c_str(), where.path.c_str()) != 0) {
            int e = errno;
            ::unlink(tmp.c_str());
            throw Error("cannot write " + where.path.string() + ": " + std::strerror(e));
        }
    }
    removeOrphans(where.path.parent_path(), kind.suffix);
    auto out = open(source, kind);
    if (!out) throw Error("cannot map " + where.path.string());
    return std::move(*out);
}

DerivedFile::DerivedFile(DerivedFile&& other) noexcept { *this = std::move(other); }

DerivedFile& DerivedFile::operator=(DerivedFile&& other) noexcept {
    if (this != &other) {
        if (map_) ::munmap(const_cast<void*>(map_), size_);
        map_ = std::exchange(other.map_, nullptr);
        size_ = std::exchange(other.size_, 0);
        payloadBytes_ = std::exchange(other.payloadBytes_, 0);
        path_ = std::move(other.path_);
    }
    return *this;
}

DerivedFile::~DerivedFile() {
    if (map_) ::munmap(const_cast<void*>(map_), size_);
}

const void* DerivedFile::payload() const { return map_ ? static_cast<const char*>(map_) + kHeader : nullptr; }

}  // namespace platform::whisper
