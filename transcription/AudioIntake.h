#pragma once
// Starts the reader of standard input on its own detached thread named
// "stdin-reader" (Transcriber::readInput on fd 0). Nobody joins it: it ends
// by itself at the end of input, or with the process. The future is ready
// once the reader has finished the queue; it holds an NSErrorException when
// standard input failed before its end (not everything was read).
#include <cstdint>
#include <future>
#include <memory>

#include "platform/audio/AVAudio.h"
#include "platform/speech/AnalyzerInput.h"

std::future<void> startReader(std::int64_t readSize, std::shared_ptr<platform::AVAudioFormat> inFormat,
                              std::shared_ptr<platform::AVAudioFormat> outFormat,
                              std::shared_ptr<platform::AVAudioConverter> converter,
                              platform::AnalyzerInputStream::Continuation queue);
