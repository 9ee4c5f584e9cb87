// showNotification: a title, a body, the default sound and at most one action
// button. Each distinct button gets a category, remembered for the life of
// the process; the whole set is registered again whenever one is added.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Exports.h"
#include "Frame.h"
#include "Properties.h"
#include "platform/notifications/UNUserNotificationCenter.h"

namespace pindrel {

namespace {

// "tolvane": the prefix of identifiers the addon makes itself (categories, its
// one action), after the platform's convention: what an application names
// shares one space with the system's and every framework's names, so it
// carries its maker's prefix (as the delegate class's name does).
constexpr const char kCategoryIdentifierPrefix[] = "tolvane.category.";
constexpr const char kBackgroundInfix[] = "background.";
// Marks a foreground title that would otherwise read like one of the infixes,
// so that no two distinct buttons ever share a category.
constexpr const char kForegroundInfix[] = "foreground.";

using CategoryMap = std::map<std::string, std::shared_ptr<const platform::UNNotificationCategory>>;

// Made on the first action title, only grows, never freed. Main thread and
// workers post side by side, so it is read and changed under its lock only.
CategoryMap* gCategories = nullptr;
std::mutex gCategoriesLock;

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

std::string CategoryIdentifierFor(const std::string& actionTitle, bool inBackground, bool& isNew) {
    if (gCategories == nullptr) gCategories = new CategoryMap();

    std::string identifier = kCategoryIdentifierPrefix;
    if (inBackground) {
        identifier += kBackgroundInfix;
    } else if (StartsWith(actionTitle, kBackgroundInfix) || StartsWith(actionTitle, kForegroundInfix)) {
        identifier += kForegroundInfix;
    }
    identifier += actionTitle;

    isNew = gCategories->find(identifier) == gCategories->end();
    if (isNew) {
        auto action = platform::UNNotificationAction::actionWithIdentifier(
            kNotificationActionIdentifier, actionTitle,
            inBackground ? platform::UNNotificationActionOptionNone
                         : platform::UNNotificationActionOptionForeground);
        auto category = platform::UNNotificationCategory::categoryWithIdentifier(
            identifier, {action}, platform::UNNotificationCategoryOptionNone);
        gCategories->emplace(identifier, std::move(category));
    }
    return identifier;
}

// Posts one request. Runs once: on the JavaScript thread, or on the centre's
// thread once the categories query has answered.
struct PostingStep {
    std::string identifier;
    platform::UNMutableNotificationContent content;
    std::shared_ptr<platform::UNUserNotificationCenter> centre;
    PendingCall call;

    // Runs once: what it carries moves into the request.
    void operator()() {
        try {
            auto request = platform::UNNotificationRequest::requestWithIdentifier(std::move(identifier),
                                                                                  content, nullptr);
            const PendingCall open = call;
            centre->addNotificationRequest(
                std::move(request), [open](std::optional<platform::NSError> error) {
                    Deliver(open, error ? NSErrorResult(*error) : BooleanResult(true));
                });
        } catch (const platform::NSException& exception) {
            Deliver(call, ErrorResult(exception.reason()));
        }
    }
};

}  // namespace

napi_value ShowNotification(napi_env env, napi_callback_info info) {
    size_t argc = 1;
    napi_value argv[1] = {nullptr};
    napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
    napi_valuetype type = napi_undefined;
    if (argc >= 1) napi_typeof(env, argv[0], &type);

    napi_value promise = nullptr;
    const std::optional<PendingCall> pending = BeginCall(env, &promise);
    if (!pending) return promise;
    const PendingCall& call = *pending;

    std::optional<std::string> id;
    if (argc >= 1 && type == napi_object) id = StringProperty(env, argv[0], "id");
    if (!id || id->empty()) {
        Deliver(call, ErrorResult(std::string("showNotification needs an id")));
        return promise;
    }

    std::string title = StringProperty(env, argv[0], "title").value_or(std::string());
    std::string body = StringProperty(env, argv[0], "body").value_or(std::string());
    const std::optional<std::string> actionTitle = StringProperty(env, argv[0], "actionTitle");
    const bool inBackground = BoolProperty(env, argv[0], "actionInBackground");

    try {
        auto centre = platform::UNUserNotificationCenter::currentNotificationCenter();
        auto step = std::make_shared<PostingStep>();
        step->identifier = std::move(*id);
        step->content.title = std::move(title);
        step->content.body = std::move(body);
        step->content.sound = platform::UNNotificationSound::defaultSound();
        step->centre = centre;
        step->call = call;

        EnsureDelegate();

        if (!actionTitle || actionTitle->empty()) {
            (*step)();
            return promise;
        }

        {
            std::lock_guard<std::mutex> lock(gCategoriesLock);
            bool isNew = false;
            step->content.categoryIdentifier = CategoryIdentifierFor(*actionTitle, inBackground, isNew);
            if (isNew) {
                platform::UNNotificationCategorySet all;
                all.reserve(gCategories->size());
                for (const auto& entry : *gCategories) all.push_back(entry.second);
                // Under the lock, so that a later, larger set never reaches
                // the centre before this one.
                centre->setNotificationCategories(std::move(all));
            }
        }
        // Posted only once the centre has answered, so the request never
        // names a category the centre does not know yet.
        centre->getNotificationCategoriesWithCompletionHandler(
            [step](platform::UNNotificationCategorySet) { (*step)(); });
    } catch (const platform::NSException& exception) {
        Deliver(call, ErrorResult(exception.reason()));
    }
    return promise;
}

}  // namespace pindrel
