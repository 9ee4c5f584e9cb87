#include "transcription/Vocrin.h"

#include <csignal>
#include <future>
#include <memory>
#include <optional>

#include "platform/speech/OSVersion.h"
#include "platform/foundation/NSError.h"
#include "transcription/Args.h"
#include "platform/foundation/Detached.h"
#include "transcription/Events.h"
#include "transcription/TranscriptionRun.h"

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

// The closing error event, written once; the status is the caller's to return.
int endWith(const Event& event, int status) {
    emit(event);
    return status;
}

}  // namespace

int Vocrin::main(int argc, const char* const* argv) {
    // A host that stops reading must not kill us with a signal; writes just
    // fail. Before anything is written: parsing may already write to a
    // standard error that nobody reads.
    std::signal(SIGPIPE, SIG_IGN);

    const Args args = Args::parse(argc, argv);

    if (!platform::isOperatingSystemAtLeastVersion({26, 0, 0})) return endWith(event::unavailable(), 3);

    // Owned until the process ends; nothing is torn down before exiting.
    auto run = std::make_shared<TranscriptionRun>(args);
    std::future<std::optional<SetupFailure>> outcome = platform::runDetached([run] { return run->run(); });

    try {
        if (auto failure = outcome.get()) return endWith(failure->event, failure->status);
    } catch (...) {
        return endWith(event::failed(describe(std::current_exception())), 1);
    }
    return 0;
}
