#pragma once
// Whether speech analysis can run on this system at all: the question a
// newer-system-only speech framework answers with a version test. The engine
// of the process answers it (the real ones are linked in, so they say yes;
// the scripted one of the tests can say no). When the engine cannot be
// chosen the answer is yes, so that the first call of the transcriber
// reports why.
namespace platform {

bool speechAnalysisAvailable();

}  // namespace platform
