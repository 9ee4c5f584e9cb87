// The threads that share a session's products: every part of every round
// runs exactly once, and a round returns only when all its parts are done,
// whether the helpers were still spinning or had gone to sleep.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/speech/whisper/Team.h"

using platform::whisper::rowsOf;
using platform::whisper::Team;

TEST(Team, EveryPartOnceARoundWhetherTheHelpersSpinOrSleep) {
    for (int helpers : {0, 1, 3}) {
        SCOPED_TRACE(helpers);
        Team team(helpers);
        ASSERT_EQ(team.size(), helpers + 1);
        std::vector<int> runs(team.size(), 0);
        for (int round = 0; round < 2000; ++round) {
            std::vector<std::atomic<int>> seen(team.size());
            team.run([&](int part) {
                // Uneven parts, so that the caller is sometimes last, sometimes first.
                if (part == round % team.size())
                    std::this_thread::sleep_for(std::chrono::microseconds(round % 7 == 0 ? 300 : 0));
                seen[part].fetch_add(1);
            });
            for (int p = 0; p < team.size(); ++p) {
                ASSERT_EQ(seen[p].load(), 1) << "round " << round << " part " << p;
                ++runs[p];
            }
            // Now and then a pause long enough for the helpers to fall asleep.
            if (round % 100 == 99) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        for (int r : runs) EXPECT_EQ(r, 2000);
    }
}

TEST(Team, RowsAreSplitWholeAndInOrder) {
    for (int rows : {1, 2, 7, 1500, 51864})
        for (int parts : {1, 2, 3, 4}) {
            int next = 0;
            for (int p = 0; p < parts; ++p) {
                auto r = rowsOf(p, parts, rows);
                EXPECT_EQ(r.first, next);
                EXPECT_GE(r.last, r.first);
                EXPECT_LE(r.last - r.first, rows / parts + 1);
                next = r.last;
            }
            EXPECT_EQ(next, rows) << rows << " rows in " << parts;
        }
}
