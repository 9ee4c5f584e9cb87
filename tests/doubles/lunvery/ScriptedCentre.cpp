// A scripted notification centre for the lunvery tests: it answers with
// values and failures that no real notification server gives (statuses
// outside the names, exceptions without a name or reason, an answer that
// never comes). Linked only into the test build of the addon; the script
// comes from LUNVERY_SCRIPT, entries separated by ';':
//   mode=answer|late|never|throwCentre|throwRequest
//   status=<int>  style=<int>  delayMs=<int>  name=<text>|-  reason=<text>|-
// ("-" leaves that part of the exception absent).
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "platform/foundation/Detached.h"
#include "platform/notifications/UNUserNotificationCenter.h"
#include "tests/doubles/CentreScript.h"

namespace platform {

struct UNUserNotificationCenter::Impl {
    std::map<std::string, std::string> script;

    std::string get(const std::string& key, const std::string& fallback) const {
        auto found = script.find(key);
        return found == script.end() ? fallback : found->second;
    }
    std::optional<std::string> part(const std::string& key) const {
        auto value = get(key, "-");
        if (value == "-") return std::nullopt;
        return value;
    }
    NSException exception() const { return NSException(part("name"), part("reason")); }
};

namespace {

UNUserNotificationCenter::Impl* scriptFromEnvironment() {
    auto* impl = new UNUserNotificationCenter::Impl;
    impl->script = centreScriptFrom("LUNVERY_SCRIPT");
    return impl;
}

}  // namespace

std::shared_ptr<UNUserNotificationCenter> UNUserNotificationCenter::currentNotificationCenter() {
    static auto* centre =
        new std::shared_ptr<UNUserNotificationCenter>(new UNUserNotificationCenter(scriptFromEnvironment()));
    if ((*centre)->impl_->get("mode", "answer") == "throwCentre") throw(*centre)->impl_->exception();
    return *centre;
}

void UNUserNotificationCenter::getNotificationSettingsWithCompletionHandler(
    std::function<void(UNNotificationSettings)> completionHandler) {
    const auto mode = impl_->get("mode", "answer");
    if (mode == "throwRequest") throw impl_->exception();
    UNNotificationSettings settings{std::stoll(impl_->get("status", "2")),
                                    std::stoll(impl_->get("style", "1"))};
    auto delay = std::chrono::milliseconds(std::stoll(impl_->get("delayMs", "0")));
    if (mode == "never") {
        // Kept for ever, never called: as a centre that lost the request.
        static auto* kept = new std::function<void(UNNotificationSettings)>();
        *kept = std::move(completionHandler);
        return;
    }
    runDetached([completionHandler = std::move(completionHandler), settings, delay] {
        std::this_thread::sleep_for(delay);
        completionHandler(settings);
    });
}

}  // namespace platform
