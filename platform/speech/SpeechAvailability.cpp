#include "platform/speech/SpeechAvailability.h"

namespace platform {

// The recognizer is linked into the program: it is always there.
bool speechAnalysisAvailable() { return true; }

}  // namespace platform
