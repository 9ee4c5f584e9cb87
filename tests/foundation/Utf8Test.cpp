// The shared UTF-8 decoders and white space classes, as tables.
#include <gtest/gtest.h>

#include <string>

#include "platform/foundation/Utf8.h"

namespace {

using namespace platform::utf8;

TEST(Utf8, Decoders) {
    struct Case {
        const char* name;
        // A std::string, not a C string, so that the NUL row holds one real byte instead of ending
        // at it.
        std::string bytes;
        char32_t lenient;  // U+FFFD where the strict decoder refuses
        // Bytes the decoder steps over. For ill-formed input this is the longest start of a
        // possible sequence: E2 80 could still have become a character and counts 2, while C0 can
        // begin none and counts 1.
        std::size_t length;
        bool wellFormed;
    } cases[] = {
        {"ASCII", "A", 0x41, 1, true},
        {"NUL", std::string(1, '\0'), 0, 1, true},
        {"two bytes", "\xC3\xA9", 0xE9, 2, true},
        {"three bytes", "\xE2\x80\xA8", 0x2028, 3, true},
        {"four bytes", "\xF0\x9F\x98\x80", 0x1F600, 4, true},
        {"highest scalar", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
        {"overlong two-byte space", "\xC0\xA0", 0xFFFD, 1, false},
        {"overlong three-byte space", "\xE0\x80\xA0", 0xFFFD, 1, false},
        {"surrogate", "\xED\xA0\x80", 0xFFFD, 1, false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", 0xFFFD, 1, false},
        {"lead byte F5", "\xF5\x80\x80\x80", 0xFFFD, 1, false},
        {"truncated at the end", "\xE2\x80", 0xFFFD, 2, false},
        {"cut by an ASCII byte",
         "\xF0\x9F\x98"
         "A",
         0xFFFD, 3, false},
        {"lone continuation", "\x80", 0xFFFD, 1, false},
        {"byte FF", "\xFF", 0xFFFD, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t length = 0, strictLength = 0;
        // Starts as the opposite of the expected answer, so a decoder that never writes the flag
        // fails.
        bool wellFormed = !c.wellFormed;
        EXPECT_EQ(decodeLenient(c.bytes, 0, &length, &wellFormed), c.lenient);
        EXPECT_EQ(length, c.length);
        EXPECT_EQ(wellFormed, c.wellFormed);
        const auto strict = decodeStrict(c.bytes, 0, &strictLength);
        EXPECT_EQ(strict.has_value(), c.wellFormed);
        if (strict) {
            EXPECT_EQ(*strict, c.lenient);
        }
        // The strict decoder reports the length even when it refuses, and it must agree with the
        // lenient one.
        EXPECT_EQ(strictLength, c.length);
        EXPECT_EQ(isValid(c.bytes), c.wellFormed);
        // Inside other text a truncated sequence meets a space instead of the end of the string,
        // and must be refused there too.
        EXPECT_EQ(isValid("ok " + c.bytes + " ok"), c.wellFormed);
    }
}

// The replacement is EF BF BD, the UTF-8 form of U+FFFD. E2 80 is one piece and gives one of them;
// C0 A0 is two pieces, a byte that starts nothing and a lone continuation, and gives two.
TEST(Utf8, ToValidUtf8ReplacesEachMaximalIllFormedPiece) {
    struct Case {
        const char* name;
        // Literals are split before a "b" because a hex escape takes every hex digit that follows
        // it.
        std::string in, out;
    } cases[] = {
        {"well-formed", "caf\xC3\xA9 \xE2\x80\xA8", "caf\xC3\xA9 \xE2\x80\xA8"},
        {"empty", "", ""},
        {"truncated sequence, one replacement", "a\xE2\x80", "a\xEF\xBF\xBD"},
        {"overlong, one per byte",
         "a\xC0\xA0"
         "b",
         "a\xEF\xBF\xBD\xEF\xBF\xBD"
         "b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(toValidUtf8(c.in), c.out);
    }
}

// No row is in both classes. The rows with neither include close neighbours of members, such as
// 0x1FFF before 0x2000 and 0x200B after 0x200A, to catch a range that is off by one.
TEST(Utf8, BlanksAndLineBreaks) {
    struct Case {
        char32_t c;
        bool blank, lineBreak;
    } cases[] = {
        {0x09, true, false},    {0x20, true, false},    {0xA0, true, false},    {0x1680, true, false},
        {0x2000, true, false},  {0x200A, true, false},  {0x202F, true, false},  {0x205F, true, false},
        {0x3000, true, false},  {0x0A, false, true},    {0x0B, false, true},    {0x0C, false, true},
        {0x0D, false, true},    {0x85, false, true},    {0x2028, false, true},  {0x2029, false, true},
        {0x08, false, false},   {0x0E, false, false},   {0x1F, false, false},   {0x41, false, false},
        {0x1FFF, false, false}, {0x200B, false, false}, {0xFEFF, false, false}, {0xFFFD, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "U+" << std::hex << std::uppercase << static_cast<unsigned>(c.c));
        EXPECT_EQ(isBlank(c.c), c.blank);
        EXPECT_EQ(isLineBreak(c.c), c.lineBreak);
    }
}

}  // namespace
