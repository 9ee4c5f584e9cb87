#pragma once
// Failure injection for tests, present only in the platform_audio_faults
// library, which links the converter with this fault seam instead of the
// layer's own (the production platform_audio has no such entry point). The
// next `count` conversions that would pull input fail with `error`: the
// input block is still asked for its buffer, which is then dropped, as a
// failing real conversion drops it.
#include "platform/foundation/NSError.h"

namespace platform::testing {
void failNextConversions(int count, NSError error);
}
