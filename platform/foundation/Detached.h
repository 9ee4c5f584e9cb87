#pragma once
// Work on a thread of its own that nobody joins: the one way threads are
// started here, since a joinable std::thread left in a static object aborts
// the process at exit.
#include <pthread.h>
#include <signal.h>

#include <exception>
#include <future>
#include <thread>
#include <type_traits>
#include <utility>

namespace platform {

// Whether the new thread may run the process's signal handlers. A layer's
// own thread in a host takes none (Blocked): the signals belong to the host,
// and a handler run there would find none of the host's state it expects.
enum class ThreadSignals { Taken, Blocked };

// Runs `body` on a new detached thread; the future holds what it returns or
// what it throws. The thread ends by itself when `body` returns, or with the
// process, so `body` owns what it captures (copies, shared pointers). Throws
// std::system_error when no thread can be started.
template <typename Body>
std::future<std::invoke_result_t<Body&>> runDetached(Body body,
                                                     ThreadSignals signals = ThreadSignals::Taken) {
    using Result = std::invoke_result_t<Body&>;
    std::promise<Result> promise;
    std::future<Result> outcome = promise.get_future();
    // A new thread starts with its creator's signal mask: the creator's own
    // is put back once the thread exists, or failed to.
    sigset_t all, before;
    sigfillset(&all);
    if (signals == ThreadSignals::Blocked) pthread_sigmask(SIG_SETMASK, &all, &before);
    struct Restore {
        bool blocked;
        const sigset_t* mask;
        ~Restore() {
            if (blocked) pthread_sigmask(SIG_SETMASK, mask, nullptr);
        }
    } restore{signals == ThreadSignals::Blocked, &before};
    std::thread([body = std::move(body), done = std::move(promise)]() mutable {
        try {
            if constexpr (std::is_void_v<Result>) {
                body();
                done.set_value();
            } else {
                done.set_value(body());
            }
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    }).detach();
    return outcome;
}

}  // namespace platform
