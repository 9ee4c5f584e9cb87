// Prints the record Args::parse() builds from this process's own arguments.
#include <cstdio>

#include "transcription/Args.h"

int main() {
    const Args a = Args::parse();
    std::printf("speaker=[%s] locale=[%s] hotwords=%s rate=%g\n", a.speaker.c_str(), a.locale.c_str(),
                a.hotwords ? ("[" + *a.hotwords + "]").c_str() : "absent", a.rate);
    return 0;
}
