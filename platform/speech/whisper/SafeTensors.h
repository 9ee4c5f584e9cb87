#pragma once
// A safetensors file: a little-endian u64 header length, a JSON header
// naming each tensor's dtype, shape and byte range (relative to the end of
// the header), then the data. The file is mapped read-only and never copied,
// so processes that load the same model share its pages.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace platform::whisper {

enum class DType { f32, f16, bf16, other };

struct TensorInfo {
    DType dtype = DType::other;
    std::string dtypeName;
    std::vector<std::int64_t> shape;
    std::size_t begin = 0, end = 0;  // byte range inside the data section
};

class SafeTensors {
public:
    // Maps the file; throws Error when it cannot be read or its header is
    // not sound.
    static SafeTensors open(const std::filesystem::path& path);
    // Checks the bytes of a whole file held elsewhere (they must outlive the
    // result); throws Error as open() does. `label` names it in messages.
    static SafeTensors parse(std::span<const std::byte> file, const std::string& label = "safetensors data");

    SafeTensors(SafeTensors&& other) noexcept;
    SafeTensors& operator=(SafeTensors&& other) noexcept;
    SafeTensors(const SafeTensors&) = delete;
    SafeTensors& operator=(const SafeTensors&) = delete;
    ~SafeTensors();

    const std::map<std::string, TensorInfo>& tensors() const { return tensors_; }
    // The data of a tensor of float32 elements with exactly this shape;
    // throws Error naming the tensor when it is missing or differs.
    std::span<const float> f32(const std::string& name, const std::vector<std::int64_t>& shape) const;
    const std::string& label() const { return label_; }

private:
    SafeTensors() = default;
    void readHeader();

    std::string label_;
    const std::byte* file_ = nullptr;
    std::size_t size_ = 0;
    bool mapped_ = false;
    const std::byte* data_ = nullptr;  // start of the data section
    std::size_t dataSize_ = 0;
    std::map<std::string, TensorInfo> tensors_;
};

}  // namespace platform::whisper
