// Real conversions fail only for their own reasons.
#include "platform/audio/ConversionFaults.h"

namespace platform {
std::optional<NSError> conversionFault() { return std::nullopt; }
}  // namespace platform
