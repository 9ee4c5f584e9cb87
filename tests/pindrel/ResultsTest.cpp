// The error texts that reach JavaScript: built on the centre's threads from
// the layer's error values and exception reasons.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "native/Pindrel/Results.h"

namespace {

using pindrel::CallResult;

// Releases each result through the library's own function, also when an ASSERT leaves the test
// early.
struct Freed {
    void operator()(CallResult* r) const { pindrel::FreeCallResult(r); }
};
using Result = std::unique_ptr<CallResult, Freed>;

// An empty reason is still a reason and stays empty; only a missing one or invalid UTF-8 gives the
// fallback text. The bad samples differ in kind: a byte that never occurs in UTF-8, the first two
// bytes of a three-byte character, an encoded surrogate (U+D800) and a two-byte form of "/".
TEST(ErrorResult, KeepsAReasonAndFallsBackWhenThereIsNone) {
    const struct {
        std::optional<std::string> reason;
        const char* message;
    } cases[] = {
        {std::string("cannot connect to the D-Bus session bus"), "cannot connect to the D-Bus session bus"},
        {std::string("Größe ✓ 🎉"), "Größe ✓ 🎉"},
        {std::string(""), ""},
        {std::nullopt, "UserNotifications call failed"},
        // Text that is not UTF-8 has no form JavaScript could be given.
        {std::string("bad \xff byte"), "UserNotifications call failed"},
        {std::string("cut \xe2\x9c"), "UserNotifications call failed"},
        {std::string("surrogate \xed\xa0\x80"), "UserNotifications call failed"},
        {std::string("overlong \xc0\xaf"), "UserNotifications call failed"},
    };
    for (const auto& c : cases) {
        Result r(pindrel::ErrorResult(c.reason));
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->kind, pindrel::kResultError);
        EXPECT_STREQ(r->message, c.message);
        EXPECT_EQ(r->text, nullptr);
    }
}

// The message is the domain, a space, the code, a colon, a space and the description. An empty
// description leaves the trailing space, as in "d 0: ". The largest signed 64-bit code shows that
// the number is not narrowed on its way into the text.
TEST(NSErrorResult, ReadsDomainCodeAndDescription) {
    const struct {
        platform::NSError error;
        const char* message;
    } cases[] = {
        {{"org.freedesktop.DBus.Error.ServiceUnknown", 2, "The name is not activatable"},
         "org.freedesktop.DBus.Error.ServiceUnknown 2: The name is not activatable"},
        {{"NSPOSIXErrorDomain", -104, "Connection reset"}, "NSPOSIXErrorDomain -104: Connection reset"},
        {{"d", 0, ""}, "d 0: "},
        {{"d", 9223372036854775807L, "max"}, "d 9223372036854775807: max"},
    };
    for (const auto& c : cases) {
        Result r(pindrel::NSErrorResult(c.error));
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->kind, pindrel::kResultError);
        EXPECT_STREQ(r->message, c.message);
    }
}

TEST(StringResult, PointsAtItsConstantAndOwnsNothing) {
    // Static storage outlives the result, which keeps only the pointer.
    static constexpr char kStatus[] = "authorized";
    Result r(pindrel::StringResult(kStatus));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->kind, pindrel::kResultString);
    // Compares addresses, not letters: a copy with the same content would fail here.
    EXPECT_EQ(r->text, kStatus);
    EXPECT_EQ(r->message, nullptr);
}

TEST(BooleanResult, CarriesTheFlag) {
    // Both values are tried, so a flag stuck at either one fails.
    for (bool value : {true, false}) {
        Result r(pindrel::BooleanResult(value));
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->kind, pindrel::kResultBoolean);
        EXPECT_EQ(r->flag, value);
        EXPECT_EQ(r->message, nullptr);
    }
}

}  // namespace
