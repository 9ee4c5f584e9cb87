// The foundation's stream: values in order, then its end or its failure.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/foundation/AsyncStream.h"

namespace {

using platform::AsyncStream;

std::exception_ptr failure(const char* what) { return std::make_exception_ptr(std::runtime_error(what)); }

// Each row calls finish() twice and only the first call counts: with nullptr first and "late"
// second, next() must still report a normal end.
TEST(AsyncStream, EndsAfterTheValuesNormallyOrWithTheFirstFinish) {
    struct Case {
        const char* name;
        std::exception_ptr first, second;
        const char* thrown;  // nullptr: ends normally
    } cases[] = {
        {"normal end", nullptr, nullptr, nullptr},
        {"failure", failure("broken"), nullptr, "broken"},
        {"a later failure does not count", nullptr, failure("late"), nullptr},
        {"a later normal end does not clear the failure", failure("broken"), nullptr, "broken"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AsyncStream<int> stream;
        const auto producer = stream.continuation();
        EXPECT_TRUE(producer.yield(1));
        EXPECT_TRUE(producer.yield(2));
        producer.finish(c.first);
        producer.finish(c.second);
        EXPECT_FALSE(producer.yield(3));  // after the end: dropped
        EXPECT_EQ(stream.next(), 1);
        EXPECT_EQ(stream.next(), 2);
        // Asked twice because the end must last: next() keeps giving nullopt after a normal end
        // and keeps throwing after a failure.
        for (int again = 0; again < 2; ++again) {
            if (!c.thrown) {
                EXPECT_EQ(stream.next(), std::nullopt);
                continue;
            }
            try {
                stream.next();
                ADD_FAILURE() << "expected the failure";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), c.thrown);
            }
        }
    }
}

TEST(AsyncStream, AConsumerWaitsForAnotherThreadsValues) {
    AsyncStream<int> stream;
    std::thread producer([p = stream.continuation()] {
        for (int i = 0; i < 1000; ++i) p.yield(i);
        p.finish();
    });
    // Rises with each value, so a lost, repeated or reordered one shows as a mismatch; the total
    // after the loop catches a stream that ended early.
    int expected = 0;
    while (auto v = stream.next()) EXPECT_EQ(*v, expected++);
    EXPECT_EQ(expected, 1000);
    producer.join();
}

TEST(AsyncStream, AProducerWaitingForRoomStaysWithinTheLimit) {
    AsyncStream<int> stream;
    std::atomic<int> produced{0};
    std::thread producer([p = stream.continuation(), &produced] {
        for (int i = 0; i < 200; ++i) {
            p.waitForRoom(3);
            p.yield(i);
            // Counted after yield(), so produced may lag behind what was queued but never exceeds
            // it.
            ++produced;
        }
        p.finish();
    });
    int taken = 0;
    while (auto v = stream.next()) {
        ++taken;
        // A slow consumer: the producer runs ahead as far as it may.
        if (taken % 20 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // taken already includes the value just received, so the difference is at most what is
        // still queued: with 20 taken, the producer may reach 23 but not 24.
        EXPECT_LE(produced.load() - taken, 3);
    }
    EXPECT_EQ(taken, 200);
    producer.join();

    // Finishing the stream releases a producer that waits for room.
    AsyncStream<int> full;
    const auto p = full.continuation();
    p.yield(1);
    // One value is queued, the limit is 1 and nobody reads, so only finish() can let this thread
    // go; otherwise join() would hang.
    std::thread waiter([p] { p.waitForRoom(1); });
    // Gives the waiter time to block before the stream ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    p.finish();
    waiter.join();
}

}  // namespace
