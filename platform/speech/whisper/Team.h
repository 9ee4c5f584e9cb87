#pragma once
// Threads that share a session's large products with the thread that runs
// it. The matrix library's own threads spin for a long while after every
// call, which at real-time pace doubled the recognizer's CPU for a fifth
// less time per product; these spin only briefly between the calls of one
// encoding, then sleep, and take only the products worth splitting.
#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace platform::whisper {

class Team {
public:
    // The calling thread and `helpers` more.
    explicit Team(int helpers);
    ~Team();
    Team(const Team&) = delete;
    Team& operator=(const Team&) = delete;

    int size() const { return static_cast<int>(threads_.size()) + 1; }
    // Runs job(part) for every part in [0, size()), part 0 on the calling
    // thread; returns when all are done. A job must not throw.
    void run(const std::function<void(int part)>& job);

private:
    void work(int part);

    std::atomic<std::uint32_t> round_{0};
    std::atomic<int> remaining_{0};
    std::atomic<bool> stop_{false};
    const std::function<void(int)>* job_ = nullptr;
    std::vector<std::thread> threads_;
};

// The rows [first, last) of `rows` that part `part` of `parts` takes.
struct RowRange {
    int first, last;
};
inline RowRange rowsOf(int part, int parts, int rows) {
    const long long r = rows;
    return {static_cast<int>(r * part / parts), static_cast<int>(r * (part + 1) / parts)};
}

}  // namespace platform::whisper
