#include "transcription/Vocrin.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/foundation/Detached.h"
#include "platform/foundation/NSError.h"
#include "platform/foundation/PosixIO.h"
#include "platform/speech/SpeechAvailability.h"
#include "transcription/Args.h"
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

// Standard output failed for good: the one diagnostic, and status 1.
int endWithOutputFailure(int error) {
    logErr(diagnostic::writeFailed(std::strerror(error)));
    return 1;
}

// The closing error event, written once; the status is the caller's to return.
int endWith(const Event& event, int status) {
    emit(event);
    if (const int error = outputFailure()) return endWithOutputFailure(error);
    return status;
}

// A standard descriptor the host closed is taken by /dev/null opened the
// other way round, so that no file opened later lands on it and an event
// or a diagnostic goes into that file. Writing to it (or reading from it)
// still fails, as it did while it was closed.
void holdClosedStandardDescriptors() {
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        const int held = ::open("/dev/null", (fd == STDIN_FILENO ? O_WRONLY : O_RDONLY) | O_NOCTTY);
        if (held >= 0 && held != fd) {
            ::dup2(held, fd);
            ::close(held);
        }
    }
}

// The first SIGINT, SIGTERM or SIGHUP ends standard input: the handler
// writes to this pipe, which the reader watches beside standard input. From
// then on these signals take their default action, so a second one ends
// the finish at once.
int endPipe[2] = {-1, -1};
std::atomic<bool> endRequested{false};
constexpr int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP};

void onEndSignal(int signal) {
    const int savedErrno = errno;
    if (endRequested.exchange(true)) {
        // Another thread took a first signal at the same moment: this one is the second.
        ::signal(signal, SIG_DFL);
        ::raise(signal);
        errno = savedErrno;
        return;
    }
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    for (int s : kEndSignals) ::sigaction(s, &byDefault, nullptr);
    const char byte = 0;
    [[maybe_unused]] const ssize_t n = ::write(endPipe[1], &byte, 1);
    errno = savedErrno;
}

// Returns the descriptor that becomes readable with the first end signal;
// -1 when the pipe cannot be made (the signals then keep their default).
// A signal the host set to be ignored stays ignored.
int catchEndSignals() {
    if (::pipe2(endPipe, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    struct sigaction handler {};
    handler.sa_handler = onEndSignal;
    handler.sa_flags = SA_RESTART;
    sigemptyset(&handler.sa_mask);
    for (int s : kEndSignals) {
        struct sigaction old {};
        if (::sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        ::sigaction(s, &handler, nullptr);
    }
    return endPipe[0];
}

// Whichever comes first: the end of the run, or standard output failing.
struct Ending {
    std::mutex mutex;
    std::condition_variable changed;
    bool runEnded = false;
    int outputError = 0;
};

}  // namespace

int Vocrin::main(int argc, const char* const* argv) {
    // A host that stops reading must not kill us with a signal; writes just
    // fail. Before anything is written: parsing may already write to a
    // standard error that nobody reads.
    std::signal(SIGPIPE, SIG_IGN);

    holdClosedStandardDescriptors();
    const int endFd = catchEndSignals();

    // Owned until the process ends; nothing is torn down before exiting.
    auto ending = std::make_shared<Ending>();
    onOutputFailure([ending](int error) {
        {
            std::lock_guard lock(ending->mutex);
            ending->outputError = error;
        }
        ending->changed.notify_all();
    });

    const Args args = Args::parse(argc, argv);

    if (!platform::speechAnalysisAvailable()) return endWith(event::unavailable(), 3);

    // Someone who started the program at a prompt (`vocrin --help`, say)
    // would otherwise see it wait in silence for audio from the keyboard.
    if (platform::posix::isTerminal(STDIN_FILENO)) logErr(diagnostic::readingFromTerminal(args.rate));

    auto run = std::make_shared<TranscriptionRun>(args, endFd);
    std::future<std::optional<SetupFailure>> outcome = platform::runDetached([run, ending] {
        struct Ended {
            std::shared_ptr<Ending> ending;
            ~Ended() {
                {
                    std::lock_guard lock(ending->mutex);
                    ending->runEnded = true;
                }
                ending->changed.notify_all();
            }
        } ended{ending};
        return run->run();
    });

    {
        std::unique_lock lock(ending->mutex);
        ending->changed.wait(lock, [&] { return ending->runEnded || ending->outputError != 0; });
        // The events cannot reach the host any more: the run is not waited
        // for; leaving the process ends it.
        if (ending->outputError != 0) return endWithOutputFailure(ending->outputError);
    }

    try {
        if (auto failure = outcome.get()) return endWith(failure->event, failure->status);
    } catch (...) {
        return endWith(event::failed(describe(std::current_exception())), 1);
    }
    return 0;
}
