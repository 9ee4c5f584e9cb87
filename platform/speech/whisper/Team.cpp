#include "platform/speech/whisper/Team.h"

#include <chrono>

namespace platform::whisper {

namespace {

// How long a thread spins for the next round before it sleeps: about the
// gap between two products of one layer, far below the matrix library's.
constexpr std::chrono::microseconds kSpin{50};

void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Waits until `value` is no longer `old`: spinning a little, then asleep.
template <typename T>
void waitWhile(const std::atomic<T>& value, T old) {
    const auto until = std::chrono::steady_clock::now() + kSpin;
    for (int i = 0;; ++i) {
        if (value.load(std::memory_order_acquire) != old) return;
        pause();
        if ((i & 63) == 63 && std::chrono::steady_clock::now() > until) break;
    }
    while (value.load(std::memory_order_acquire) == old) value.wait(old, std::memory_order_acquire);
}

}  // namespace

Team::Team(int helpers) {
    for (int i = 0; i < helpers; ++i) threads_.emplace_back([this, part = i + 1] { work(part); });
}

Team::~Team() {
    stop_.store(true, std::memory_order_release);
    round_.fetch_add(1, std::memory_order_acq_rel);
    round_.notify_all();
    for (auto& t : threads_) t.join();
}

void Team::run(const std::function<void(int)>& job) {
    if (threads_.empty()) {
        job(0);
        return;
    }
    job_ = &job;
    remaining_.store(static_cast<int>(threads_.size()), std::memory_order_relaxed);
    round_.fetch_add(1, std::memory_order_acq_rel);
    round_.notify_all();
    job(0);
    for (int left = remaining_.load(std::memory_order_acquire); left != 0;
         left = remaining_.load(std::memory_order_acquire))
        waitWhile(remaining_, left);
}

void Team::work(int part) {
    std::uint32_t seen = 0;
    for (;;) {
        waitWhile(round_, seen);
        seen = round_.load(std::memory_order_acquire);
        if (stop_.load(std::memory_order_acquire)) return;
        (*job_)(part);
        if (remaining_.fetch_sub(1, std::memory_order_acq_rel) == 1) remaining_.notify_all();
    }
}

}  // namespace platform::whisper
