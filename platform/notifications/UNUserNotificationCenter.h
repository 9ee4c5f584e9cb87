#pragma once
// The application's notification centre: notification permission, posting
// notifications, and the user's responses to them. On Linux it speaks to the
// desktop's notification server (org.freedesktop.Notifications) on the D-Bus
// session bus.
//
// Threads: every operation may be called from any thread and returns at once.
// Completion handlers and delegate methods run later on the layer's own
// thread, never on the caller's, so a caller may block waiting for them.
// Handlers should return quickly: the layer's thread serves everybody.
// Inside, that thread is a BusLoop (platform/bus/BusLoop.h), which owns the
// bus connection; the centre's state and the table of shown notifications
// (ShownNotifications.h) are touched on it only. CentreState.h says who owns
// what.
//
// On GNOME Shell, where the bus can start the application from its service
// file, posts go through the shell's own interface and the application's
// name and object are taken once a delegate is set: a click on a
// notification whose process has exited starts the application again and
// reaches the delegate it sets.
//
// Failures: currentNotificationCenter() throws NSException when no session
// bus can be reached. Other operations never throw; they report through
// their completion handler. A D-Bus error reply becomes an NSError whose
// domain is the D-Bus error name, whose code is the errno sd-bus maps that
// name to (EIO for names it does not know), and whose description is the
// reply's message. A call cut short by the loss of the connection gets the
// error sd-bus reports for that (org.freedesktop.DBus.Error.NoReply or
// ...Disconnected). Failing to connect, or to build a message, gives the
// domain "NSPOSIXErrorDomain" with the errno as code.
//
// Bounds: every completion handler runs within 10 seconds of the call that
// asked for it (BusLoop::kAnswerBound), also when the bus daemon or the
// server never answers: a method call not answered by then fails with
// org.freedesktop.DBus.Error.NoReply ("Method call timed out"), and a
// connection the daemon has not let in by then is dropped like a broken one.
// A post counts its 10 seconds from addNotificationRequest, including any
// wait behind an earlier post of the same identifier.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/NSError.h"

namespace platform {

// ---- Plain values ----------------------------------------------------------

using UNAuthorizationStatus = std::int64_t;
inline constexpr UNAuthorizationStatus UNAuthorizationStatusNotDetermined = 0;
inline constexpr UNAuthorizationStatus UNAuthorizationStatusDenied = 1;
inline constexpr UNAuthorizationStatus UNAuthorizationStatusAuthorized = 2;
inline constexpr UNAuthorizationStatus UNAuthorizationStatusProvisional = 3;

using UNAlertStyle = std::int64_t;
inline constexpr UNAlertStyle UNAlertStyleNone = 0;
inline constexpr UNAlertStyle UNAlertStyleBanner = 1;
inline constexpr UNAlertStyle UNAlertStyleAlert = 2;

using UNAuthorizationOptions = std::uint64_t;
inline constexpr UNAuthorizationOptions UNAuthorizationOptionSound = 2;
inline constexpr UNAuthorizationOptions UNAuthorizationOptionAlert = 4;

using UNNotificationPresentationOptions = std::uint64_t;
inline constexpr UNNotificationPresentationOptions UNNotificationPresentationOptionNone = 0;
inline constexpr UNNotificationPresentationOptions UNNotificationPresentationOptionSound = 2;
inline constexpr UNNotificationPresentationOptions UNNotificationPresentationOptionAlert = 4;
inline constexpr UNNotificationPresentationOptions UNNotificationPresentationOptionList = 8;
inline constexpr UNNotificationPresentationOptions UNNotificationPresentationOptionBanner = 16;

using UNNotificationActionOptions = std::uint64_t;
inline constexpr UNNotificationActionOptions UNNotificationActionOptionNone = 0;
inline constexpr UNNotificationActionOptions UNNotificationActionOptionAuthenticationRequired = 1;
inline constexpr UNNotificationActionOptions UNNotificationActionOptionDestructive = 2;
inline constexpr UNNotificationActionOptions UNNotificationActionOptionForeground = 4;

using UNNotificationCategoryOptions = std::uint64_t;
inline constexpr UNNotificationCategoryOptions UNNotificationCategoryOptionNone = 0;

// Action identifiers of responses that are not one of a category's actions:
// the user clicked the notification itself, or dismissed it.
inline constexpr const char UNNotificationDefaultActionIdentifier[] = "platform.notification.action.default";
inline constexpr const char UNNotificationDismissActionIdentifier[] = "platform.notification.action.dismiss";

// What the centre answers for the application. authorizationStatus is
// authorized when a notification server answers on the bus, denied when none
// does; alertStyle is alert when the server keeps notifications until the
// user acts ("persistence"), banner when it does not, none when denied.
struct UNNotificationSettings {
    UNAuthorizationStatus authorizationStatus = UNAuthorizationStatusNotDetermined;
    UNAlertStyle alertStyle = UNAlertStyleNone;
};

// A sound played with a notification; on Linux a freedesktop sound name.
class UNNotificationSound {
public:
    static std::shared_ptr<const UNNotificationSound> defaultSound();
    const std::string& name() const { return name_; }

    explicit UNNotificationSound(std::string name) : name_(std::move(name)) {}

private:
    std::string name_;
};

// What a notification shows. An empty categoryIdentifier means no category.
struct UNNotificationContent {
    std::string title;
    std::string body;
    std::shared_ptr<const UNNotificationSound> sound;  // null: silent
    std::string categoryIdentifier;
};

// The content as it is built up by the caller; a request takes a copy.
struct UNMutableNotificationContent : UNNotificationContent {};

// One notification to show at once (there are no triggers). Posting a
// request whose identifier this process posted before replaces the earlier
// notification while it is still shown.
struct UNNotificationRequest {
    std::string identifier;
    UNNotificationContent content;

    // The trigger must be null: the notification is delivered at once.
    static std::shared_ptr<const UNNotificationRequest> requestWithIdentifier(
        std::string identifier, const UNNotificationContent& content, std::nullptr_t trigger);
};

// A button of a notification.
struct UNNotificationAction {
    std::string identifier;
    std::string title;
    UNNotificationActionOptions options = UNNotificationActionOptionNone;

    static std::shared_ptr<const UNNotificationAction> actionWithIdentifier(
        std::string identifier, std::string title, UNNotificationActionOptions options);
};

// A kind of notification with its buttons, registered with the centre and
// named by a request's content.categoryIdentifier.
struct UNNotificationCategory {
    std::string identifier;
    std::vector<std::shared_ptr<const UNNotificationAction>> actions;
    UNNotificationCategoryOptions options = UNNotificationCategoryOptionNone;

    static std::shared_ptr<const UNNotificationCategory> categoryWithIdentifier(
        std::string identifier, std::vector<std::shared_ptr<const UNNotificationAction>> actions,
        UNNotificationCategoryOptions options);
};

// The registered categories. When two share an identifier, the later one counts.
using UNNotificationCategorySet = std::vector<std::shared_ptr<const UNNotificationCategory>>;

// A notification as delivered: its request and when it was delivered.
struct UNNotification {
    std::chrono::system_clock::time_point date;
    std::shared_ptr<const UNNotificationRequest> request;
};

// The user's response: the notification and what the user did
// (UNNotificationDefaultActionIdentifier, UNNotificationDismissActionIdentifier,
// or the identifier of one of the category's actions). The notification's
// request carries its identifier and content.categoryIdentifier only: the
// centre does not keep the content of what it has shown.
struct UNNotificationResponse {
    std::shared_ptr<const UNNotification> notification;
    std::string actionIdentifier;
};

// ---- Delegate ----------------------------------------------------------------

class UNUserNotificationCenter;

using UNPresentationCompletion = std::function<void(UNNotificationPresentationOptions)>;
using UNResponseCompletion = std::function<void()>;

// Told about notifications of this process. Both methods run on the layer's
// thread. Each completion handler takes effect once: further calls are
// ignored; a handler that is dropped without being called, or not called
// within 10 seconds, counts as called with the default.
class UNUserNotificationCenterDelegate {
public:
    virtual ~UNUserNotificationCenterDelegate() = default;

    // Asked before each notification is shown. The options decide what is
    // shown: without Sound no sound is asked for; without Banner, Alert and
    // List the notification is not shown at all (its request still completes
    // without error). The default answers Banner | List | Sound.
    virtual void willPresentNotification(UNUserNotificationCenter& center,
                                         std::shared_ptr<const UNNotification> notification,
                                         UNPresentationCompletion completionHandler);

    // The user clicked a notification or one of its actions, or dismissed it.
    // One interaction gives one response. The default just completes.
    virtual void didReceiveNotificationResponse(UNUserNotificationCenter& center,
                                                std::shared_ptr<const UNNotificationResponse> response,
                                                UNResponseCompletion completionHandler);
};

// ---- The centre --------------------------------------------------------------

class UNUserNotificationCenter {
public:
    // The process's one centre (always the same object). Throws NSException
    // (name "UNUserNotificationCenterUnavailable", a reason that says what
    // failed) when no session bus can be reached; after the bus has gone
    // away, the next call connects again.
    static std::shared_ptr<UNUserNotificationCenter> currentNotificationCenter();

    // Answers once with the settings as they are now (the server is asked
    // each time).
    void getNotificationSettingsWithCompletionHandler(
        std::function<void(UNNotificationSettings settings)> completionHandler);

    // Grants exactly when a notification server answers: true with no error;
    // false with no error when no server exists on the bus; false with an
    // error when the server answered with an error, or the bus failed.
    void requestAuthorizationWithOptions(
        UNAuthorizationOptions options,
        std::function<void(bool granted, std::optional<NSError> error)> completionHandler);

    // Held weakly: the caller keeps the delegate alive. Null removes it.
    void setDelegate(std::weak_ptr<UNUserNotificationCenterDelegate> delegate);
    std::shared_ptr<UNUserNotificationCenterDelegate> delegate() const;

    // Replaces the registered categories with these.
    void setNotificationCategories(UNNotificationCategorySet categories);
    // Answers once with the registered categories, after every earlier
    // setNotificationCategories of this process has taken effect.
    void getNotificationCategoriesWithCompletionHandler(
        std::function<void(UNNotificationCategorySet categories)> completionHandler);

    // Shows the notification. The completion handler (may be empty) gets no
    // error when the server accepted it, or when the delegate chose not to
    // show it; an NSError otherwise.
    void addNotificationRequest(std::shared_ptr<const UNNotificationRequest> request,
                                std::function<void(std::optional<NSError> error)> completionHandler);

    UNUserNotificationCenter(const UNUserNotificationCenter&) = delete;
    UNUserNotificationCenter& operator=(const UNUserNotificationCenter&) = delete;

    struct Impl;  // the centre's state and its BusLoop (see the .cpp)

private:
    explicit UNUserNotificationCenter(Impl* impl) : impl_(impl) {}
    Impl* impl_;  // process-wide, never freed
};

}  // namespace platform
