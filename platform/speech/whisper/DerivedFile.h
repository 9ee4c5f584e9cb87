#pragma once
// A file computed from a model's file and kept beside it, so that the work
// is done once per machine rather than once per process: written under a
// name of its own and renamed, then mapped read-only, so that every process
// shares its pages as it shares the model's. Its header says what it was
// made from (the source's size and modification time, and a shape the
// caller chooses); a model file replaced in place, or a shape that changed,
// makes it stale, and it is made again.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace platform::whisper {

class DerivedFile {
public:
    struct Kind {
        std::array<char, 8> magic;
        std::string suffix;                  // the file is `<source, links resolved>.<suffix>`
        std::array<std::uint64_t, 4> shape;  // whatever else the payload depends on
        std::size_t payloadBytes;
    };
    // Hands the payload over in pieces, in order.
    using Put = std::function<void(const void* data, std::size_t bytes)>;

    // The file when it is there and was made from `source` as it is now.
    static std::optional<DerivedFile> open(const std::filesystem::path& source, const Kind& kind);
    // Writes the file (`write` gives exactly kind.payloadBytes) and maps it.
    // Throws Error when it cannot be written, saying where and why.
    static DerivedFile make(const std::filesystem::path& source, const Kind& kind,
                            const std::function<void(const Put&)>& write);

    DerivedFile(DerivedFile&& other) noexcept;
    DerivedFile& operator=(DerivedFile&& other) noexcept;
    DerivedFile(const DerivedFile&) = delete;
    DerivedFile& operator=(const DerivedFile&) = delete;
    ~DerivedFile();

    // The payload, aligned for vector loads.
    const void* payload() const;
    std::size_t payloadBytes() const { return payloadBytes_; }
    const std::filesystem::path& path() const { return path_; }

private:
    DerivedFile() = default;
    const void* map_ = nullptr;
    std::size_t size_ = 0, payloadBytes_ = 0;
    std::filesystem::path path_;
};

}  // namespace platform::whisper
