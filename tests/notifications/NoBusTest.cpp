// No session bus at all, a bus that comes later, and a bus that goes away.
#include <gtest/gtest.h>

#include <cstdlib>

#include "CentreTestSupport.h"
#include "TestBed.h"

using namespace centretest;
using testbed::json;
using testbed::TestBed;

namespace {

// Takes the centre through a missing, a late and a lost session bus. The bus address in the
// environment is the state these tests share, along with the one centre object of the process, so
// each test sets the address before it asks for the centre. A failed attempt must leave nothing
// behind that stops a later one, and a lost connection must complete the calls still waiting on
// it.
void pointAtNoBus() { setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/no-bus-here/bus", 1); }

TEST(NoBus, GettingTheCentreThrowsWithAReason) {
    pointAtNoBus();
    try {
        UNUserNotificationCenter::currentNotificationCenter();
        FAIL() << "no exception";
    } catch (const NSException& e) {
        ASSERT_TRUE(e.name());
        EXPECT_EQ(*e.name(), "UNUserNotificationCenterUnavailable");
        ASSERT_TRUE(e.reason());
        EXPECT_NE(e.reason()->find("session bus"), std::string::npos) << *e.reason();
    }
}

TEST(NoBus, ABusThatComesLaterIsUsed) {
    pointAtNoBus();
    // Failing once first is the point here: the failure must not be remembered, or the new bus
    // below would never be tried.
    EXPECT_THROW(UNUserNotificationCenter::currentNotificationCenter(), NSException);
    TestBed bed(TestBed::Options{});
    setenv("DBUS_SESSION_BUS_ADDRESS", bed.address().c_str(), 1);
    auto centre = UNUserNotificationCenter::currentNotificationCenter();
    EXPECT_EQ(settingsOf(*centre).authorizationStatus, UNAuthorizationStatusAuthorized);
}

TEST(NoBus, ABusThatGoesAwayFailsPendingCallsAndIsReplaced) {
    // Held by pointer so that the bus can be torn down in the middle of the test.
    auto bed = std::make_unique<TestBed>(TestBed::Options{});
    setenv("DBUS_SESSION_BUS_ADDRESS", bed->address().c_str(), 1);
    auto centre = UNUserNotificationCenter::currentNotificationCenter();
    auto delegate = std::make_shared<RecordingDelegate>();
    centre->setDelegate(delegate);
    // Leaves the centre with a server id for "before", which the end of the test needs to show
    // that such ids are dropped.
    ASSERT_TRUE(post(*centre, request("before")));

    // Calls waiting for a server that never answers, then the bus goes away.
    bed->send({{"cmd", "delay"}, {"method", "Notify"}, {"ms", 60000}});
    bed->send({{"cmd", "delay"}, {"method", "GetCapabilities"}, {"ms", 60000}});
    // Shared with the callbacks, which may still run after a failed assertion has already left the
    // test.
    auto posted = std::make_shared<Answer<std::optional<NSError>>>();
    auto settings = std::make_shared<Answer<UNNotificationSettings>>();
    auto granted = std::make_shared<Answer<std::pair<bool, std::optional<NSError>>>>();
    centre->addNotificationRequest(request("pending"),
                                   [posted](std::optional<NSError> e) { posted->set(e); });
    centre->getNotificationSettingsWithCompletionHandler(
        [settings](UNNotificationSettings s) { settings->set(s); });
    centre->requestAuthorizationWithOptions(6, [granted](bool g, std::optional<NSError> e) {
        granted->set({g, e});
    });
    // The first Notify was "before", so the second is "pending". Without this wait the bus could
    // go before the call had reached the server.
    bed->waitForCall("Notify", 2);
    bed.reset();
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/no-bus-here/bus", 1);

    // The server would hold its answer for 60 seconds, so an answer within 10 can come only from
    // the loss of the bus.
    auto postResult = posted->wait(10s);
    ASSERT_TRUE(postResult);
    ASSERT_TRUE(postResult->has_value());
    EXPECT_FALSE((*postResult)->domain.empty());
    auto settingsResult = settings->wait(10s);
    ASSERT_TRUE(settingsResult);
    EXPECT_EQ(settingsResult->authorizationStatus, UNAuthorizationStatusDenied);
    auto grantResult = granted->wait(10s);
    ASSERT_TRUE(grantResult);
    EXPECT_FALSE(grantResult->first);
    // Losing the bus is reported as an error, unlike a bus without a server, where the refusal
    // comes with none.
    EXPECT_TRUE(grantResult->second);

    // With no bus, the centre says so again; a new bus is taken up.
    EXPECT_THROW(UNUserNotificationCenter::currentNotificationCenter(), NSException);
    TestBed again(TestBed::Options{.server = true, .capabilities = {"persistence"}});
    setenv("DBUS_SESSION_BUS_ADDRESS", again.address().c_str(), 1);
    // The new bus is taken up by the same object, so pointers that callers already hold stay
    // usable.
    EXPECT_EQ(UNUserNotificationCenter::currentNotificationCenter(), centre);
    auto now = settingsOf(*centre);
    EXPECT_EQ(now.authorizationStatus, UNAuthorizationStatusAuthorized);
    EXPECT_EQ(now.alertStyle, UNAlertStyleAlert);
    // Ids of the old server mean nothing now: the same identifier is new.
    auto result = post(*centre, request("before"));
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->has_value());
    // Zero asks for a new notification. The id kept from the first bus would name nothing, or
    // something unrelated, on this server.
    EXPECT_EQ(again.waitForCall("Notify")["args"]["replacesId"], 0);
}

}  // namespace
