// hub-fetch <repo>[@revision] <file>...
// Fetches the files into the model cache (the environment says where, as
// for vocrin) and prints their snapshot folder. For tests and their
// fixtures. Progress goes to standard error as "progress <received> <total>"
// lines; a failure as "hub-fetch: <kind>: <message>", with status 1.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/speech/hub/Hub.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: hub-fetch <repo>[@revision] <file>...\n");
        return 2;
    }
    try {
        const platform::hub::ModelRef ref = platform::hub::parseModelRef(argv[1]);
        const std::vector<std::string> files(argv + 2, argv + argc);
        const platform::hub::Hub hub;
        const auto snapshot =
            hub.download(ref.repo, ref.revision, files, [](std::uint64_t received, std::uint64_t total) {
                std::fprintf(stderr, "progress %llu %llu\n", static_cast<unsigned long long>(received),
                             static_cast<unsigned long long>(total));
            });
        std::printf("%s\n", snapshot.c_str());
        return 0;
    } catch (const platform::hub::HubError& e) {
        std::fprintf(stderr, "hub-fetch: %s: %s\n", platform::hub::failureKindName(e.kind()), e.what());
        return 1;
    }
}
