#pragma once
// Work on a thread of its own that nobody joins: the one way threads are
// started here, since a joinable std::thread left in a static object aborts
// the process at exit.
#include <exception>
#include <future>
#include <thread>
#include <type_traits>
#include <utility>

namespace platform {

// Runs `body` on a new detached thread; the future holds what it returns or
// what it throws. The thread ends by itself when `body` returns, or with the
// process, so `body` owns what it captures (copies, shared pointers).
template <typename Body>
std::future<std::invoke_result_t<Body&>> runDetached(Body body) {
    using Result = std::invoke_result_t<Body&>;
    std::promise<Result> promise;
    std::future<Result> outcome = promise.get_future();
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
