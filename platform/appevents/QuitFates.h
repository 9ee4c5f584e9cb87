#pragma once
// Inside the layer only: who passes a quit on, the main thread or the
// watchdog, never both. Each record gets one entry from whichever of the two
// sees it first, and the other removes it. The transitions below are the only
// way the entries change; each takes the table's lock.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace platform::detail {

class QuitFates {
public:
    // Entries whose other side never comes (a record dropped by a full pipe)
    // are forgotten once they are this many records old.
    static constexpr std::size_t kKept = 4096;

    // ---- Main thread ----

    // It has dealt with the record: held it, or is about to pass it on.
    // True unless the watchdog has ended the process by it already.
    bool settleOnMain(std::uint64_t sequence) {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = records_.find(sequence);
        if (it == records_.end()) {
            forgetOld(sequence);
            records_.emplace(sequence, Fate::Settled);
            return true;
        }
        const bool mine = it->second != Fate::Ended;
        records_.erase(it);
        return mine;
    }

    // ---- Watchdog ----

    // True when the main thread dealt with the record before the watchdog
    // read it: nothing is left to do, and the entry goes.
    bool settledOnMain(std::uint64_t sequence) {
        std::lock_guard<std::mutex> guard(lock_);
        return takeSettled(sequence);
    }

    // The watchdog has read the record and knows whether the application
    // may hold it back. True when it must wait for the main thread: the
    // quit will not be held and the main thread has not dealt with it yet.
    bool watch(std::uint64_t sequence, bool mayHold) {
        std::lock_guard<std::mutex> guard(lock_);
        if (takeSettled(sequence)) return false;
        records_.emplace(sequence, mayHold ? Fate::Seen : Fate::Awaited);
        return !mayHold;
    }

    // A watched record's grace period has passed. When the main thread has
    // still not dealt with it, calls end(), which says whether it ended the
    // process's quit; the lock is held meanwhile, so the main thread cannot
    // settle the record halfway. True when end() was called and did.
    template <typename End>
    bool endUnsettled(std::uint64_t sequence, End end) {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = records_.find(sequence);
        if (it == records_.end() || it->second != Fate::Awaited) return false;
        if (!end()) return false;  // left to the main thread
        it->second = Fate::Ended;
        return true;
    }

    // ---- Tests ----

    std::size_t size() {
        std::lock_guard<std::mutex> guard(lock_);
        return records_.size();
    }

private:
    // Settled: the main thread was first. Seen, Awaited (one that will not be
    // held): the watchdog was first. Ended: the watchdog has done what the
    // signal does.
    enum class Fate : char { Settled, Seen, Awaited, Ended };

    bool takeSettled(std::uint64_t sequence) {
        auto it = records_.find(sequence);
        if (it == records_.end()) return false;
        records_.erase(it);
        return true;
    }

    // Swept only when there are twice as many as kept, so that a sweep is
    // rare even when the newest kKept must all stay. A record the watchdog
    // waits on stays until it is settled or ended.
    void forgetOld(std::uint64_t sequence) {
        if (records_.size() < 2 * kKept) return;
        for (auto old = records_.begin(); old != records_.end();) {
            if (old->second != Fate::Awaited && old->first + kKept < sequence)
                old = records_.erase(old);
            else
                ++old;
        }
    }

    std::mutex lock_;
    std::unordered_map<std::uint64_t, Fate> records_;
};

}  // namespace platform::detail
