// The bus loop's contract, on a private bus: a method call's handler runs
// exactly once, whatever becomes of the call (a reply, an error reply, no
// connection, a deadline, a connection that drops or never becomes ready),
// and the owner hears of a dropped connection before its calls are
// answered.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "TestBed.h"
#include "platform/bus/BusLoop.h"

namespace {

using namespace std::chrono_literals;
using platform::BusLoop;

constexpr platform::BusMethod kGetNameOwner{"org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "GetNameOwner"};
constexpr platform::BusMethod kGetCapabilities{"org.freedesktop.Notifications",
                                               "/org/freedesktop/Notifications",
                                               "org.freedesktop.Notifications", "GetCapabilities"};

// What became of one call: each time its handler ran, and what the owner's
// dropped hook saw by then.
struct Outcome {
    std::mutex mutex;
    std::vector<std::string> answers;  // "reply" or the error's name
    int droppedBefore = -1;            // how often the connection had dropped at the first answer
};

// A loop of its own per test, connected to address, with a dropped hook
// that counts. Loops are never freed (see BusLoop.h), and neither is this:
// the hook may still run after its test, when the test bed goes.
struct Loop {
    std::atomic<int> drops{0};
    BusLoop* loop;

    explicit Loop(const std::string& address) {
        loop = new BusLoop("bus-loop-test", BusLoop::Hooks{nullptr, [this] { drops++; }});
        EXPECT_TRUE(loop->start()) << loop->startFailure();
        // Only this loop's thread reads the variable, when it connects.
        run([address] { setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1); });
    }

    // Runs work on the loop's thread and waits for it.
    template <typename F>
    auto run(F work) -> decltype(work()) {
        std::packaged_task<decltype(work())()> task(std::move(work));
        auto result = task.get_future();
        loop->post([&task] { task(); });
        return result.get();
    }

    // Sends a call on the loop's thread; its handler records into outcome.
    void call(const platform::BusMethod& method, const char* argument, Outcome& outcome,
              std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
        run([&] {
            std::function<int(sd_bus_message*)> append;
            if (argument)
                append = [argument](sd_bus_message* m) { return sd_bus_message_append(m, "s", argument); };
            loop->callMethod(
                method, append,
                [this, &outcome](sd_bus_message* reply, const sd_bus_error* error) {
                    std::lock_guard lock(outcome.mutex);
                    if (outcome.answers.empty()) outcome.droppedBefore = drops.load();
                    outcome.answers.push_back(error   ? (error->name ? error->name : "?")
                                              : reply ? "reply"
                                                      : "neither");
                },
                deadline);
        });
    }
};

// Kept where the leak checker sees them, for the life of the process.
Loop& keptLoop(const std::string& address) {
    static auto* loops = new std::vector<Loop*>;
    loops->push_back(new Loop(address));
    return *loops->back();
}

// The answers a call has had, once it has had one and a while has passed
// in which a second would have come.
std::vector<std::string> settled(Outcome& outcome, std::chrono::milliseconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    for (;;) {
        {
            std::lock_guard lock(outcome.mutex);
            if (!outcome.answers.empty() || std::chrono::steady_clock::now() > until) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(300ms);
    std::lock_guard lock(outcome.mutex);
    return outcome.answers;
}

TEST(BusLoop, AReplyAndAnErrorReplyAreEachHandledOnce) {
    testbed::TestBed bed({.server = false});
    Loop& loop = keptLoop(bed.address());
    ASSERT_TRUE(loop.run([&] { return loop.loop->ensureBus(); }));
    Outcome owned, unowned;
    loop.call(kGetNameOwner, "org.freedesktop.DBus", owned);
    loop.call(kGetNameOwner, "org.example.Nobody", unowned);
    EXPECT_EQ(settled(owned, 5s), std::vector<std::string>{"reply"});
    EXPECT_EQ(settled(unowned, 5s), std::vector<std::string>{"org.freedesktop.DBus.Error.NameHasNoOwner"});
    EXPECT_EQ(loop.drops.load(), 0);
}

TEST(BusLoop, WithoutAConnectionTheHandlerRunsAtOnce) {
    Loop& loop = keptLoop("unix:path=/nonexistent/no-bus-here/bus");
    EXPECT_FALSE(loop.run([&] { return loop.loop->ensureBus(); }));
    EXPECT_NE(loop.run([&] { return loop.loop->connectFailure().text; }), "");
    Outcome outcome;
    loop.call(kGetNameOwner, "org.freedesktop.DBus", outcome);
    std::lock_guard lock(outcome.mutex);
    // Recorded before call() returned, without waiting.
    ASSERT_EQ(outcome.answers.size(), 1u);
    EXPECT_NE(outcome.answers[0], "reply");
}

TEST(BusLoop, ADeadlineAnswersACallThatIsNotAnswered) {
    testbed::TestBed bed({});
    bed.send({{"cmd", "delay"}, {"method", "GetCapabilities"}, {"ms", 5000}});
    Loop& loop = keptLoop(bed.address());
    ASSERT_TRUE(loop.run([&] { return loop.loop->ensureBus(); }));
    Outcome outcome;
    loop.call(kGetCapabilities, nullptr, outcome, std::chrono::steady_clock::now() + 300ms);
    EXPECT_EQ(settled(outcome, 3s), std::vector<std::string>{"org.freedesktop.DBus.Error.NoReply"});
    // The late reply, when it comes, reaches no handler.
    std::this_thread::sleep_for(5s);
    std::lock_guard lock(outcome.mutex);
    EXPECT_EQ(outcome.answers.size(), 1u);
}

TEST(BusLoop, ACallWaitingWhenTheConnectionDropsIsAnsweredOnceAfterTheOwnerHears) {
    testbed::TestBed bed({});
    bed.send({{"cmd", "delay"}, {"method", "GetCapabilities"}, {"ms", 30000}});
    Loop& loop = keptLoop(bed.address());
    ASSERT_TRUE(loop.run([&] { return loop.loop->ensureBus(); }));
    Outcome outcome;
    loop.call(kGetCapabilities, nullptr, outcome);
    bed.waitForCall("GetCapabilities");
    // The bus goes away with the call unanswered. Killed alone: were the
    // server to leave first, the daemon would answer the call for it.
    bed.killBus();
    const auto answers = settled(outcome, 5s);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_NE(answers[0], "reply");
    EXPECT_EQ(outcome.droppedBefore, 1);
    EXPECT_FALSE(loop.loop->isConnected());
}

// A socket that takes connections and never says a word: the bus daemon
// that accepted and then hung.
TEST(BusLoop, AConnectionNotReadyInTimeIsDropped) {
    const std::string path = "/tmp/bus-loop-test-" + std::to_string(getpid());
    unlink(path.c_str());
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);

    Loop& loop = keptLoop("unix:path=" + path);
    ASSERT_TRUE(loop.run([&] { return loop.loop->ensureBus(); }));
    Outcome outcome;
    const auto sent = std::chrono::steady_clock::now();
    loop.call(kGetNameOwner, "org.freedesktop.DBus", outcome);
    const auto answers = settled(outcome, BusLoop::kAnswerBound + 5s);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_NE(answers[0], "reply");
    EXPECT_GE(std::chrono::steady_clock::now() - sent, BusLoop::kAnswerBound - 1s);
    EXPECT_EQ(loop.drops.load(), 1);
    EXPECT_FALSE(loop.loop->isConnected());
    close(listener);
    unlink(path.c_str());
}

}  // namespace
