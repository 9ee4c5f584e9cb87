#pragma once
// Whether speech analysis can run on this system at all: the question a
// newer-system-only speech framework answers with a version test. The real
// layer (SpeechAvailability.cpp) is always there, so it answers yes; the
// scripted test layer can answer no.
namespace platform {

bool speechAnalysisAvailable();

}  // namespace platform
