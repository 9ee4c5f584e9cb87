#pragma once
// UTF-8 for text that comes from outside (arguments, files, recognizer
// output), and the white space classes the text handling shares. Two
// decoders: the lenient one never fails and stands U+FFFD in for every
// ill-formed piece, one replacement per maximal ill-formed subpart (so a
// truncated sequence costs one character, not one per byte); the strict one
// refuses the same pieces. Both accept exactly the well-formed sequences: no
// overlong forms, no surrogates, nothing above U+10FFFF.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform::utf8 {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// The scalar at text[at] and the number of bytes it takes (at least 1). An
// ill-formed sequence decodes as U+FFFD and takes the bytes of its maximal
// subpart; `*wellFormed` (when given) tells the two apart.
inline char32_t decodeLenient(std::string_view text, std::size_t at, std::size_t* length,
                              bool* wellFormed = nullptr) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(at);
    auto done = [&](char32_t c, std::size_t n, bool ok) {
        *length = n;
        if (wellFormed) *wellFormed = ok;
        return c;
    };
    if (lead < 0x80) return done(lead, 1, true);
    std::size_t need;
    char32_t c;
    // The allowed range of the second byte rules out overlong forms,
    // surrogates and values above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        c = lead & 0x0F;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        c = lead & 0x07;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        return done(kReplacementCharacter, 1, false);
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (at + k >= text.size()) return done(kReplacementCharacter, k, false);
        const unsigned char b = byte(at + k);
        const unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
        if (b < min || b > max) return done(kReplacementCharacter, k, false);
        c = (c << 6) | (b & 0x3F);
    }
    return done(c, need + 1, true);
}

// The scalar at text[at], or nothing when the sequence there is ill-formed;
// *length is the number of bytes it takes either way (see decodeLenient).
inline std::optional<char32_t> decodeStrict(std::string_view text, std::size_t at, std::size_t* length) {
    bool wellFormed = false;
    const char32_t c = decodeLenient(text, at, length, &wellFormed);
    if (!wellFormed) return std::nullopt;
    return c;
}

// Whether all of `text` is well-formed UTF-8.
inline bool isValid(std::string_view text) {
    for (std::size_t at = 0, n = 0; at < text.size(); at += n)
        if (!decodeStrict(text, at, &n)) return false;
    return true;
}

// The Unicode space separators (category Zs) and the horizontal tab: blank
// within a line.
inline constexpr bool isBlank(char32_t c) {
    return c == 0x09 || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

// What ends a line: U+000A..U+000D, U+0085 and the Unicode line and
// paragraph separators.
inline constexpr bool isLineBreak(char32_t c) {
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// `text` with every ill-formed piece replaced by U+FFFD; well-formed text
// comes back unchanged.
inline std::string toValidUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        std::size_t n = 0;
        bool ok = false;
        decodeLenient(text, at, &n, &ok);
        if (ok)
            out.append(text.substr(at, n));
        else
            out.append("\xEF\xBF\xBD");
        at += n;
    }
    return out;
}

}  // namespace platform::utf8
