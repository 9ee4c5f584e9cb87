#pragma once
// The byte-level spelling of one byte, written from its definition rather
// than taken from the code under test: the printable Latin-1 bytes stand for
// themselves, the rest count up from U+0100 in byte order.
#include <string>

namespace tokenizer_test {

inline std::string byteSymbol(unsigned b) {
    auto printable = [](unsigned c) {
        return (c >= 0x21 && c <= 0x7E) || (c >= 0xA1 && c <= 0xAC) || c >= 0xAE;
    };
    unsigned cp = b;
    if (!printable(b)) {
        cp = 0x100;
        for (unsigned c = 0; c < b; ++c) cp += !printable(c);
    }
    std::string s;
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else {
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return s;
}

}  // namespace tokenizer_test
