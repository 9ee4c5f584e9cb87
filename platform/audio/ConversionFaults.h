#pragma once
// A seam for test builds. The converter asks it once per input buffer it
// takes; an error makes that conversion fail as a real one would, dropping
// the buffer. The layer's own definition (ConversionFaults.cpp) never fails;
// a test build links one that can (tests/doubles/audio).
#include <optional>

#include "platform/foundation/NSError.h"

namespace platform {
std::optional<NSError> conversionFault();
}
