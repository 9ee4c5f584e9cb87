// The notification centre against a private session bus with the scripted
// notification server: what the server is asked and told, and what comes
// back to completions and to the delegate.
#include <gtest/gtest.h>

#include <cstdlib>

#include "CentreTestSupport.h"
#include "TestBed.h"

using namespace centretest;
using testbed::json;
using testbed::TestBed;

namespace {

// Drives the real centre over a private bus and compares both ends: what the scripted server
// recorded, and what completions and the delegate received. The bed and the centre outlive the
// single tests, so server ids, categories and call records carry over from one to the next; tests
// therefore count calls from a starting point and use identifiers of their own. Commands to the
// server set capabilities, delays and errors or make it emit signals, and sync() is the barrier
// that lets a test claim that something did not happen.
TestBed* gBed = nullptr;

class BedEnvironment : public ::testing::Environment {
public:
    // The address must be in the environment before the first call for the centre, which finds its
    // bus through it.
    void SetUp() override {
        gBed = new TestBed(TestBed::Options{});
        setenv("DBUS_SESSION_BUS_ADDRESS", gBed->address().c_str(), 1);
    }
    void TearDown() override {
        delete gBed;
        gBed = nullptr;
    }
};

// Registered during static initialisation, before the tests are run, so the bed is up ahead of the
// first fixture. GoogleTest owns the environment from here on and deletes it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new BedEnvironment);

class NotificationCenter : public ::testing::Test {
protected:
    void SetUp() override {
        centre_ = UNUserNotificationCenter::currentNotificationCenter();
        // The centre outlives each test, so a known set is put back here; otherwise "persistence"
        // or "body-markup" from an earlier test would change the next one's results.
        useCapabilities({"actions", "body"});
    }
    void TearDown() override {
        // The centre would otherwise go on asking this test's delegate about the next test's
        // posts.
        centre_->setDelegate({});
        // Delays and errors stay set in the shared server until they are changed; a zero delay and
        // a null error name undo what a test may have scripted.
        gBed->send({{"cmd", "delay"}, {"method", "Notify"}, {"ms", 0}});
        gBed->send({{"cmd", "fail"}, {"method", "Notify"}, {"name", nullptr}});
        gBed->send({{"cmd", "fail"}, {"method", "GetCapabilities"}, {"name", nullptr}});
    }

    // The settings query refreshes what the centre knows of the server.
    UNNotificationSettings useCapabilities(const std::vector<std::string>& caps) {
        gBed->send({{"cmd", "capabilities"}, {"value", caps}});
        // Waits for the answer, so a post made after this call is already built for the new
        // capabilities.
        return settingsOf(*centre_);
    }

    // A round trip through the centre and the server: everything sent
    // before has been handled, and the server's records of it have arrived.
    void sync() {
        // Counted before the query so that the wait below is for a later record: with 5 on record
        // it waits for the sixth.
        size_t before = gBed->calls("GetCapabilities").size();
        settingsOf(*centre_);
        gBed->waitForCall("GetCapabilities", before + 1);
        // The records come through the server's output, not the bus: a call
        // the centre has had its answer to may not have been read yet, and
        // "before" may have missed a GetCapabilities the centre made itself.
        // The server answers a ping after everything it printed before it.
        gBed->send({{"cmd", "ping"}});
    }

    std::shared_ptr<RecordingDelegate> installDelegate() {
        auto delegate = std::make_shared<RecordingDelegate>();
        centre_->setDelegate(delegate);
        return delegate;
    }

    // Posts and returns what the server got.
    json postAndRecord(std::shared_ptr<const UNNotificationRequest> r) {
        // Taken before posting, so that the record returned is the next one and not that of an
        // earlier test.
        size_t before = gBed->calls("Notify").size();
        auto result = post(*centre_, std::move(r));
        // A fatal assertion cannot be used in a function that returns a value, so a missing
        // completion is noted here and the result is guarded before it is read.
        EXPECT_TRUE(result.has_value()) << "no completion";
        if (result) {
            EXPECT_FALSE(result->has_value()) << (*result)->localizedDescription;
        }
        return gBed->waitForCall("Notify", before + 1);
    }

    std::shared_ptr<UNUserNotificationCenter> centre_;
};

TEST_F(NotificationCenter, IsOneObjectPerProcess) {
    EXPECT_EQ(centre_, UNUserNotificationCenter::currentNotificationCenter());
}

TEST_F(NotificationCenter, SettingsFollowTheServersCapabilities) {
    struct Case {
        std::vector<std::string> caps;
        UNAlertStyle style;
    } cases[] = {
        {{"actions", "body"}, UNAlertStyleBanner},
        {{"actions", "persistence"}, UNAlertStyleAlert},
        {{}, UNAlertStyleBanner},
    };
    // The answer itself authorizes, even with an empty list; "persistence" alone lifts the style
    // from banner to alert.
    for (const auto& c : cases) {
        auto settings = useCapabilities(c.caps);
        EXPECT_EQ(settings.authorizationStatus, UNAuthorizationStatusAuthorized);
        EXPECT_EQ(settings.alertStyle, c.style) << testing::PrintToString(c.caps);
    }
}

TEST_F(NotificationCenter, SettingsAreDeniedWhenTheServerAnswersWithAnError) {
    // The server is running but its query fails, which must give the same settings as having no
    // server.
    gBed->send({{"cmd", "fail"}, {"method", "GetCapabilities"}, {"name", "org.example.Error.Broken"}});
    auto settings = settingsOf(*centre_);
    EXPECT_EQ(settings.authorizationStatus, UNAuthorizationStatusDenied);
    EXPECT_EQ(settings.alertStyle, UNAlertStyleNone);
}

TEST_F(NotificationCenter, CompletionsNeverRunOnTheCallersThread) {
    Answer<UNNotificationSettings> settings;
    Answer<bool> granted;
    Answer<int> categories;
    Answer<std::optional<NSError>> posted;
    centre_->getNotificationSettingsWithCompletionHandler([&](UNNotificationSettings s) { settings.set(s); });
    centre_->requestAuthorizationWithOptions(UNAuthorizationOptionAlert | UNAuthorizationOptionSound,
                                             [&](bool g, std::optional<NSError>) { granted.set(g); });
    centre_->getNotificationCategoriesWithCompletionHandler(
        [&](UNNotificationCategorySet s) { categories.set(int(s.size())); });
    centre_->addNotificationRequest(request("thread"), [&](std::optional<NSError> e) { posted.set(e); });
    // Waiting for all four also keeps the locals alive until their callbacks have run. For the
    // post, the outer optional says that the completion came, whether or not it carried an error.
    ASSERT_TRUE(settings.wait() && granted.wait() && categories.wait() && posted.wait());
    const auto me = std::this_thread::get_id();
    EXPECT_NE(settings.thread(), me);
    EXPECT_NE(granted.thread(), me);
    EXPECT_NE(categories.thread(), me);
    EXPECT_NE(posted.thread(), me);
}

TEST_F(NotificationCenter, AuthorizationIsGrantedWhenTheServerAnswers) {
    Answer<std::pair<bool, std::optional<NSError>>> answer;
    centre_->requestAuthorizationWithOptions(6, [&](bool g, std::optional<NSError> e) {
        answer.set({g, e});
    });
    auto result = answer.wait();
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->first);
    EXPECT_FALSE(result->second);
}

TEST_F(NotificationCenter, AnErrorReplyOfAPresentServerIsAnError) {
    // Unlike a missing server, one that answers with an error must have that error passed on: its
    // name becomes the domain and its message the description.
    gBed->send({{"cmd", "fail"},
                {"method", "GetCapabilities"},
                {"name", "org.example.Error.Broken"},
                {"message", "the server is broken"}});
    Answer<std::pair<bool, std::optional<NSError>>> answer;
    centre_->requestAuthorizationWithOptions(6, [&](bool g, std::optional<NSError> e) {
        answer.set({g, e});
    });
    auto result = answer.wait();
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->first);
    ASSERT_TRUE(result->second);
    EXPECT_EQ(result->second->domain, "org.example.Error.Broken");
    // D-Bus errors carry no number, so a name the system does not know gets this general code.
    EXPECT_EQ(result->second->code, EIO);
    EXPECT_EQ(result->second->localizedDescription, "the server is broken");
}

TEST_F(NotificationCenter, PostingSendsTitleBodySoundAndTheDefaultAction) {
    auto call = postAndRecord(request("first", "Hello", "World"));
    const auto& args = call["args"];
    EXPECT_EQ(args["summary"], "Hello");
    EXPECT_EQ(args["body"], "World");
    EXPECT_EQ(args["appIcon"], "");
    EXPECT_EQ(args["replacesId"], 0);
    // In the notification protocol -1 leaves the time on screen to the server.
    EXPECT_EQ(args["expireTimeout"], -1);
    // A flat list of key and label in turn. The "default" key is what a click on the notification
    // itself reports.
    EXPECT_EQ(args["actions"], json::array({"default", "Open"}));
    // Compared as a whole object, so a hint added to the centre by mistake fails here as well.
    EXPECT_EQ(args["hints"], json({{"sound-name", "message-new-instant"}}));
    EXPECT_EQ(args["appName"], program_invocation_short_name);
    // A unique bus name begins with a colon, which shows that the record holds the real sender of
    // the call.
    EXPECT_EQ(call["sender"].get<std::string>().front(), ':');
}

TEST_F(NotificationCenter, ASilentRequestAsksForNoSound) {
    UNMutableNotificationContent content;
    content.title = "quiet";
    auto call = postAndRecord(UNNotificationRequest::requestWithIdentifier("quiet", content, nullptr));
    // No sound set in the content means no hint at all, not a hint with an empty name.
    EXPECT_EQ(call["args"]["hints"], json::object());
}

TEST_F(NotificationCenter, TheRegisteredCategoryGivesItsActions) {
    auto reply =
        UNNotificationAction::actionWithIdentifier("reply", "Reply", UNNotificationActionOptionForeground);
    auto later = UNNotificationAction::actionWithIdentifier("later", "Later", UNNotificationActionOptionNone);
    centre_->setNotificationCategories(
        {UNNotificationCategory::categoryWithIdentifier("cat.one", {reply}, 0),
         UNNotificationCategory::categoryWithIdentifier("cat.two", {later}, 0)});
    Answer<std::vector<std::string>> registered;
    centre_->getNotificationCategoriesWithCompletionHandler([&](UNNotificationCategorySet set) {
        std::vector<std::string> ids;
        for (auto& c : set) ids.push_back(c->identifier);
        registered.set(ids);
    });
    // A wait that runs out gives an empty optional, which is unequal to the list, so a missing
    // completion fails here too.
    EXPECT_EQ(registered.wait(), (std::vector<std::string>{"cat.one", "cat.two"}));

    struct Case {
        std::string category;
        json actions;
    } cases[] = {
        {"cat.one", json::array({"default", "Open", "reply", "Reply"})},
        {"cat.two", json::array({"default", "Open", "later", "Later"})},
        {"cat.unknown", json::array({"default", "Open"})},
    };
    // The category's buttons follow the default pair, and an unknown category is no error: the
    // notification is still posted, with the default pair alone.
    for (const auto& c : cases) {
        auto call = postAndRecord(request("with-" + c.category, "t", "b", c.category));
        EXPECT_EQ(call["args"]["actions"], c.actions) << c.category;
    }

    // Setting the categories replaces the whole set.
    centre_->setNotificationCategories(
        {UNNotificationCategory::categoryWithIdentifier("cat.two", {later}, 0)});
    auto call = postAndRecord(request("after-replace", "t", "b", "cat.one"));
    // "cat.one" had a button a moment ago and is now treated like an unknown category.
    EXPECT_EQ(call["args"]["actions"], json::array({"default", "Open"}));
}

TEST_F(NotificationCenter, TheBodyIsEscapedOnlyForServersThatReadMarkup) {
    // Holds all three characters that need escaping, with a bare ampersand among them. Each must
    // be escaped exactly once: escaping '&' after '<' would turn "&lt;" into "&amp;lt;".
    const std::string body = "<b>5 > 3 & 2 < 4</b>";
    struct Case {
        std::vector<std::string> caps;
        std::string sent;
    } cases[] = {
        {{"actions", "body", "body-markup"}, "&lt;b&gt;5 &gt; 3 &amp; 2 &lt; 4&lt;/b&gt;"},
        {{"actions", "body"}, body},
    };
    int n = 0;
    for (const auto& c : cases) {
        useCapabilities(c.caps);
        // A new identifier for each round keeps the second post from replacing the first.
        auto call = postAndRecord(request("markup-" + std::to_string(n++), "<i>title</i>", body));
        EXPECT_EQ(call["args"]["body"], c.sent);
        // The title goes out unchanged in both rounds, since only the body is read as markup.
        EXPECT_EQ(call["args"]["summary"], "<i>title</i>");
    }
}

TEST_F(NotificationCenter, ARequestWithAKnownIdentifierReplacesTheEarlierNotification) {
    auto first = postAndRecord(request("same"));
    auto second = postAndRecord(request("same", "Again"));
    auto other = postAndRecord(request("other"));
    // If the first post was given id 7, the second must ask to replace 7 and is answered with 7
    // again.
    EXPECT_EQ(second["args"]["replacesId"], first["id"]);
    EXPECT_EQ(second["id"], first["id"]);
    EXPECT_EQ(other["args"]["replacesId"], 0);

    // Posted back to back, before the first answer: still one replaces the other.
    gBed->send({{"cmd", "delay"}, {"method", "Notify"}, {"ms", 200}});
    size_t before = gBed->calls("Notify").size();
    Answer<int> a, b;
    centre_->addNotificationRequest(request("burst"), [&](std::optional<NSError>) { a.set(1); });
    centre_->addNotificationRequest(request("burst", "Again"), [&](std::optional<NSError>) { b.set(1); });
    // Both completions must run, so a post that was held back is not lost or merged into the one
    // before it.
    ASSERT_TRUE(a.wait() && b.wait());
    auto burst1 = gBed->waitForCall("Notify", before + 1);
    auto burst2 = gBed->waitForCall("Notify", before + 2);
    EXPECT_EQ(burst2["args"]["replacesId"], burst1["id"]);

    // Once closed, the identifier starts a new notification.
    gBed->send({{"cmd", "close"}, {"id", burst1["id"]}, {"reason", 1}});
    gBed->send({{"cmd", "delay"}, {"method", "Notify"}, {"ms", 0}});
    // The close signal must have reached the centre before the next post, which would otherwise
    // still ask to replace the closed id.
    sync();
    auto fresh = postAndRecord(request("burst"));
    EXPECT_EQ(fresh["args"]["replacesId"], 0);
}

TEST_F(NotificationCenter, ANotifyErrorReplyBecomesAnNSError) {
    gBed->send(
        {{"cmd", "fail"}, {"method", "Notify"}, {"name", "org.example.Error.Full"}, {"message", "too many"}});
    // The error belongs to this post alone, so it comes through the completion and nothing is
    // thrown.
    auto result = post(*centre_, request("refused"));
    ASSERT_TRUE(result);
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ((*result)->domain, "org.example.Error.Full");
    EXPECT_EQ((*result)->code, EIO);
    EXPECT_EQ((*result)->localizedDescription, "too many");
}

TEST_F(NotificationCenter, ServerSignalsBecomeOneResponsePerInteraction) {
    auto delegate = installDelegate();
    auto reply =
        UNNotificationAction::actionWithIdentifier("reply", "Reply", UNNotificationActionOptionForeground);
    centre_->setNotificationCategories({UNNotificationCategory::categoryWithIdentifier("cat", {reply}, 0)});

    // A close counts as an interaction only with reason 2, dismissed by the user; 1 is expiry and
    // 3 a close asked for by the application. After an action the close that follows adds nothing,
    // and a signal from another connection than the server's is ignored.
    struct Case {
        std::string name;
        std::vector<json> signals;  // commands without the id
        std::vector<std::string> actions;
    } cases[] = {
        {"click", {{{"cmd", "action"}, {"key", "default"}}}, {UNNotificationDefaultActionIdentifier}},
        {"button", {{{"cmd", "action"}, {"key", "reply"}}}, {"reply"}},
        {"dismiss", {{{"cmd", "close"}, {"reason", 2}}}, {UNNotificationDismissActionIdentifier}},
        {"expired", {{{"cmd", "close"}, {"reason", 1}}}, {}},
        {"closed-by-app", {{{"cmd", "close"}, {"reason", 3}}}, {}},
        // Servers close a notification with "dismissed" after its action.
        {"button-then-close",
         {{{"cmd", "action"}, {"key", "reply"}}, {{"cmd", "close"}, {"reason", 2}}},
         {"reply"}},
        {"stranger", {{{"cmd", "action"}, {"key", "default"}, {"fromOther", true}}}, {}},
    };
    for (const auto& c : cases) {
        // The delegate gathers responses over all rows, so each row looks only at those added
        // after this point.
        size_t before = delegate->responsesNow().size();
        auto call = postAndRecord(request(c.name, "t", "b", "cat"));
        // Taken by copy because the id is known only once the server has answered and is filled in
        // here.
        for (auto signal : c.signals) {
            signal["id"] = call["id"];
            gBed->send(signal);
        }
        // Rows that expect no response have no event to wait for; after this round trip a wrong
        // one would have arrived.
        sync();
        auto responses = delegate->responsesNow();
        std::vector<std::string> got;
        for (size_t i = before; i < responses.size(); ++i) {
            EXPECT_EQ(responses[i].identifier, c.name);
            // Responses must come on a thread other than the test's own, as completions do.
            EXPECT_NE(responses[i].thread, std::this_thread::get_id());
            got.push_back(responses[i].action);
        }
        EXPECT_EQ(got, c.actions) << c.name;
    }

    // Once closed, a notification is forgotten: late signals for it do nothing.
    auto call = postAndRecord(request("forgotten"));
    gBed->send({{"cmd", "action"}, {"id", call["id"]}, {"key", "default"}});
    gBed->send({{"cmd", "close"}, {"id", call["id"]}, {"reason", 1}});
    sync();
    // Counted after the sync, so the response to the first click is already included and only the
    // late signals could raise the number.
    size_t before = delegate->responsesNow().size();
    gBed->send({{"cmd", "action"}, {"id", call["id"]}, {"key", "default"}});
    gBed->send({{"cmd", "close"}, {"id", call["id"]}, {"reason", 2}});
    sync();
    EXPECT_EQ(delegate->responsesNow().size(), before);
}

TEST_F(NotificationCenter, ResponsesWithoutADelegateAreDropped) {
    auto call = postAndRecord(request("nobody"));
    gBed->send({{"cmd", "action"}, {"id", call["id"]}, {"key", "default"}});
    // The response must be dropped before a delegate exists; without this barrier it could still
    // reach the one installed next.
    sync();
    auto delegate = installDelegate();
    // Gives a response that was wrongly kept for later the time to show up.
    sync();
    EXPECT_TRUE(delegate->responsesNow().empty());
}

TEST_F(NotificationCenter, TheDelegateDecidesHowANotificationIsPresented) {
    auto delegate = installDelegate();
    using P = RecordingDelegate::Presentation;
    // Banner, list or alert each cause a post, and the sound option then only adds the hint. Sound
    // without one of them shows nothing, so no call is made.
    struct Case {
        std::string name;
        P presentation;
        UNNotificationPresentationOptions options;
        bool posted;
        json hints;
    } cases[] = {
        {"banner-sound",
         P::Answer,
         UNNotificationPresentationOptionBanner | UNNotificationPresentationOptionSound,
         true,
         {{"sound-name", "message-new-instant"}}},
        {"banner-only", P::Answer, UNNotificationPresentationOptionBanner, true, json::object()},
        {"list-only", P::Answer, UNNotificationPresentationOptionList, true, json::object()},
        {"alert-sound",
         P::Answer,
         UNNotificationPresentationOptionAlert | UNNotificationPresentationOptionSound,
         true,
         {{"sound-name", "message-new-instant"}}},
        {"nothing", P::Answer, UNNotificationPresentationOptionNone, false, {}},
        {"sound-only", P::Answer, UNNotificationPresentationOptionSound, false, {}},
        // Only the first answer counts (the second says "nothing").
        {"twice", P::AnswerTwice, UNNotificationPresentationOptionBanner, true, json::object()},
        // A dropped completion means the default: shown, with sound.
        {"dropped", P::Drop, 0, true, {{"sound-name", "message-new-instant"}}},
    };
    for (const auto& c : cases) {
        delegate->presentation = c.presentation;
        delegate->options = c.options;
        size_t before = gBed->calls("Notify").size();
        auto result = post(*centre_, request(c.name));
        ASSERT_TRUE(result) << c.name;
        // A notification the delegate suppressed is no failure: its completion runs without an
        // error, just as for one that was shown.
        EXPECT_FALSE(result->has_value()) << c.name;
        // Without this, a call made against the delegate's wish might not be on record yet and the
        // count would pass too early.
        sync();
        auto calls = gBed->calls("Notify");
        // Fatal on purpose: only with the exact count is the last record known to be this row's.
        ASSERT_EQ(calls.size(), before + (c.posted ? 1 : 0)) << c.name;
        if (c.posted) {
            EXPECT_EQ(calls.back()["args"]["hints"], c.hints) << c.name;
        }
    }
    std::lock_guard lock(delegate->mutex);
    // One question for each row, so the delegate was asked even where nothing was posted, and only
    // once where it answered twice.
    EXPECT_EQ(delegate->presented.size(), std::size(cases));
    for (auto thread : delegate->presentThreads) EXPECT_NE(thread, std::this_thread::get_id());
}

TEST_F(NotificationCenter, ManyRequestsAtOnceAllComplete) {
    constexpr int kCount = 200;
    std::mutex mutex;
    std::condition_variable done;
    int completed = 0, failed = 0;
    // Distinct identifiers, so no post waits for or replaces another and all 200 can be under way
    // together.
    for (int i = 0; i < kCount; ++i)
        centre_->addNotificationRequest(request("many-" + std::to_string(i)), [&](std::optional<NSError> e) {
            std::lock_guard lock(mutex);
            ++completed;
            if (e) ++failed;
            // Notified with the mutex held: the waiting test cannot return and destroy the
            // condition variable before this call is done.
            done.notify_all();
        });
    std::unique_lock lock(mutex);
    ASSERT_TRUE(done.wait_for(lock, 20s, [&] { return completed == kCount; })) << completed;
    EXPECT_EQ(failed, 0);
}

// A burst of open notifications larger than a few thousand must not make the
// centre forget the earliest ones: their responses still arrive.
TEST_F(NotificationCenter, TheEarliestOfABurstOfOpenNotificationsStillGetsItsResponse) {
    auto delegate = installDelegate();
    // Well above a few thousand, and none of them is closed, so a table bounded too low would have
    // dropped "burst-0" by the end.
    constexpr int kCount = 5000;
    std::mutex mutex;
    std::condition_variable done;
    int completed = 0;
    size_t before = gBed->calls("Notify").size();
    for (int i = 0; i < kCount; ++i)
        centre_->addNotificationRequest(request("burst-" + std::to_string(i), "burst " + std::to_string(i)),
                                        [&](std::optional<NSError>) {
                                            std::lock_guard lock(mutex);
                                            ++completed;
                                            done.notify_all();
                                        });
    {
        std::unique_lock lock(mutex);
        // The lock lives only in this block and is released before the slower work on the records
        // below.
        ASSERT_TRUE(done.wait_for(lock, 60s, [&] { return completed == kCount; })) << completed;
    }
    // Completions show that the server has answered, but its records travel separately through its
    // output and can lag behind, so they are waited for as well.
    gBed->waitForCall("Notify", before + kCount, 30s);
    json first;
    for (const auto& call : gBed->calls("Notify"))
        if (call["args"]["summary"] == "burst 0") first = call;
    ASSERT_FALSE(first.is_null());
    size_t responses = delegate->responsesNow().size();
    gBed->send({{"cmd", "action"}, {"id", first["id"]}, {"key", "default"}});
    sync();
    auto got = delegate->responsesNow();
    // Exactly one more than before, which also makes the last entry the answer to this click.
    ASSERT_EQ(got.size(), responses + 1);
    EXPECT_EQ(got.back().identifier, "burst-0");
    EXPECT_EQ(got.back().action, UNNotificationDefaultActionIdentifier);
}

}  // namespace
