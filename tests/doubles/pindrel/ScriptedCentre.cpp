// A scripted notification centre for the pindrel tests: it answers with
// statuses and failures that no real notification server gives (every
// authorization status, statuses outside the names, exceptions without a
// reason). Linked only into the test build of the addon; the script comes
// from PINDREL_SCRIPT, entries separated by ';':
//   status=<int>            what the settings answer (default 2)
//   granted=0|1             what an authorization request answers (default 1)
//   error=<domain>,<code>,<text>   an authorization request fails with this
//   throw=centre|settings|request  raise instead of answering
//   reason=<text>|-         the exception's reason ("-": none, the default)
// Posting is accepted at once and shows nothing.
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "platform/foundation/Detached.h"
#include "platform/notifications/UNUserNotificationCenter.h"
#include "tests/doubles/CentreScript.h"

namespace platform {

struct UNUserNotificationCenter::Impl {
    std::map<std::string, std::string> script;
    std::mutex mutex;
    std::weak_ptr<UNUserNotificationCenterDelegate> delegate;
    UNNotificationCategorySet categories;

    std::string get(const std::string& key, const std::string& fallback) const {
        auto found = script.find(key);
        return found == script.end() ? fallback : found->second;
    }
    void raiseIf(const std::string& where) const {
        if (get("throw", "") != where) return;
        auto reason = get("reason", "-");
        throw NSException(std::string("ScriptedCentre"),
                          reason == "-" ? std::nullopt : std::optional<std::string>(reason));
    }
};

namespace {

UNUserNotificationCenter::Impl* scriptFromEnvironment() {
    auto* impl = new UNUserNotificationCenter::Impl;
    impl->script = centreScriptFrom("PINDREL_SCRIPT");
    return impl;
}

// Completions come later, on a thread of their own, as the real centre's do.
template <typename F>
void later(F&& work) {
    runDetached(std::forward<F>(work));
}

}  // namespace

// ---- The centre ----

std::shared_ptr<UNUserNotificationCenter> UNUserNotificationCenter::currentNotificationCenter() {
    static auto* centre =
        new std::shared_ptr<UNUserNotificationCenter>(new UNUserNotificationCenter(scriptFromEnvironment()));
    (*centre)->impl_->raiseIf("centre");
    return *centre;
}

void UNUserNotificationCenter::getNotificationSettingsWithCompletionHandler(
    std::function<void(UNNotificationSettings)> completionHandler) {
    impl_->raiseIf("settings");
    UNNotificationSettings settings{std::stoll(impl_->get("status", "2")), UNAlertStyleBanner};
    later([completionHandler = std::move(completionHandler), settings] { completionHandler(settings); });
}

void UNUserNotificationCenter::requestAuthorizationWithOptions(
    UNAuthorizationOptions, std::function<void(bool, std::optional<NSError>)> completionHandler) {
    impl_->raiseIf("request");
    const bool granted = impl_->get("granted", "1") != "0";
    std::optional<NSError> error;
    if (auto text = impl_->get("error", ""); !text.empty()) {
        std::stringstream parts(text);
        NSError e;
        std::string code;
        std::getline(parts, e.domain, ',');
        std::getline(parts, code, ',');
        std::getline(parts, e.localizedDescription);
        e.code = std::stol(code);
        error = e;
    }
    later([completionHandler = std::move(completionHandler), granted, error] {
        completionHandler(granted, error);
    });
}

void UNUserNotificationCenter::setDelegate(std::weak_ptr<UNUserNotificationCenterDelegate> delegate) {
    std::lock_guard lock(impl_->mutex);
    impl_->delegate = std::move(delegate);
}

std::shared_ptr<UNUserNotificationCenterDelegate> UNUserNotificationCenter::delegate() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->delegate.lock();
}

void UNUserNotificationCenter::setNotificationCategories(UNNotificationCategorySet categories) {
    std::lock_guard lock(impl_->mutex);
    impl_->categories = std::move(categories);
}

void UNUserNotificationCenter::getNotificationCategoriesWithCompletionHandler(
    std::function<void(UNNotificationCategorySet)> completionHandler) {
    UNNotificationCategorySet now;
    {
        std::lock_guard lock(impl_->mutex);
        now = impl_->categories;
    }
    later([completionHandler = std::move(completionHandler), now] { completionHandler(now); });
}

void UNUserNotificationCenter::addNotificationRequest(
    std::shared_ptr<const UNNotificationRequest>,
    std::function<void(std::optional<NSError>)> completionHandler) {
    if (completionHandler)
        later([completionHandler = std::move(completionHandler)] { completionHandler(std::nullopt); });
}

}  // namespace platform
