#include "transcription/Vocrin.h"

#include <unistd.h>

#include <csignal>
#include <future>
#include <memory>
#include <thread>

#include "platform/foundation/OSVersion.h"
#include "platform/foundation/NSError.h"
#include "transcription/Args.h"
#include "transcription/Events.h"
#include "transcription/Transcriber.h"

namespace {

// What the host is shown when the transcription fails.
std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const platform::NSErrorException& e) {
        return e.error().description();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "the transcription failed for an unknown reason";
    }
}

}  // namespace

void Vocrin::main(int argc, const char* const* argv) {
    // A host that stops reading must not kill us with a signal; writes just
    // fail. Before anything is written: parsing may already write to a
    // standard error that nobody reads.
    std::signal(SIGPIPE, SIG_IGN);

    const Args args = Args::parse(argc, argv);

    if (!platform::isOperatingSystemAtLeastVersion({26, 0, 0})) {
        emit(event::unavailable());
        _exit(3);
    }

    // Owned until the process ends; nothing is torn down before exiting.
    auto transcriber = std::make_shared<Transcriber>(args);

    std::promise<void> finished;
    std::future<void> outcome = finished.get_future();
    std::thread([transcriber, done = std::move(finished)]() mutable {
        try {
            transcriber->run();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    }).detach();

    try {
        outcome.get();
    } catch (...) {
        emit(event::failed(describe(std::current_exception())));
        _exit(1);
    }
}
