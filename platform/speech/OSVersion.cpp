#include "platform/speech/OSVersion.h"

namespace platform {

// The real recognizer is always there on Linux.
bool isOperatingSystemAtLeastVersion(const OperatingSystemVersion&) { return true; }

}  // namespace platform
