#pragma once
// The results task: every non-empty transcription result becomes one
// "partial" or "final" event.
#include <string>

#include "platform/speech/Speech.h"

// Returns when the module's results end; throws what the results sequence
// fails with.
void reportResults(platform::SpeechTranscriber& module, const std::string& speaker);

// `text` without the white space and line breaks at either end (Unicode
// space, line and paragraph separators, U+0009..U+000D and U+0085).
std::string trimmedTranscript(const std::string& text);
