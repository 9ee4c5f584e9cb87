// Who passes a quit on, the main thread or the watchdog, in every order the
// two can meet a record: the table of fates on its own, without signals or
// clocks.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/appevents/QuitFates.h"

namespace {

using platform::detail::QuitFates;

// One side's move on a record and what it must answer.
enum class Move {
    MainSettles,           // the main thread holds it or is about to pass it on
    WatchdogReads,         // the watchdog reads it (settledOnMain)
    WatchdogWatchesHeld,   // ... and the application may hold it (watch, true)
    WatchdogWatchesQuit,   // ... or will not (watch, false)
    WatchdogEnds,          // its grace period passes and the signal ends the process
    WatchdogFindsListener  // its grace period passes, but the host listens for the signal
};

struct Step {
    Move move;
    bool answer;
};

struct Order {
    std::string name;
    std::vector<Step> steps;
    int ends;          // how often the watchdog ended the process
    std::size_t left;  // entries left: none once both sides have met the record
};

bool play(QuitFates& fates, std::uint64_t sequence, Move move, int& ends) {
    switch (move) {
    case Move::MainSettles: return fates.settleOnMain(sequence);
    case Move::WatchdogReads: return fates.settledOnMain(sequence);
    case Move::WatchdogWatchesHeld: return fates.watch(sequence, true);
    case Move::WatchdogWatchesQuit: return fates.watch(sequence, false);
    case Move::WatchdogEnds:
        return fates.endUnsettled(sequence, [&] {
            ++ends;
            return true;
        });
    case Move::WatchdogFindsListener: return fates.endUnsettled(sequence, [] { return false; });
    }
    return false;
}

TEST(QuitFates, ExactlyOneSidePassesEachQuitOn) {
    using enum Move;
    const std::vector<Order> orders = {
        {"the main thread first; the watchdog then finds it dealt with",
         {{MainSettles, true}, {WatchdogReads, true}},
         0,
         0},
        {"the watchdog first, a quit that may be held; the main thread deals with it",
         {{WatchdogReads, false}, {WatchdogWatchesHeld, false}, {MainSettles, true}},
         0,
         0},
        {"the watchdog first, a quit that will not be held; the main thread in time",
         {{WatchdogReads, false}, {WatchdogWatchesQuit, true}, {MainSettles, true}, {WatchdogEnds, false}},
         0,
         0},
        {"the main thread never comes back in time: the watchdog ends it, the main thread does nothing",
         {{WatchdogReads, false}, {WatchdogWatchesQuit, true}, {WatchdogEnds, true}, {MainSettles, false}},
         1,
         0},
        {"the main thread deals with it while the watchdog asks the hold check",
         {{WatchdogReads, false}, {MainSettles, true}, {WatchdogWatchesQuit, false}, {WatchdogEnds, false}},
         0,
         0},
        {"the host listens for the signal: the quit stays the main thread's",
         {{WatchdogReads, false},
          {WatchdogWatchesQuit, true},
          {WatchdogFindsListener, false},
          {MainSettles, true},
          {WatchdogEnds, false}},
         0,
         0},
        {"an ended quit is ended once; its entry waits for the main thread",
         {{WatchdogReads, false}, {WatchdogWatchesQuit, true}, {WatchdogEnds, true}, {WatchdogEnds, false}},
         1,
         1},
    };
    for (const Order& order : orders) {
        SCOPED_TRACE(order.name);
        QuitFates fates;
        int ends = 0;
        for (std::size_t i = 0; i < order.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            EXPECT_EQ(play(fates, 7, order.steps[i].move, ends), order.steps[i].answer);
        }
        EXPECT_EQ(ends, order.ends);
        EXPECT_EQ(fates.size(), order.left);
    }
}

TEST(QuitFates, RecordsOnlyOneSideSawAreForgottenExceptOnesAwaitingTheMainThread) {
    QuitFates fates;
    // The watchdog waits on record 1; the main thread never sees it (its
    // record was dropped by a full pipe).
    EXPECT_TRUE(fates.watch(1, false));
    // The main thread deals with records whose copies never reach the
    // watchdog, far more than are kept.
    const std::uint64_t last = 2 * QuitFates::kKept + 10;
    for (std::uint64_t sequence = 2; sequence <= last; ++sequence) EXPECT_TRUE(fates.settleOnMain(sequence));
    EXPECT_LE(fates.size(), 2 * QuitFates::kKept);
    // The newest are still known to the watchdog as dealt with.
    EXPECT_TRUE(fates.settledOnMain(last));
    EXPECT_TRUE(fates.settledOnMain(last - QuitFates::kKept + 1));
    // The one it waits on is still its to end.
    int ends = 0;
    EXPECT_TRUE(fates.endUnsettled(1, [&] {
        ++ends;
        return true;
    }));
    EXPECT_EQ(ends, 1);
}

}  // namespace
