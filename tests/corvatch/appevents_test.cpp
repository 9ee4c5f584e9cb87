// The parts of the Apple Event and running-application stand-ins that do not
// need a host loop: attributes, and who a process is.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <cstdint>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/appevents/AppleEvents.h"
#include "platform/appevents/NSRunningApplication.h"

using namespace platform;

// Two attributes of different types share one event, so the reads below show that an attribute is
// found by its keyword and comes back with the type it was stored under.
TEST(AEGetAttributePtr, ReadsTypedAttributesAndReportsMissingOnes) {
    AppleEvent event(kCoreEventClass, kAEQuitApplication);
    const OSType reason = kAELogOut;
    const std::int32_t pid = 4321;
    event.setAttribute(kAEQuitReason, typeType, &reason, sizeof reason);
    event.setAttribute(keySenderPIDAttr, typeSInt32, &pid, sizeof pid);

    OSType code = 0;
    DescType type = 0;
    Size size = 0;
    EXPECT_EQ(AEGetAttributePtr(&event, kAEQuitReason, typeType, &type, &code, sizeof code, &size),
              noErr);
    // The stored reason was kAELogOut, so comparing with the spelled-out characters also pins the
    // value of that constant.
    EXPECT_EQ(code, FourCC("logo"));
    EXPECT_EQ(type, typeType);
    EXPECT_EQ(size, 4);

    std::int32_t got = 0;
    // The wildcard accepts whatever type is stored, and the type output then tells which one it
    // was. The size pointer may be null.
    EXPECT_EQ(AEGetAttributePtr(&event, keySenderPIDAttr, typeWildCard, &type, &got, sizeof got,
                                nullptr),
              noErr);
    EXPECT_EQ(got, 4321);
    EXPECT_EQ(type, typeSInt32);

    // Another type than stored is not converted; a missing one is reported.
    EXPECT_EQ(AEGetAttributePtr(&event, keySenderPIDAttr, typeType, nullptr, &got, sizeof got,
                                nullptr),
              errAECoercionFail);
    AppleEvent bare(kCoreEventClass, kAEQuitApplication);
    // Cleared because it still holds the reason read above; the later check for 0 then shows that
    // a failed lookup leaves the caller's buffer alone.
    code = 0;
    EXPECT_EQ(AEGetAttributePtr(&bare, kAEQuitReason, typeType, nullptr, &code, sizeof code,
                                nullptr),
              errAEDescNotFound);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(AEGetAttributePtr(nullptr, kAEQuitReason, typeType, nullptr, &code, sizeof code,
                                nullptr),
              paramErr);

    // A short buffer gets what fits; the full size is still told.
    std::uint16_t half = 0;
    // Truncation still counts as success: two bytes of a four-byte value return noErr, so a caller
    // cannot detect it from the result code.
    EXPECT_EQ(AEGetAttributePtr(&event, keySenderPIDAttr, typeSInt32, nullptr, &half, sizeof half,
                                &size),
              noErr);
    EXPECT_EQ(size, 4);
}

TEST(FourCC, IsBigEndianOfTheCharacters) {
    // The first character lands in the highest byte whatever the host's byte order. By the same
    // rule "logo" is 0x6C6F676F.
    EXPECT_EQ(kCoreEventClass, 0x61657674u);
    EXPECT_EQ(kAEQuitApplication, 0x71756974u);
    EXPECT_EQ(kAEQuitReason, 0x7768793Fu);
    EXPECT_EQ(keySenderPIDAttr, 0x73706964u);
    EXPECT_EQ(typeSInt32, 0x6C6F6E67u);
    EXPECT_EQ(kAEShowShutdownDialog, 0x7273646Eu);
}

// Texts in the form of /proc/<pid>/cgroup go in. The id is what remains of an app- unit name
// without its launcher word, if there is one, and without the ending: -4183.scope, @3.service or
// plain .service.
TEST(ApplicationId, FromCgroup) {
    const std::string user = "0::/user.slice/user-1000.slice/user@1000.service/app.slice/";
    struct Case {
        std::string text;
        std::optional<std::string> id;
    };
    // A bare dash separates the parts of a unit name, so a dash inside an id arrives escaped:
    // my\x2dtool becomes my-tool, while un-escaped-dashes is refused. An empty id and a cut-off
    // escape such as \x2 give nothing either. The unit need not be the last path component, as the
    // helper case shows.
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
    for (const Case& c : cases) EXPECT_EQ(appid::FromCgroup(c.text), c.id) << c.text;
}

TEST(ApplicationId, FromExecutableLink) {
    EXPECT_EQ(appid::FromExecutableLink("/usr/bin/updater"), "updater");
    // Linux appends " (deleted)" to the link target once the running file has been unlinked. That
    // suffix is dropped, but other spaces belong to the name, as in "c d".
    EXPECT_EQ(appid::FromExecutableLink("/opt/app/com.example.Tool (deleted)"), "com.example.Tool");
    EXPECT_EQ(appid::FromExecutableLink("/opt/a b/c d"), "c d");
    EXPECT_EQ(appid::FromExecutableLink("/"), std::nullopt);
    EXPECT_EQ(appid::FromExecutableLink(""), std::nullopt);
}

TEST(NSRunningApplication, LooksUpLiveProcessesOnly) {
    // This process: the executable's file name (unless it runs in a desktop
    // application scope, as when started from a desktop terminal).
    auto self = NSRunningApplication::runningApplicationWithProcessIdentifier(getpid());
    // Fatal on failure, because the next lines dereference the pointer.
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(self->processIdentifier(), getpid());
    std::ifstream cgroupFile("/proc/self/cgroup");
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string cgroup((std::istreambuf_iterator<char>(cgroupFile)),
                             std::istreambuf_iterator<char>());
    // The fallback is this test's own executable name, so renaming the binary means changing it
    // here too.
    EXPECT_EQ(self->bundleIdentifier(), appid::FromCgroup(cgroup).value_or("appevents_test"));

    EXPECT_EQ(NSRunningApplication::runningApplicationWithProcessIdentifier(0), nullptr);
    EXPECT_EQ(NSRunningApplication::runningApplicationWithProcessIdentifier(-1), nullptr);

    // A process that has exited but is not yet reaped is gone.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // _exit skips the exit handlers and stdio flushing that the child inherited from the test
    // runner.
    if (child == 0) _exit(0);
    siginfo_t info;
    // Blocks until the child has exited, but WNOWAIT leaves it a zombie. Its pid therefore stays
    // taken, and the next lookup is sure to meet an unreaped process.
    ASSERT_EQ(waitid(P_PID, id_t(child), &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(NSRunningApplication::runningApplicationWithProcessIdentifier(child), nullptr);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(NSRunningApplication::runningApplicationWithProcessIdentifier(child), nullptr);
}
