#pragma once
// Media time values: a rational time (value / timescale) with flags that say
// whether it holds a number at all. Results carry their audio time range in
// this form; a range whose times are not numeric has no usable start or end.
#include <cstdint>
#include <limits>
#include <numeric>

namespace platform {

enum CMTimeFlags : std::uint32_t {
    kCMTimeFlags_Valid = 1u << 0,
    kCMTimeFlags_HasBeenRounded = 1u << 1,
    kCMTimeFlags_PositiveInfinity = 1u << 2,
    kCMTimeFlags_NegativeInfinity = 1u << 3,
    kCMTimeFlags_Indefinite = 1u << 4,
};

struct CMTime {
    std::int64_t value = 0;
    std::int32_t timescale = 0;
    std::uint32_t flags = 0;

    static constexpr CMTime make(std::int64_t value, std::int32_t timescale) {
        // A time scale of zero or below cannot be divided by: such a time is invalid.
        return timescale > 0 ? CMTime{value, timescale, kCMTimeFlags_Valid} : CMTime{};
    }
    static constexpr CMTime invalid() { return CMTime{}; }
    static constexpr CMTime indefinite() {
        return CMTime{0, 0, kCMTimeFlags_Valid | kCMTimeFlags_Indefinite};
    }
    static constexpr CMTime positiveInfinity() {
        return CMTime{0, 0, kCMTimeFlags_Valid | kCMTimeFlags_PositiveInfinity};
    }

    // Valid and neither indefinite nor infinite.
    constexpr bool isNumeric() const {
        constexpr std::uint32_t special =
            kCMTimeFlags_PositiveInfinity | kCMTimeFlags_NegativeInfinity | kCMTimeFlags_Indefinite;
        return (flags & kCMTimeFlags_Valid) != 0 && (flags & special) == 0 && timescale > 0;
    }
    // Only meaningful for numeric times.
    constexpr double seconds() const {
        return isNumeric() ? static_cast<double>(value) / static_cast<double>(timescale) : 0.0;
    }
};

// Sum of two times. Not numeric when either is not. Times with different
// scales are added exactly in their least common scale; only when no such
// sum fits is it taken to the nearest tick of the finer scale and marked as
// rounded.
constexpr CMTime CMTimeAdd(CMTime a, CMTime b) {
    if (!a.isNumeric() || !b.isNumeric()) return CMTime::invalid();
    const std::int64_t common = std::lcm(std::int64_t{a.timescale}, std::int64_t{b.timescale});
    if (common <= std::numeric_limits<std::int32_t>::max()) {
        std::int64_t av = 0, bv = 0, sum = 0;
        if (!__builtin_mul_overflow(a.value, common / a.timescale, &av) &&
            !__builtin_mul_overflow(b.value, common / b.timescale, &bv) &&
            !__builtin_add_overflow(av, bv, &sum))
            return CMTime::make(sum, static_cast<std::int32_t>(common));
    }
    const std::int32_t scale = a.timescale > b.timescale ? a.timescale : b.timescale;
    const long double total =
        (static_cast<long double>(a.value) / a.timescale + static_cast<long double>(b.value) / b.timescale) *
        scale;
    // Beyond the value's range the sum is an infinity, as sums of times overflow.
    if (total >= 9.2e18L) return CMTime::positiveInfinity();
    if (total <= -9.2e18L) return CMTime{0, 0, kCMTimeFlags_Valid | kCMTimeFlags_NegativeInfinity};
    CMTime t = CMTime::make(static_cast<std::int64_t>(total >= 0 ? total + 0.5L : total - 0.5L), scale);
    t.flags |= kCMTimeFlags_HasBeenRounded;
    return t;
}

struct CMTimeRange {
    CMTime start;
    CMTime duration;

    static constexpr CMTimeRange invalid() { return CMTimeRange{}; }
    // start + duration.
    constexpr CMTime end() const { return CMTimeAdd(start, duration); }
};

}  // namespace platform
