#include "platform/speech/whisper/HalfTokens.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/speech/whisper/Error.h"

namespace platform::whisper {

namespace {

constexpr char kMagic[8] = {'W', 'T', 'O', 'K', 'F', '1', '6', '\1'};
constexpr std::size_t kHeader = 64;  // keeps the values aligned for vector loads

// What the file says it was made from; a model file replaced in place
// (a local folder, not the content-addressed cache) makes it stale.
struct Header {
    char magic[8];
    std::uint64_t rows, cols, sourceSize;
    std::int64_t sourceMtimeNs;
};

Header headerFor(const struct stat& source, int rows, int cols) {
    Header h{};
    std::memcpy(h.magic, kMagic, sizeof kMagic);
    h.rows = static_cast<std::uint64_t>(rows);
    h.cols = static_cast<std::uint64_t>(cols);
    h.sourceSize = static_cast<std::uint64_t>(source.st_size);
    h.sourceMtimeNs = static_cast<std::int64_t>(source.st_mtim.tv_sec) * 1000000000 + source.st_mtim.tv_nsec;
    return h;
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

}  // namespace

std::uint16_t toHalf(float f) {
    const std::uint32_t x = std::bit_cast<std::uint32_t>(f);
    const std::uint32_t sign = (x >> 16) & 0x8000u;
    const std::uint32_t absx = x & 0x7fffffffu;
    if (absx >= 0x7f800000u)
        return static_cast<std::uint16_t>(sign | 0x7c00u | (absx > 0x7f800000u ? 0x200u : 0));
    if (absx >= 0x477ff000u)
        return static_cast<std::uint16_t>(sign | 0x7c00u);  // rounds past the largest half
    if (absx < 0x38800000u) {
        // A subnormal half (or zero): the value in units of 2^-24, rounded to even.
        const float scaled = std::bit_cast<float>(absx) * 16777216.0f;
        const float rounded = scaled + 12582912.0f - 12582912.0f;  // to nearest even integer
        return static_cast<std::uint16_t>(sign | static_cast<std::uint32_t>(rounded));
    }
    const std::uint32_t mantissaOdd = (absx >> 13) & 1u;
    const std::uint32_t rounded = absx + 0xfffu + mantissaOdd;
    return static_cast<std::uint16_t>(sign | ((rounded - 0x38000000u) >> 13));
}

float fromHalf(std::uint16_t h) {
    const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
    const std::uint32_t exponent = (h >> 10) & 0x1fu, mantissa = h & 0x3ffu;
    if (exponent == 0) {
        const float v = static_cast<float>(mantissa) / 16777216.0f;
        return sign ? -v : v;
    }
    if (exponent == 31) return std::bit_cast<float>(sign | 0x7f800000u | (mantissa << 13));
    return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

HalfTokens HalfTokens::openOrMake(const std::filesystem::path& modelFile, std::span<const float> tokens,
                                  int rows, int cols) {
    std::error_code ec;
    auto source = std::filesystem::canonical(modelFile, ec);
    if (ec) throw Error("cannot resolve " + modelFile.string() + ": " + ec.message());
    struct stat sourceInfo {};
    if (::stat(source.c_str(), &sourceInfo) != 0) throw Error("cannot stat " + source.string());
    if (tokens.size() != static_cast<std::size_t>(rows) * cols)
        throw Error("token embedding of the wrong size");
    const Header want = headerFor(sourceInfo, rows, cols);
    const std::size_t size = kHeader + tokens.size() * sizeof(std::uint16_t);

    HalfTokens out;
    out.path_ = source.string() + ".tokens-f16";
    auto tryMap = [&]() -> bool {
        int fd = ::open(out.path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        struct stat info {};
        bool ok = ::fstat(fd, &info) == 0 && static_cast<std::size_t>(info.st_size) == size;
        void* p = ok ? ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
        ::close(fd);
        if (p == MAP_FAILED) return false;
        if (std::memcmp(p, &want, sizeof want) != 0) {
            ::munmap(p, size);
            return false;
        }
        out.map_ = p;
        out.size_ = size;
        out.values_ = {reinterpret_cast<const std::uint16_t*>(static_cast<const char*>(p) + kHeader),
                       tokens.size()};
        return true;
    };
    if (tryMap()) return out;

    // Written under a name of its own, then renamed: a reader never maps a
    // half-written file, and two writers at once both end with a whole one.
    const std::string tmp = out.path_.string() + "." + std::to_string(::getpid()) + ".incomplete";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw Error("cannot write " + tmp + ": " + std::strerror(errno));
    try {
        char header[kHeader] = {};
        std::memcpy(header, &want, sizeof want);
        writeAll(fd, header, sizeof header, tmp);
        std::vector<std::uint16_t> chunk;
        const std::size_t step = 1 << 20;
        for (std::size_t i = 0; i < tokens.size(); i += step) {
            const std::size_t n = std::min(step, tokens.size() - i);
            chunk.resize(n);
            for (std::size_t j = 0; j < n; ++j) chunk[j] = toHalf(tokens[i + j]);
            writeAll(fd, chunk.data(), n * sizeof(std::uint16_t), tmp);
        }
        if (::fsync(fd) != 0) throw Error("cannot write " + tmp + ": " + std::strerror(errno));
    } catch (...) {
        ::close(fd);
        ::unlink(tmp.c_str());
        throw;
    }
    ::close(fd);
    if (::rename(tmp.c_str(), out.path_.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        throw Error("cannot write " + out.path_.string() + ": " + std::strerror(e));
    }
    if (!tryMap()) throw Error("cannot map " + out.path_.string());
    return out;
}

HalfTokens::HalfTokens(HalfTokens&& other) noexcept { *this = std::move(other); }

HalfTokens& HalfTokens::operator=(HalfTokens&& other) noexcept {
    if (this != &other) {
        if (map_) ::munmap(const_cast<void*>(map_), size_);
        map_ = std::exchange(other.map_, nullptr);
        size_ = std::exchange(other.size_, 0);
        values_ = std::exchange(other.values_, {});
        path_ = std::move(other.path_);
    }
    return *this;
}

HalfTokens::~HalfTokens() {
    if (map_) ::munmap(const_cast<void*>(map_), size_);
}

}  // namespace platform::whisper
