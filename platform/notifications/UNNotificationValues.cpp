// The centre's value types and the delegate's default answers: plain data,
// shared by the real centre and the test builds that script one.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/notifications/UNUserNotificationCenter.h"

namespace platform {

// Builds the values that callers hand to the centre. Apart from the default sound, which is one
// shared object, each factory fills a new object through a non-const pointer and returns it as a
// pointer to const, so it is complete before other threads can see it and cannot be changed
// through what they receive. The two delegate methods are what a delegate gets when it does not
// override them, and both answer before they return.
std::shared_ptr<const UNNotificationSound> UNNotificationSound::defaultSound() {
    // The freedesktop sound theme's name for an incoming message.
    static const auto* sound = new std::shared_ptr<const UNNotificationSound>(
        std::make_shared<UNNotificationSound>("message-new-instant"));
    // The heap-held pointer is never deleted, so the sound stays usable while other static objects
    // are destroyed at exit.
    return *sound;
}

std::shared_ptr<const UNNotificationRequest> UNNotificationRequest::requestWithIdentifier(
    std::string identifier, const UNNotificationContent& content, std::nullptr_t) {
    auto request = std::make_shared<UNNotificationRequest>();
    request->identifier = std::move(identifier);
    // A copy, so later edits to the caller's content do not reach the request; the sound object
    // itself is shared.
    request->content = content;
    return request;
}

std::shared_ptr<const UNNotificationAction> UNNotificationAction::actionWithIdentifier(
    std::string identifier, std::string title, UNNotificationActionOptions options) {
    auto action = std::make_shared<UNNotificationAction>();
    action->identifier = std::move(identifier);
    action->title = std::move(title);
    action->options = options;
    return action;
}

std::shared_ptr<const UNNotificationCategory> UNNotificationCategory::categoryWithIdentifier(
    std::string identifier, std::vector<std::shared_ptr<const UNNotificationAction>> actions,
    UNNotificationCategoryOptions options) {
    auto category = std::make_shared<UNNotificationCategory>();
    category->identifier = std::move(identifier);
    // Null entries stay in the list, so code that walks the actions has to allow for them.
    category->actions = std::move(actions);
    category->options = options;
    return category;
}

void UNUserNotificationCenterDelegate::willPresentNotification(UNUserNotificationCenter&,
                                                               std::shared_ptr<const UNNotification>,
                                                               UNPresentationCompletion completionHandler) {
    // The value is 16 | 8 | 2 = 26; Alert (4) and Badge (1) stay unset.
    completionHandler(UNNotificationPresentationOptionBanner | UNNotificationPresentationOptionList |
                      UNNotificationPresentationOptionSound);
}

void UNUserNotificationCenterDelegate::didReceiveNotificationResponse(
    UNUserNotificationCenter&, std::shared_ptr<const UNNotificationResponse>,
    UNResponseCompletion completionHandler) {
    completionHandler();
}

}  // namespace platform
