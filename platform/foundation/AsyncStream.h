#pragma once
// An unbounded queue between threads: producers hand values over from any
// thread without ever blocking, one consumer waits for the next value until
// the producer side finishes the stream, normally or with a failure. A
// producer that must not run far ahead of the consumer can wait for room.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

namespace platform {

template <typename T>
class AsyncStream {
    struct State {
        std::mutex mutex;
        std::condition_variable ready;
        std::condition_variable taken;
        std::deque<T> items;
        bool finished = false;
        std::exception_ptr failure;
    };

public:
    // Producer end; copies share the stream.
    class Continuation {
    public:
        // Returns false once the stream has been finished (the value is dropped).
        bool yield(T value) const {
            {
                std::lock_guard lock(state_->mutex);
                if (state_->finished) return false;
                state_->items.push_back(std::move(value));
            }
            state_->ready.notify_one();
            return true;
        }
        // Waits while `limit` or more values wait for the consumer; returns at
        // once when the stream is finished.
        void waitForRoom(std::size_t limit) const {
            std::unique_lock lock(state_->mutex);
            state_->taken.wait(lock, [&] { return state_->items.size() < limit || state_->finished; });
        }
        // Ends the stream; with a failure, next() throws it once the values
        // before it have been taken. Only the first finish counts.
        void finish(std::exception_ptr failure = nullptr) const {
            {
                std::lock_guard lock(state_->mutex);
                if (state_->finished) return;
                state_->finished = true;
                state_->failure = std::move(failure);
            }
            state_->ready.notify_all();
            state_->taken.notify_all();
        }

    private:
        friend class AsyncStream;
        explicit Continuation(std::shared_ptr<State> s) : state_(std::move(s)) {}
        std::shared_ptr<State> state_;
    };

    AsyncStream() : state_(std::make_shared<State>()) {}

    Continuation continuation() const { return Continuation(state_); }

    // Consumer side: waits for the next value; empty once the stream is
    // finished and drained, or throws the failure it was finished with.
    std::optional<T> next() const {
        std::unique_lock lock(state_->mutex);
        state_->ready.wait(lock, [&] { return !state_->items.empty() || state_->finished; });
        if (state_->items.empty()) {
            if (state_->failure) std::rethrow_exception(state_->failure);
            return std::nullopt;
        }
        T value = std::move(state_->items.front());
        state_->items.pop_front();
        lock.unlock();
        state_->taken.notify_all();
        return value;
    }

    // Values waiting to be taken, for a consumer that paces its own work.
    std::size_t buffered() const {
        std::lock_guard lock(state_->mutex);
        return state_->items.size();
    }

private:
    std::shared_ptr<State> state_;
};

}  // namespace platform
