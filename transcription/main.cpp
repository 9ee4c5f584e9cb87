// vocrin: live transcription of 16-bit mono PCM on standard input into JSON
// events on standard output.
#include <unistd.h>

#include "transcription/Vocrin.h"

int main(int argc, char** argv) {
    const int status = Vocrin::main(argc, argv);
    // Detached threads may still hold the decoder or the output lock: leave
    // without running static destructors. Every line was written directly.
    _exit(status);
}
