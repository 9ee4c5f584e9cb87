/*
 * Turns the centre's asynchronous callbacks into values a test can check in sequence. The helper
 * functions start a request and block on an Answer, which the completion fills from whichever
 * thread it runs on, so a missing callback ends in a timeout instead of a hang. The delegate works
 * the other way round: the centre calls it, it records the call under its mutex, and the test
 * reads the records afterwards. How it should answer must be set before the notification it is
 * meant for arrives.
 */
#pragma once
// Helpers for the notification-centre tests: waiting for completions with a
// time limit, and a delegate that records what the centre told it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/notifications/UNUserNotificationCenter.h"

namespace centretest {

using namespace std::chrono_literals;
using namespace platform;

// A value set once from another thread, read with a time limit.
template <typename T>
class Answer {
public:
    // The first value and its thread are kept, but each call is counted: after set(1) and set(2),
    // wait() gives 1 and count() gives 2, which exposes a completion that ran twice.
    void set(T value) {
        std::lock_guard lock(mutex_);
        if (!value_) {
            value_ = std::move(value);
            thread_ = std::this_thread::get_id();
        }
        ++count_;
        changed_.notify_all();
    }

    // Returns at once if the value was set earlier, and nullopt if the time runs out. The value is
    // copied, so waiting again gives the same one.
    std::optional<T> wait(std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return value_.has_value(); });
        return value_;
    }

    // Before the first set() this is the default id, which belongs to no running thread.
    std::thread::id thread() {
        std::lock_guard lock(mutex_);
        return thread_;
    }
    int count() {
        std::lock_guard lock(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<T> value_;
    std::thread::id thread_;
    int count_ = 0;
};

inline UNNotificationSettings settingsOf(UNUserNotificationCenter& centre) {
    Answer<UNNotificationSettings> answer;
    centre.getNotificationSettingsWithCompletionHandler([&](UNNotificationSettings s) { answer.set(s); });
    auto value = answer.wait();
    if (!value) ADD_FAILURE() << "no settings answer";
    // ADD_FAILURE does not stop the test, so the caller still needs a value to go on with.
    return value.value_or(UNNotificationSettings{-1, -1});
}

// What posting reported: nullopt inside means success.
inline std::optional<std::optional<NSError>> post(UNUserNotificationCenter& centre,
                                                  std::shared_ptr<const UNNotificationRequest> request) {
    // Shared with the completion, so one that arrives after the timeout still has an Answer to
    // write to. An empty outer optional means no answer in time; success is a filled outer one
    // holding nullopt.
    auto answer = std::make_shared<Answer<std::optional<NSError>>>();
    centre.addNotificationRequest(std::move(request), [answer](std::optional<NSError> e) { answer->set(e); });
    return answer->wait();
}

inline std::shared_ptr<const UNNotificationRequest> request(const std::string& identifier,
                                                            const std::string& title = "Title",
                                                            const std::string& body = "Body",
                                                            const std::string& category = "") {
    UNMutableNotificationContent content;
    content.title = title;
    content.body = body;
    content.sound = UNNotificationSound::defaultSound();
    content.categoryIdentifier = category;
    return UNNotificationRequest::requestWithIdentifier(identifier, content, nullptr);
}

// Records both delegate calls; how it answers willPresent is set by the test.
class RecordingDelegate : public UNUserNotificationCenterDelegate {
public:
    // AnswerTwice follows the chosen options with None, so a centre that wrongly took the second
    // answer would show it. Drop returns without calling the completion.
    enum class Presentation { Answer, AnswerTwice, Drop };

    struct Response {
        std::string identifier;
        std::string action;
        std::thread::id thread;
    };

    void willPresentNotification(UNUserNotificationCenter&,
                                 std::shared_ptr<const UNNotification> notification,
                                 UNPresentationCompletion completion) override {
        {
            // Both vectors grow under one lock, so the same index in each belongs to the same
            // call. The lock is released before the completion runs, so code it triggers can read
            // the records.
            std::lock_guard lock(mutex);
            presented.push_back(notification->request->identifier);
            presentThreads.push_back(std::this_thread::get_id());
        }
        switch (presentation) {
        case Presentation::Answer: completion(options); break;
        case Presentation::AnswerTwice:
            completion(options);
            completion(UNNotificationPresentationOptionNone);
            break;
        case Presentation::Drop: break;
        }
    }

    void didReceiveNotificationResponse(UNUserNotificationCenter&,
                                        std::shared_ptr<const UNNotificationResponse> r,
                                        UNResponseCompletion completion) override {
        {
            std::lock_guard lock(mutex);
            responses.push_back(
                {r->notification->request->identifier, r->actionIdentifier, std::this_thread::get_id()});
        }
        changed.notify_all();
        completion();
        completion();  // a second call must be harmless
    }

    // May return fewer than count after a timeout, or more if extra ones came in; callers should
    // check the size.
    std::vector<Response> waitForResponses(size_t count, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, timeout, [&] { return responses.size() >= count; });
        return responses;
    }

    // Does not wait, which suits checking that nothing further has arrived.
    std::vector<Response> responsesNow() {
        std::lock_guard lock(mutex);
        return responses;
    }

    // Atomic because a test may change them while the centre calls the delegate on another thread.
    std::atomic<Presentation> presentation{Presentation::Answer};
    std::atomic<UNNotificationPresentationOptions> options{UNNotificationPresentationOptionBanner |
                                                           UNNotificationPresentationOptionSound};
    std::mutex mutex;
    std::condition_variable changed;
    // willPresentNotification does not signal changed, so waiting on that does not reveal a new
    // entry here. Hold the mutex while reading.
    std::vector<std::string> presented;
    std::vector<std::thread::id> presentThreads;
    std::vector<Response> responses;
};

}  // namespace centretest
