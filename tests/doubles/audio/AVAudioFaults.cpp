// The converter's fault seam with failures a test can ask for.
#include "tests/doubles/audio/AVAudioFaults.h"

#include <mutex>

#include "platform/audio/ConversionFaults.h"

namespace platform {

namespace {
struct InjectedFaults {
    std::mutex mutex;
    int remaining = 0;
    NSError error;
};
// Created on first use, so no static initialisation order matters.
InjectedFaults& injectedFaults() {
    static InjectedFaults faults;
    return faults;
}
}  // namespace

std::optional<NSError> conversionFault() {
    auto& f = injectedFaults();
    std::lock_guard lock(f.mutex);
    // Testing and decrementing under one lock spends each failure once: after a count of 2, two
    // calls return the error and the third nothing.
    if (f.remaining <= 0) return std::nullopt;
    --f.remaining;
    return f.error;
}

void testing::failNextConversions(int count, NSError error) {
    auto& f = injectedFaults();
    std::lock_guard lock(f.mutex);
    // Replaces any failures still pending; 0 cancels them.
    f.remaining = count;
    f.error = std::move(error);
}

}  // namespace platform
