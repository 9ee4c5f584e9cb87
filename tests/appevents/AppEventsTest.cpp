// The parts of the Apple Event and running-application stand-ins that do not
// need a host loop: attributes, and who a process is.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/appevents/EventHandlers.h"
#include "platform/appevents/NSRunningApplication.h"
#include "platform/appevents/SenderCapture.h"

using namespace platform;

TEST(AEGetAttributePtr, ReadsTypedAttributesAndReportsMissingOnes) {
    AppleEvent event(kCoreEventClass, kAEQuitApplication);
    const OSType reason = kAELogOut;
    const std::int32_t pid = 4321;
    event.setAttribute(kAEQuitReason, typeType, &reason, sizeof reason);
    event.setAttribute(keySenderPIDAttr, typeSInt32, &pid, sizeof pid);

    OSType code = 0;
    DescType type = 0;
    Size size = 0;
    EXPECT_EQ(AEGetAttributePtr(&event, kAEQuitReason, typeType, &type, &code, sizeof code, &size), noErr);
    EXPECT_EQ(code, fourCC("logo"));
    EXPECT_EQ(type, typeType);
    EXPECT_EQ(size, 4);

    std::int32_t got = 0;
    EXPECT_EQ(AEGetAttributePtr(&event, keySenderPIDAttr, typeWildCard, &type, &got, sizeof got, nullptr),
              noErr);
    EXPECT_EQ(got, 4321);
    EXPECT_EQ(type, typeSInt32);

    // Another type than stored is not converted; a missing one is reported.
    EXPECT_EQ(AEGetAttributePtr(&event, keySenderPIDAttr, typeType, nullptr, &got, sizeof got, nullptr),
              errAECoercionFail);
    AppleEvent bare(kCoreEventClass, kAEQuitApplication);
    code = 0;
    EXPECT_EQ(AEGetAttributePtr(&bare, kAEQuitReason, typeType, nullptr, &code, sizeof code, nullptr),
              errAEDescNotFound);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(AEGetAttributePtr(nullptr, kAEQuitReason, typeType, nullptr, &code, sizeof code, nullptr),
              paramErr);

    // A short buffer gets what fits; the full size is still told.
    std::uint16_t half = 0;
    EXPECT_EQ(AEGetAttributePtr(&event, keySenderPIDAttr, typeSInt32, nullptr, &half, sizeof half, &size),
              noErr);
    EXPECT_EQ(size, 4);
}

TEST(FourCC, IsBigEndianOfTheCharacters) {
    EXPECT_EQ(kCoreEventClass, 0x61657674u);
    EXPECT_EQ(kAEQuitApplication, 0x71756974u);
    EXPECT_EQ(kAEQuitReason, 0x7768793Fu);
    EXPECT_EQ(keySenderPIDAttr, 0x73706964u);
    EXPECT_EQ(typeSInt32, 0x6C6F6E67u);
    EXPECT_EQ(kAEShowShutdownDialog, 0x7273646Eu);
}

TEST(ApplicationId, FromCgroup) {
    const std::string user = "0::/user.slice/user-1000.slice/user@1000.service/app.slice/";
    struct Case {
        std::string text;
        std::optional<std::string> id;
    };
    const Case cases[] = {
        {user + "app-gnome-org.gnome.Terminal-4183.scope\n", "org.gnome.Terminal"},
        {user + "app-flatpak-org.mozilla.firefox-29013.scope\n", "org.mozilla.firefox"},
        {user + "app-org.kde.konsole-f4e2c1.scope\n", "org.kde.konsole"},
        {user + "app-gnome-com.example.my\\x2dtool-12.scope\n", "com.example.my-tool"},
        {user + "app-systemd-org.example.Daemon@3.service\n", "org.example.Daemon"},
        {user + "app-systemd-org.example.Daemon.service\n", "org.example.Daemon"},
        {user + "app-gnome-org.example.Sub@7.service/helper\n", "org.example.Sub"},
        // Not a desktop application unit: the executable decides.
        {"0::/user.slice/user-1000.slice/session-3.scope\n", std::nullopt},
        {"0::/system.slice/ssh.service\n", std::nullopt},
        {"0::/\n", std::nullopt},
        {user + "app-gnome-un-escaped-dashes-5.scope\n", std::nullopt},
        {user + "app-gnome--5.scope\n", std::nullopt},
        {user + "app-gnome-bad\\x2-5.scope\n", std::nullopt},
        {"", std::nullopt},
        // A legacy hierarchy: systemd's own line counts, not the controllers'.
        {"12:cpu,cpuacct:/app-gnome-wrong-1.scope\n"
         "1:name=systemd:/user.slice/user-1000.slice/user@1000.service/app.slice/"
         "app-gnome-org.example.Legacy-77.scope\n",
         "org.example.Legacy"},
    };
    for (const Case& c : cases) EXPECT_EQ(appid::fromCgroup(c.text), c.id) << c.text;
}

TEST(ApplicationId, FromExecutableLink) {
    EXPECT_EQ(appid::fromExecutableLink("/usr/bin/updater"), "updater");
    EXPECT_EQ(appid::fromExecutableLink("/opt/app/com.example.Tool (deleted)"), "com.example.Tool");
    EXPECT_EQ(appid::fromExecutableLink("/opt/a b/c d"), "c d");
    EXPECT_EQ(appid::fromExecutableLink("/"), std::nullopt);
    EXPECT_EQ(appid::fromExecutableLink(""), std::nullopt);
}

TEST(NSRunningApplication, LooksUpLiveProcessesOnly) {
    // This process: the executable's file name (unless it runs in a desktop
    // application scope, as when started from a desktop terminal).
    auto self = NSRunningApplication::runningApplicationWithProcessIdentifier(getpid());
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(self->processIdentifier(), getpid());
    std::ifstream cgroupFile("/proc/self/cgroup");
    const std::string cgroup((std::istreambuf_iterator<char>(cgroupFile)), std::istreambuf_iterator<char>());
    EXPECT_EQ(self->bundleIdentifier(), appid::fromCgroup(cgroup).value_or("appevents_test"));

    EXPECT_EQ(NSRunningApplication::runningApplicationWithProcessIdentifier(0), nullptr);
    EXPECT_EQ(NSRunningApplication::runningApplicationWithProcessIdentifier(-1), nullptr);

    // A process that has exited but is not yet reaped is gone.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(0);
    siginfo_t info;
    ASSERT_EQ(waitid(P_PID, id_t(child), &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(NSRunningApplication::runningApplicationWithProcessIdentifier(child), nullptr);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(NSRunningApplication::runningApplicationWithProcessIdentifier(child), nullptr);
}

TEST(CaptureSender, ReadsALiveProcessAZombieAndNothingOfAReapedOne) {
    detail::SenderCapture capture;
    detail::captureSender(getpid(), capture);
    EXPECT_TRUE(capture.alive);
    EXPECT_EQ(std::string(capture.exe, capture.exeLength), "appevents_test");
    std::ifstream cgroupFile("/proc/self/cgroup");
    const std::string cgroup((std::istreambuf_iterator<char>(cgroupFile)), std::istreambuf_iterator<char>());
    const std::string line(capture.cgroup, capture.cgroupLength);
    EXPECT_NE(cgroup.find(line + "\n"), std::string::npos) << line;
    EXPECT_TRUE(line.starts_with("0::") || line.find(":name=systemd:") != std::string::npos) << line;

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(0);
    siginfo_t info;
    ASSERT_EQ(waitid(P_PID, id_t(child), &info, WEXITED | WNOWAIT), 0);
    // A zombie: no executable any more, but its cgroup is still there.
    detail::captureSender(child, capture);
    EXPECT_FALSE(capture.alive);
    EXPECT_EQ(capture.exeLength, 0);
    EXPECT_EQ(std::string(capture.cgroup, capture.cgroupLength), line);
    waitpid(child, nullptr, 0);
    detail::captureSender(child, capture);
    EXPECT_FALSE(capture.alive);
    EXPECT_EQ(capture.cgroupLength, 0);
    detail::captureSender(0, capture);
    EXPECT_FALSE(capture.alive);
}

TEST(DeliveredSender, AnswersLookupsOfItsProcessFromTheSnapshot) {
    const std::string scope =
        "0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-org.example.App-7.scope";
    struct Case {
        bool alive;
        std::string exe, cgroup;
        bool found;
        std::optional<std::string> id;
    };
    const Case cases[] = {
        {true, "updater", "0::/user.slice/user-1000.slice/session-2.scope", true, "updater"},
        {true, "tool (deleted)", "", true, "tool"},
        {true, "updater", scope, true, "org.example.App"},
        {true, "", "", true, std::nullopt},  // another user's process
        // Exited, not yet reaped: known by its desktop application id only.
        {false, "", scope, true, "org.example.App"},
        {false, "", "0::/user.slice/user-1000.slice/session-2.scope", false, std::nullopt},
        {false, "", "", false, std::nullopt},
    };
    // An id that no process has: the lookup cannot be answered from /proc.
    const pid_t pid = 0x3ffffff0;
    ASSERT_EQ(NSRunningApplication::runningApplicationWithProcessIdentifier(pid), nullptr);
    for (const Case& c : cases) {
        detail::SenderSnapshot snapshot{pid, c.alive, c.exe, c.cgroup};
        detail::DeliveredSender delivered(snapshot);
        auto app = NSRunningApplication::runningApplicationWithProcessIdentifier(pid);
        ASSERT_EQ(app != nullptr, c.found) << c.exe << " " << c.cgroup;
        if (app) {
            EXPECT_EQ(app->bundleIdentifier(), c.id) << c.exe << " " << c.cgroup;
        }
        // Other processes are still looked up in /proc.
        EXPECT_NE(NSRunningApplication::runningApplicationWithProcessIdentifier(getpid()), nullptr);
    }
    EXPECT_EQ(NSRunningApplication::runningApplicationWithProcessIdentifier(pid), nullptr);
}

TEST(IsServiceManager, ProcessOneOrAUsersManager) {
    struct Case {
        pid_t pid;
        std::string cgroup;
        bool manager;
    };
    const Case cases[] = {
        {1, "", true},
        {1, "0::/init.scope", true},
        {812, "0::/user.slice/user-1000.slice/user@1000.service/init.scope", true},
        {812, "1:name=systemd:/user.slice/user-1000.slice/user@1000.service/init.scope", true},
        {812, "0::/init.scope", false},  // only process 1 of the system's manager counts
        {812, "0::/user.slice/user-1000.slice/user@1000.service/app.slice/x.service", false},
        {812, "0::/user.slice/user-1000.slice/user@.service/init.scope", false},
        {812, "0::/user.slice/user-1000.slice/user@10a0.service/init.scope", false},
        {812, "0::/user.slice/user-1000.slice/session-2.scope", false},
        {812, "", false},
    };
    for (const Case& c : cases) {
        detail::SenderSnapshot sender{c.pid, true, "systemd", c.cgroup};
        EXPECT_EQ(detail::isServiceManager(sender), c.manager) << c.pid << " " << c.cgroup;
    }
}
