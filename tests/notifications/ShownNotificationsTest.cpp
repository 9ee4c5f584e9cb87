// The centre's tables of shown notifications on their own: replacing,
// ids the server hands out again, the bound on their size, and what stays
// when the server goes away. The waiting posts are plain names here.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/notifications/ShownNotifications.h"

namespace {

using Tables = platform::ShownNotifications<std::string>;

constexpr const char* kServer = ":1.7";

// The identifier shown under id, as the server that showed it sees it.
std::string shownAs(Tables& tables, uint32_t id) {
    auto* s = tables.shownFrom(id, kServer);
    return s ? s->identifier : "";
}

uint32_t serverIdOf(const Tables& tables, const std::string& identifier) {
    auto* entry = tables.find(identifier);
    return entry ? entry->serverId : 0;
}

TEST(ShownNotifications, OnlyTheServerThatShowedANotificationMayReportOnIt) {
    Tables tables(8);
    tables.remember(1, "a", "", kServer);
    EXPECT_EQ(shownAs(tables, 1), "a");
    EXPECT_EQ(tables.shownFrom(1, ":1.8"), nullptr);
    EXPECT_EQ(tables.shownFrom(1, nullptr), nullptr);
    EXPECT_EQ(tables.shownFrom(2, kServer), nullptr);
    // Nor may a signal without a sender, even about what a reply without
    // one showed.
    tables.remember(2, "b", "", nullptr);
    EXPECT_EQ(tables.shownFrom(2, nullptr), nullptr);
}

TEST(ShownNotifications, AnotherIdForTheSameIdentifierReplacesTheEarlierOne) {
    Tables tables(8);
    tables.remember(1, "a", "", kServer);
    tables.remember(2, "a", "", kServer);
    EXPECT_EQ(serverIdOf(tables, "a"), 2u);
    EXPECT_EQ(shownAs(tables, 1), "");
    EXPECT_EQ(shownAs(tables, 2), "a");
    EXPECT_EQ(tables.shownCount(), 1u);
}

TEST(ShownNotifications, AnIdTheServerHandsOutAgainBelongsToTheNewIdentifier) {
    Tables tables(8);
    tables.remember(1, "a", "", kServer);
    tables.remember(1, "b", "", kServer);
    EXPECT_EQ(shownAs(tables, 1), "b");
    EXPECT_EQ(serverIdOf(tables, "a"), 0u);  // a later post of "a" replaces nothing
    EXPECT_EQ(serverIdOf(tables, "b"), 1u);
    EXPECT_EQ(tables.shownCount(), 1u);
}

// A response is made from the entry alone: its identifier and category
// are those of the latest post shown under the id.
TEST(ShownNotifications, AnEntryKeepsTheCategoryOfTheLatestPostShownUnderItsId) {
    Tables tables(8);
    tables.remember(1, "a", "tolvane.category.Go", kServer);
    tables.remember(2, "b", "", kServer);
    tables.remember(1, "c", "tolvane.category.background.Open", kServer);
    const auto* first = tables.shownFrom(1, kServer);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->identifier, "c");
    EXPECT_EQ(first->categoryIdentifier, "tolvane.category.background.Open");
    ASSERT_NE(tables.shownFrom(2, kServer), nullptr);
    EXPECT_EQ(tables.shownFrom(2, kServer)->categoryIdentifier, "");
}

TEST(ShownNotifications, ShowingAgainClearsAnEarlierActionInvoked) {
    Tables tables(8);
    tables.remember(1, "a", "", kServer);
    tables.shownFrom(1, kServer)->actionInvoked = true;
    tables.remember(1, "a", "", kServer);
    EXPECT_FALSE(tables.shownFrom(1, kServer)->actionInvoked);
}

// Beyond the bound the oldest shown notification goes, with its identifier;
// showing one again makes it the newest.
TEST(ShownNotifications, TheOldestAreForgottenBeyondTheBound) {
    Tables tables(3);
    tables.remember(1, "a", "", kServer);
    tables.remember(2, "b", "", kServer);
    tables.remember(3, "c", "", kServer);
    tables.remember(1, "a", "", kServer);  // "a" is now the newest
    tables.remember(4, "d", "", kServer);
    EXPECT_EQ(tables.shownCount(), 3u);
    EXPECT_EQ(shownAs(tables, 2), "");
    EXPECT_EQ(tables.find("b"), nullptr);
    for (auto [id, identifier] :
         std::vector<std::pair<uint32_t, std::string>>{{1, "a"}, {3, "c"}, {4, "d"}}) {
        EXPECT_EQ(shownAs(tables, id), identifier);
        EXPECT_EQ(serverIdOf(tables, identifier), id);
    }
    tables.remember(5, "e", "", kServer);
    EXPECT_EQ(shownAs(tables, 3), "");
    EXPECT_EQ(shownAs(tables, 1), "a");
    EXPECT_EQ(tables.identifiedCount(), 3u);
}

// An evicted identifier with a post in flight keeps its entry: the answer
// to that post still has somewhere to land.
TEST(ShownNotifications, EvictionKeepsAnIdentifierThatIsInFlight) {
    Tables tables(1);
    tables.remember(1, "a", "", kServer);
    tables.entry("a").inFlight = true;
    tables.remember(2, "b", "", kServer);
    ASSERT_NE(tables.find("a"), nullptr);
    EXPECT_EQ(tables.find("a")->serverId, 0u);
    EXPECT_TRUE(tables.find("a")->inFlight);
}

TEST(ShownNotifications, ForgettingUnlinksTheIdentifierOnlyWhenAsked) {
    Tables tables(8);
    tables.remember(1, "a", "", kServer);
    tables.remember(2, "b", "", kServer);
    tables.forget(1, false);
    EXPECT_EQ(shownAs(tables, 1), "");
    EXPECT_EQ(serverIdOf(tables, "a"), 1u);
    tables.forget(2, true);
    EXPECT_EQ(shownAs(tables, 2), "");
    EXPECT_EQ(tables.find("b"), nullptr);
    tables.forget(3, true);  // unknown ids change nothing
    EXPECT_EQ(tables.identifiedCount(), 1u);
}

TEST(ShownNotifications, ForgettingAllKeepsOnlyIdentifiersWithPostsOnTheirWay) {
    Tables tables(8);
    tables.remember(1, "idle", "", kServer);
    tables.remember(2, "sending", "", kServer);
    tables.entry("sending").inFlight = true;
    tables.remember(3, "queued", "", kServer);
    tables.entry("queued").waiting.push_back("next");
    tables.forgetAll();
    EXPECT_EQ(tables.shownCount(), 0u);
    EXPECT_EQ(tables.find("idle"), nullptr);
    for (const char* kept : {"sending", "queued"}) {
        ASSERT_NE(tables.find(kept), nullptr) << kept;
        EXPECT_EQ(tables.find(kept)->serverId, 0u) << kept;
    }
    // Shown again after the bus came back, the order starts afresh.
    tables.remember(1, "idle", "", kServer);
    EXPECT_EQ(shownAs(tables, 1), "idle");
}

// Settling hands out the waiting posts one at a time, in order, only while
// nothing is in flight, and drops the entry once nothing is left of it.
TEST(ShownNotifications, SettlingHandsOutWaitingPostsInOrder) {
    Tables tables(8);
    auto& entry = tables.entry("a");
    entry.inFlight = true;
    entry.waiting = {"second", "third"};
    EXPECT_EQ(tables.settle("a"), std::nullopt);

    tables.entry("a").inFlight = false;
    EXPECT_EQ(tables.settle("a"), "second");
    EXPECT_EQ(tables.settle("a"), "third");
    EXPECT_EQ(tables.settle("a"), std::nullopt);
    EXPECT_EQ(tables.find("a"), nullptr);
    EXPECT_EQ(tables.settle("never-posted"), std::nullopt);
    EXPECT_EQ(tables.identifiedCount(), 0u);

    // A shown notification keeps its identifier's entry.
    tables.remember(1, "b", "", kServer);
    EXPECT_EQ(tables.settle("b"), std::nullopt);
    EXPECT_EQ(serverIdOf(tables, "b"), 1u);
}

}  // namespace
