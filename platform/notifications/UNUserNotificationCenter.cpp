// The notification centre over the freedesktop notification service: the
// connection, settings and authorization, and the public API. Posting and
// responses live in CentrePosting.cpp and CentreResponses.cpp; the state they
// share in CentreState.h, which also says who owns what.
#include "platform/notifications/UNUserNotificationCenter.h"

#include <errno.h>
#include <systemd/sd-bus.h>

#include <cstring>
#include <future>

#include "platform/notifications/CentreState.h"

namespace platform {

namespace notifications {

NSError posixError(int errnum, const std::string& what) {
    return NSError{kPOSIXErrorDomain, errnum, what + ": " + std::strerror(errnum)};
}

NSError busError(const sd_bus_error* error) {
    NSError result;
    result.domain = error && error->name ? error->name : "org.freedesktop.DBus.Error.Failed";
    result.code = error ? sd_bus_error_get_errno(error) : EIO;
    result.localizedDescription = error && error->message ? error->message : result.domain;
    return result;
}

}  // namespace notifications

using namespace notifications;

namespace {

constexpr const char* kUnavailableName = "UNUserNotificationCenterUnavailable";

bool isNoServer(const sd_bus_error* error) {
    return sd_bus_error_has_name(error, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
           sd_bus_error_has_name(error, SD_BUS_ERROR_NAME_HAS_NO_OWNER);
}

}  // namespace

// The connection broke: what was shown on it is forgotten.
void UNUserNotificationCenter::Impl::dropped() {
    capabilities.reset();
    serverName.reset();
    route.reset();
    shellOwner.reset();
    // What waited for the shell's owner goes on without it: no route is
    // kept from a connection that is gone.
    shellOwnerAnswered = false;
    auto waiting = std::move(waitingForShellOwner);
    waitingForShellOwner.clear();
    for (auto& resume : waiting) resume();
    route.reset();
    shown.forgetAll();
    // What this connection held of the application goes with it; a claim
    // on its way settles as failed.
    if (application == ApplicationState::asking || application == ApplicationState::exported)
        finishClaim(ApplicationState::unclaimed);
    application = ApplicationState::unclaimed;
    applicationObject.reset();
}

void UNUserNotificationCenter::Impl::callGetCapabilities(
    std::function<void(std::optional<std::set<std::string>>, const sd_bus_error*)> done) {
    loop.callMethod(
        {kService, kPath, kInterface, "GetCapabilities"}, nullptr,
        [this, done = std::move(done)](sd_bus_message* reply, const sd_bus_error* error) {
            if (error) {
                done(std::nullopt, error);
                return;
            }
            auto caps = readStringArray(reply);
            if (!caps) {
                sd_bus_error bad =
                    SD_BUS_ERROR_MAKE_CONST(SD_BUS_ERROR_INVALID_SIGNATURE,
                                            "GetCapabilities answered with something other than strings");
                done(std::nullopt, &bad);
                return;
            }
            if (loop.connection()) capabilities = *caps;
            if (thisApplication().id.empty() || !loop.connection()) {
                done(std::move(caps), nullptr);
                return;
            }
            askServerName([done, caps = std::move(caps)]() mutable { done(std::move(caps), nullptr); });
        });
}

// A server that does not tell its name is treated as one with no
// per-application settings.
void UNUserNotificationCenter::Impl::askServerName(std::function<void()> done) {
    askServerInformation(kService,
                         [this, done = std::move(done)](std::optional<ServerInformation> information) {
                             if (information && loop.connection())
                                 serverName = std::move(information->name);
                             else
                                 serverName.reset();
                             done();
                         });
}

void UNUserNotificationCenter::Impl::askServerInformation(
    const std::string& destination, std::function<void(std::optional<ServerInformation>)> done) {
    loop.callMethod(
        {destination.c_str(), kPath, kInterface, "GetServerInformation"}, nullptr,
        [done = std::move(done)](sd_bus_message* reply, const sd_bus_error* error) {
            const char *name = nullptr, *vendor = nullptr, *version = nullptr, *protocol = nullptr;
            if (error || sd_bus_message_read(reply, "ssss", &name, &vendor, &version, &protocol) < 0) {
                done(std::nullopt);
                return;
            }
            done(ServerInformation{name, vendor});
        });
}

ApplicationPolicy UNUserNotificationCenter::Impl::applicationPolicy() {
    const DesktopApplication& application = thisApplication();
    if (application.id.empty() || !serverName) return {};
    return policyFor(desktopNamed(*serverName), application.id);
}

void UNUserNotificationCenter::Impl::settings(std::function<void(UNNotificationSettings)> completion) {
    auto finish = [completion = std::move(completion)](UNNotificationSettings settings) {
        guarded([&] { completion(settings); });
    };
    if (!loop.ensureBus()) {
        finish({UNAuthorizationStatusDenied, UNAlertStyleNone});
        return;
    }
    callGetCapabilities([this, finish](std::optional<std::set<std::string>> caps, const sd_bus_error*) {
        if (!caps) {
            finish({UNAuthorizationStatusDenied, UNAlertStyleNone});
            return;
        }
        finish(refined({UNAuthorizationStatusAuthorized,
                        caps->count("persistence") ? UNAlertStyleAlert : UNAlertStyleBanner},
                       applicationPolicy()));
    });
}

void UNUserNotificationCenter::Impl::authorize(std::function<void(bool, std::optional<NSError>)> completion) {
    auto finish = [completion = std::move(completion)](bool granted, std::optional<NSError> error) {
        guarded([&] { completion(granted, std::move(error)); });
    };
    if (!loop.ensureBus()) {
        const BusFailure& failure = loop.connectFailure();
        finish(false, NSError{kPOSIXErrorDomain, failure.errnum, failure.text});
        return;
    }
    // The desktops that keep per-application settings ask the user nothing:
    // the answer is what the user set there.
    callGetCapabilities([this, finish](std::optional<std::set<std::string>> caps, const sd_bus_error* error) {
        if (caps)
            finish(applicationPolicy().enabled, std::nullopt);
        else if (isNoServer(error))
            finish(false, std::nullopt);
        else
            finish(false, busError(error));
    });
}

namespace {

struct Process {
    std::shared_ptr<UNUserNotificationCenter> centre;
    std::optional<std::string> startFailure;
};

}  // namespace

std::shared_ptr<UNUserNotificationCenter> UNUserNotificationCenter::currentNotificationCenter() {
    // Made once and never destroyed; see the note in platform/bus/BusLoop.h.
    static Process* process = [] {
        auto* p = new Process;
        auto* impl = new Impl;
        if (!impl->loop.start()) {
            p->startFailure = "cannot start the notification centre: " + impl->loop.startFailure();
            return p;
        }
        p->centre = std::shared_ptr<UNUserNotificationCenter>(new UNUserNotificationCenter(impl));
        impl->centre = p->centre.get();
        return p;
    }();
    if (process->startFailure) throw NSException(kUnavailableName, *process->startFailure);

    Impl* impl = process->centre->impl_;
    if (impl->loop.isConnected()) return process->centre;

    // Why connecting failed, or nothing once connected.
    const auto connect = [impl]() -> std::optional<std::string> {
        if (impl->loop.ensureBus()) return std::nullopt;
        return impl->loop.connectFailure().text;
    };
    std::optional<std::string> failure;
    if (impl->loop.onLoopThread()) {
        failure = connect();
    } else {
        std::promise<std::optional<std::string>> result;
        auto answer = result.get_future();
        impl->loop.post([connect, &result] { result.set_value(connect()); });
        failure = answer.get();
    }
    if (failure) throw NSException(kUnavailableName, *failure);
    return process->centre;
}

void UNUserNotificationCenter::getNotificationSettingsWithCompletionHandler(
    std::function<void(UNNotificationSettings)> completionHandler) {
    impl_->loop.post([impl = impl_, completion = std::move(completionHandler)]() mutable {
        impl->settings(std::move(completion));
    });
}

void UNUserNotificationCenter::requestAuthorizationWithOptions(
    UNAuthorizationOptions, std::function<void(bool, std::optional<NSError>)> completionHandler) {
    // Desktops ask the user nothing on an application's behalf: the options
    // change nothing.
    impl_->loop.post([impl = impl_, completion = std::move(completionHandler)]() mutable {
        impl->authorize(std::move(completion));
    });
}

void UNUserNotificationCenter::setDelegate(std::weak_ptr<UNUserNotificationCenterDelegate> delegate) {
    {
        std::lock_guard lock(impl_->delegateMutex);
        impl_->delegate = std::move(delegate);
    }
    // From now on a click can be handed over: the application can be
    // started for one.
    impl_->loop.post([impl = impl_] {
        impl->applicationWanted = true;
        impl->claimApplication();
    });
}

std::shared_ptr<UNUserNotificationCenterDelegate> UNUserNotificationCenter::delegate() const {
    return impl_->currentDelegate();
}

void UNUserNotificationCenter::setNotificationCategories(UNNotificationCategorySet categories) {
    impl_->loop.post([impl = impl_, categories = std::move(categories)] {
        impl->categories.clear();
        for (const auto& category : categories)
            if (category) impl->categories[category->identifier] = category;
    });
}

void UNUserNotificationCenter::getNotificationCategoriesWithCompletionHandler(
    std::function<void(UNNotificationCategorySet)> completionHandler) {
    impl_->loop.post([impl = impl_, completion = std::move(completionHandler)] {
        UNNotificationCategorySet all;
        for (const auto& [identifier, category] : impl->categories) all.push_back(category);
        guarded([&] { completion(std::move(all)); });
    });
}

void UNUserNotificationCenter::addNotificationRequest(
    std::shared_ptr<const UNNotificationRequest> request,
    std::function<void(std::optional<NSError>)> completionHandler) {
    const auto deadline = std::chrono::steady_clock::now() + BusLoop::kAnswerBound;
    impl_->loop.post([impl = impl_, request = std::move(request), completion = std::move(completionHandler),
                      deadline]() mutable {
        Impl::Post post;
        post.deadline = deadline;
        post.request = std::move(request);
        post.completion = std::move(completion);
        impl->addRequest(std::move(post));
    });
}

}  // namespace platform
