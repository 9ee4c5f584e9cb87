#pragma once
// Small helpers shared by the fuzz targets: a failed property aborts, so
// libFuzzer keeps the input that broke it; an independent strict UTF-8
// check to compare the product's answers with.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace fuzz {

#define FUZZ_CHECK(cond)                                                                       \
    do {                                                                                       \
        if (!(cond)) {                                                                         \
            std::fprintf(stderr, "property failed at %s:%d: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (0)

// Strict UTF-8: shortest forms only, no surrogates, nothing past U+10FFFF.
// Written from the table of well-formed byte sequences, not from the
// product's decoder, so the two can disagree.
inline bool isUtf8(const std::string& s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    auto cont = [&](std::size_t k, unsigned lo, unsigned hi) {
        return i + k < n && p[i + k] >= lo && p[i + k] <= hi;
    };
    while (i < n) {
        const unsigned b = p[i];
        if (b <= 0x7F) {
            i += 1;
            continue;
        }
        if (b >= 0xC2 && b <= 0xDF) {
            if (!cont(1, 0x80, 0xBF)) return false;
            i += 2;
        } else if (b == 0xE0) {
            if (!cont(1, 0xA0, 0xBF) || !cont(2, 0x80, 0xBF)) return false;
            i += 3;
        } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
            if (!cont(1, 0x80, 0xBF) || !cont(2, 0x80, 0xBF)) return false;
            i += 3;
        } else if (b == 0xED) {
            if (!cont(1, 0x80, 0x9F) || !cont(2, 0x80, 0xBF)) return false;
            i += 3;
        } else if (b == 0xF0) {
            if (!cont(1, 0x90, 0xBF) || !cont(2, 0x80, 0xBF) || !cont(3, 0x80, 0xBF)) return false;
            i += 4;
        } else if (b >= 0xF1 && b <= 0xF3) {
            if (!cont(1, 0x80, 0xBF) || !cont(2, 0x80, 0xBF) || !cont(3, 0x80, 0xBF)) return false;
            i += 4;
        } else if (b == 0xF4) {
            if (!cont(1, 0x80, 0x8F) || !cont(2, 0x80, 0xBF) || !cont(3, 0x80, 0xBF)) return false;
            i += 4;
        } else {
            return false;
        }
    }
    return true;
}

// Reads the fuzz input front to back; past the end every read gives zeros.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : p_(data), left_(size) {}
    std::uint8_t byte() {
        if (!left_) return 0;
        --left_;
        return *p_++;
    }
    template <typename T>
    T value() {
        T v{};
        const std::size_t n = left_ < sizeof v ? left_ : sizeof v;
        std::memcpy(&v, p_, n);
        p_ += n;
        left_ -= n;
        return v;
    }
    // Text up to the next NUL (consumed) or the end.
    std::string text() {
        std::size_t n = 0;
        while (n < left_ && p_[n] != 0) ++n;
        std::string s(reinterpret_cast<const char*>(p_), n);
        const std::size_t used = n < left_ ? n + 1 : n;
        p_ += used;
        left_ -= used;
        return s;
    }
    const std::uint8_t* data() const { return p_; }
    std::size_t size() const { return left_; }

private:
    const std::uint8_t* p_;
    std::size_t left_;
};

}  // namespace fuzz
