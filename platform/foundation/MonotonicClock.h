#pragma once
// The monotonic clock in microseconds, the unit and clock sd-bus states its
// time-outs in (sd_bus_get_timeout, sd_bus_wait): the one clock reading of
// the layer. clock_gettime is async-signal-safe, so signal handlers read it
// too.
#include <time.h>

#include <cstdint>

namespace platform {

inline std::uint64_t monotonicMicroseconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::uint64_t(ts.tv_sec) * 1000000u + std::uint64_t(ts.tv_nsec) / 1000u;
}

// Whole milliseconds from now until the monotonic time `until` (in
// microseconds), rounded up so that a wait of that length reaches it; 0 when
// it has passed, and at most `cap`.
inline int millisecondsUntil(std::uint64_t until, int cap) {
    const std::uint64_t now = monotonicMicroseconds();
    if (until <= now) return 0;
    const std::uint64_t ms = (until - now + 999) / 1000;
    return ms > std::uint64_t(cap) ? cap : int(ms);
}

}  // namespace platform
