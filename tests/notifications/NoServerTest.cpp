// A session bus on which no notification server runs: the bus itself
// answers every call at once with ServiceUnknown.
#include <gtest/gtest.h>

#include <cstdlib>

#include "CentreTestSupport.h"
#include "TestBed.h"

using namespace centretest;
using testbed::TestBed;

namespace {

// Runs the centre on a private bus that no notification server has joined. One bed serves the
// whole suite: its address is exported before the first test, so that each test's centre connects
// to it, and it is deleted after the last. The same absence has to show in three ways: as denied
// settings, as a refusal without an error, and as a failed post.
class NoServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        bed = new TestBed(TestBed::Options{.server = false, .capabilities = {}});
        setenv("DBUS_SESSION_BUS_ADDRESS", bed->address().c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete bed;
        bed = nullptr;
    }
    static TestBed* bed;
};
TestBed* NoServer::bed = nullptr;

TEST_F(NoServer, SettingsAreDeniedWithNoAlerts) {
    auto centre = UNUserNotificationCenter::currentNotificationCenter();
    auto settings = settingsOf(*centre);
    EXPECT_EQ(settings.authorizationStatus, UNAuthorizationStatusDenied);
    EXPECT_EQ(settings.alertStyle, UNAlertStyleNone);
}

TEST_F(NoServer, AuthorizationIsNotGrantedAndIsNoError) {
    auto centre = UNUserNotificationCenter::currentNotificationCenter();
    Answer<std::pair<bool, std::optional<NSError>>> answer;
    centre->requestAuthorizationWithOptions(6, [&](bool g, std::optional<NSError> e) { answer.set({g, e}); });
    auto result = answer.wait();
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->first);
    // The missing server is a plain "no" here, so the error stays empty; it is streamed only if
    // the check fails, when there is one to print.
    EXPECT_FALSE(result->second) << result->second->localizedDescription;
}

TEST_F(NoServer, PostingFailsWithTheBussError) {
    auto centre = UNUserNotificationCenter::currentNotificationCenter();
    auto result = post(*centre, request("nobody-listens"));
    ASSERT_TRUE(result);
    ASSERT_TRUE(result->has_value());
    // The bus's own error name is handed on as the domain, so a caller can tell a missing server
    // from one that refused the post.
    EXPECT_EQ((*result)->domain, "org.freedesktop.DBus.Error.ServiceUnknown");
    EXPECT_NE((*result)->code, 0);
    EXPECT_FALSE((*result)->localizedDescription.empty());
}

}  // namespace
