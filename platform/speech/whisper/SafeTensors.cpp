#include "platform/speech/whisper/SafeTensors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "platform/speech/whisper/Error.h"

namespace platform::whisper {

namespace {

// The format's own bound on the header; a larger length is damage.
constexpr std::uint64_t kMaxHeader = 100u << 20;

std::size_t elementSize(DType t) {
    switch (t) {
    case DType::f32: return 4;
    case DType::f16:
    case DType::bf16: return 2;
    case DType::other: return 0;
    }
    return 0;
}

DType dtypeOf(const std::string& name) {
    if (name == "F32") return DType::f32;
    if (name == "F16") return DType::f16;
    if (name == "BF16") return DType::bf16;
    return DType::other;
}

// A JSON value as a non-negative integer that fits a size_t, or throws.
std::size_t count(const nlohmann::json& v, const std::string& what) {
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n <= std::numeric_limits<std::size_t>::max() / 2) return static_cast<std::size_t>(n);
    } else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
        return static_cast<std::size_t>(v.get<std::int64_t>());
    }
    throw Error(what + " is not a valid size");
}

std::string shapeText(const std::vector<std::int64_t>& shape) {
    std::string s = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
    return s + "]";
}

}  // namespace

SafeTensors SafeTensors::open(const std::filesystem::path& path) {
    SafeTensors st;
    st.label_ = path.string();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Error("cannot open " + st.label_ + ": " + std::strerror(errno));
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        throw Error(st.label_ + " is not a readable file");
    }
    st.size_ = static_cast<std::size_t>(info.st_size);
    if (st.size_ < 8) {
        ::close(fd);
        throw Error(st.label_ + " is too short to be a safetensors file");
    }
    void* p = ::mmap(nullptr, st.size_, PROT_READ, MAP_SHARED, fd, 0);
    int mapError = errno;
    ::close(fd);
    if (p == MAP_FAILED) throw Error("cannot map " + st.label_ + ": " + std::strerror(mapError));
    st.file_ = static_cast<const std::byte*>(p);
    st.mapped_ = true;
    st.readHeader();  // on a throw, st's destructor unmaps
    return st;
}

SafeTensors SafeTensors::parse(std::span<const std::byte> file, const std::string& label) {
    SafeTensors st;
    st.label_ = label;
    st.file_ = file.data();
    st.size_ = file.size();
    st.readHeader();
    return st;
}

SafeTensors::SafeTensors(SafeTensors&& other) noexcept { *this = std::move(other); }

SafeTensors& SafeTensors::operator=(SafeTensors&& other) noexcept {
    if (this != &other) {
        if (mapped_) ::munmap(const_cast<std::byte*>(file_), size_);
        label_ = std::move(other.label_);
        file_ = std::exchange(other.file_, nullptr);
        size_ = std::exchange(other.size_, 0);
        mapped_ = std::exchange(other.mapped_, false);
        data_ = std::exchange(other.data_, nullptr);
        dataSize_ = std::exchange(other.dataSize_, 0);
        tensors_ = std::move(other.tensors_);
    }
    return *this;
}

SafeTensors::~SafeTensors() {
    if (mapped_) ::munmap(const_cast<std::byte*>(file_), size_);
}

void SafeTensors::readHeader() {
    auto fail = [&](const std::string& why) { throw Error(label_ + ": damaged safetensors header: " + why); };
    if (size_ < 8) fail("the file is shorter than its length field");
    std::uint64_t n = 0;
    for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<std::uint8_t>(file_[i]);
    if (n == 0 || n > kMaxHeader || n > size_ - 8)
        fail("header length " + std::to_string(n) + " does not fit the file");
    const char* text = reinterpret_cast<const char*>(file_ + 8);
    auto header = nlohmann::json::parse(text, text + n, nullptr, false);
    if (header.is_discarded()) fail("the header is not valid JSON");
    if (!header.is_object()) fail("the header is not a JSON object");
    data_ = file_ + 8 + n;
    dataSize_ = size_ - 8 - static_cast<std::size_t>(n);

    for (const auto& [name, entry] : header.items()) {
        if (name == "__metadata__") {
            if (!entry.is_object()) fail("__metadata__ is not an object");
            continue;
        }
        auto where = "tensor \"" + name + "\"";
        if (!entry.is_object()) fail(where + " is not an object");
        auto dtype = entry.find("dtype");
        auto shape = entry.find("shape");
        auto offsets = entry.find("data_offsets");
        if (dtype == entry.end() || !dtype->is_string()) fail(where + " has no dtype");
        if (shape == entry.end() || !shape->is_array()) fail(where + " has no shape");
        if (offsets == entry.end() || !offsets->is_array() || offsets->size() != 2)
            fail(where + " has no data_offsets pair");
        TensorInfo info;
        info.dtypeName = dtype->get<std::string>();
        info.dtype = dtypeOf(info.dtypeName);
        std::size_t elements = 1;
        try {
            for (const auto& d : *shape) {
                std::size_t dim = count(d, "a dimension");
                if (dim != 0 && elements > std::numeric_limits<std::size_t>::max() / 8 / dim)
                    throw Error("it is too large");
                elements *= dim;
                info.shape.push_back(static_cast<std::int64_t>(dim));
            }
            info.begin = count((*offsets)[0], "a data offset");
            info.end = count((*offsets)[1], "a data offset");
        } catch (const Error& e) {
            fail(where + ": " + e.what());
        }
        if (info.begin > info.end || info.end > dataSize_)
            fail(where + " lies outside the data (" + std::to_string(info.begin) + ".." +
                 std::to_string(info.end) + " of " + std::to_string(dataSize_) + " bytes)");
        std::size_t width = elementSize(info.dtype);
        if (width != 0 && elements * width != info.end - info.begin)
            fail(where + " has " + std::to_string(info.end - info.begin) + " bytes for shape " +
                 shapeText(info.shape));
        tensors_.emplace(name, std::move(info));
    }
}

std::span<const float> SafeTensors::f32(const std::string& name,
                                        const std::vector<std::int64_t>& want) const {
    auto it = tensors_.find(name);
    if (it == tensors_.end()) throw Error(label_ + ": the model has no tensor " + name);
    const TensorInfo& t = it->second;
    if (t.dtype != DType::f32) throw Error(label_ + ": tensor " + name + " is " + t.dtypeName + ", not F32");
    if (t.shape != want)
        throw Error(label_ + ": tensor " + name + " has shape " + shapeText(t.shape) + ", expected " +
                    shapeText(want));
    const std::byte* p = data_ + t.begin;
    if (reinterpret_cast<std::uintptr_t>(p) % alignof(float) != 0)
        throw Error(label_ + ": tensor " + name + " is not aligned to its elements");
    return {reinterpret_cast<const float*>(p), (t.end - t.begin) / sizeof(float)};
}

}  // namespace platform::whisper
