#pragma once
// One buffer of audio for the analyzer. No start time: the analyzer's
// timeline is the buffers placed back to back.
#include <memory>

#include "platform/audio/AVAudio.h"
#include "platform/foundation/AsyncStream.h"

namespace platform {

struct AnalyzerInput {
    std::shared_ptr<AVAudioPCMBuffer> buffer;
};

using AnalyzerInputStream = AsyncStream<AnalyzerInput>;

}  // namespace platform
