// The pure rules of the application's identity and settings: which source
// names the application, GNOME's key for it, and Plasma's file.
#include <gtest/gtest.h>

#include "platform/notifications/DesktopApplication.h"

using namespace platform;
using namespace platform::notifications;

// Table-driven checks of four pure functions: every case hands in its text or values directly, so
// no bus, settings file or running desktop is involved. The first test ranks the sources of an
// application id, the second folds an id into GNOME's form, the third reads the banner setting out
// of the text of Plasma's file, and the last lays such a policy over the settings already known.
// Table rows do not depend on one another, and a failing row prints its label or its input.
TEST(DesktopApplication, IdSources) {
    // Ends in a slash so that a row can append its own unit. The first row adds
    // "app-gnome-org.example.A-9.scope", from which the leading "app-gnome-" and the trailing "-9"
    // must go to leave "org.example.A".
    const std::string unit = "0::/user.slice/user-1000.slice/user@1000.service/app.slice/";
    struct Case {
        const char* what;
        IdentitySources sources;
        std::optional<std::string> id;
    };
    auto sources = [](std::string cgroup, std::optional<std::string> file, std::optional<std::string> pid,
                      std::optional<std::string> chrome) {
        IdentitySources s;
        s.cgroup = std::move(cgroup);
        s.launchedFile = std::move(file);
        s.launchedPid = std::move(pid);
        s.chromeDesktop = std::move(chrome);
        // The launcher's file counts only when its pid text is this number: "4242" matches, "4243"
        // belongs to another process, and "4242x" must be refused as a whole, not read up to its
        // last digit.
        s.pid = 4242;
        // One folder is written without a trailing slash and one with it, and both must match.
        // Below them "applications/kde/x.desktop" keeps its subfolder as "kde-x", while
        // "/opt/app/y.desktop" lies in neither and gives just its base name.
        s.dataDirs = {"/home/u/.local/share", "/usr/share/"};
        return s;
    };
    const Case cases[] = {
        {"unit first",
         sources(unit + "app-gnome-org.example.A-9.scope\n", "/usr/share/applications/b.desktop", "4242",
                 "c.desktop"),
         "org.example.A"},
        {"launcher for this pid", sources("0::/\n", "/usr/share/applications/b.desktop", "4242", "c.desktop"),
         "b"},
        {"launcher's subfolder",
         sources("0::/\n", "/home/u/.local/share/applications/kde/x.desktop", "4242", {}), "kde-x"},
        {"launcher outside the data folders", sources("0::/\n", "/opt/app/y.desktop", "4242", {}), "y"},
        {"launcher for another pid",
         sources("0::/\n", "/usr/share/applications/b.desktop", "4243", "c.desktop"), "c"},
        {"launcher pid not a number", sources("0::/\n", "/usr/share/applications/b.desktop", "4242x", {}),
         std::nullopt},
        {"launcher file not an entry", sources("0::/\n", "/usr/share/applications/b.txt", "4242", {}),
         std::nullopt},
        {"chrome without the suffix", sources("", {}, {}, "org.example.Notes"), "org.example.Notes"},
        {"chrome with a path", sources("", {}, {}, "a/b.desktop"), std::nullopt},
        {"chrome not UTF-8", sources("", {}, {}, "bad\xff.desktop"), std::nullopt},
        {"chrome only the suffix", sources("", {}, {}, ".desktop"), std::nullopt},
        {"nothing", sources("0::/\n", {}, {}, {}), std::nullopt},
    };
    // An empty optional is an expected result too: a source that is refused must give no id at
    // all, not an empty or a cut-down one.
    for (const Case& c : cases) EXPECT_EQ(applicationIdFrom(c.sources), c.id) << c.what;
}

TEST(DesktopApplication, GnomeCanonicalId) {
    const std::pair<const char*, const char*> cases[] = {
        {"org.gnome.Nautilus", "org-gnome-nautilus"},
        {"org.example.My_App", "org-example-my-app"},
        {"a--b..c", "a-b-c"},
        {"kde-x", "kde-x"},
        {"Caf\xc3\xa9.App", "caf-app"},  // each byte of a non-ASCII letter, folded into one '-'
    };
    // Letters become lower case and a run of other characters becomes a single '-', so "a--b..c"
    // gives "a-b-c".
    for (const auto& [id, canonical] : cases) EXPECT_EQ(gnomeCanonicalId(id), canonical) << id;
}

TEST(DesktopApplication, PlasmaFile) {
    struct Case {
        const char* text;
        bool banners;
    };
    const Case cases[] = {
        {"[Applications][org.example.Notes]\nShowPopups=false\n", false},
        {"[Applications][org.example.Notes]\r\n  ShowPopups = false  \r\n", false},
        {"[Applications][org.example.Notes]\nShowPopups[$i]=false\n", false},
        {"[Applications][org.example.Notes]\nShowPopups=off\n", false},
        {"[Applications][org.example.Notes]\nShowPopups=maybe\n", true},
        {"[Applications][org.example.Notes]\nShowPopups=false\n[Applications][org.example.Notes]\nShowPopups="
         "true\n",
         true},
        {"[Applications][org.example.Other]\nShowPopups=false\n", true},
        {"[Services][org.example.Notes]\nShowPopups=false\n", true},
        {"ShowPopups=false\n[Applications][org.example.Notes]\n", true},
        {"# [Applications][org.example.Notes]\nShowPopups=false\n", true},
        {"", true},
    };
    // Banners are on unless the application's own section turns them off. An unknown value such as
    // "maybe" keeps that default, a repeated section lets the later value win, and a key ahead of
    // the first section header belongs to no application.
    for (const Case& c : cases)
        EXPECT_EQ(plasmaPolicy(c.text, "org.example.Notes").banners, c.banners) << c.text;
}

TEST(DesktopApplication, SettingsRefined) {
    const UNNotificationSettings alert{UNAuthorizationStatusAuthorized, UNAlertStyleAlert};
    auto policy = [](bool enabled, bool banners) {
        ApplicationPolicy p;
        p.enabled = enabled;
        p.banners = banners;
        return p;
    };
    auto check = [](UNNotificationSettings s, UNAuthorizationStatus status, UNAlertStyle style) {
        EXPECT_EQ(s.authorizationStatus, status);
        EXPECT_EQ(s.alertStyle, style);
    };
    // The policy can only take away. Without banners the status stays authorized and just the
    // style drops to none; a disabled application is denied and loses its style even though its
    // banners flag is true.
    check(refined(alert, policy(true, true)), UNAuthorizationStatusAuthorized, UNAlertStyleAlert);
    check(refined(alert, policy(true, false)), UNAuthorizationStatusAuthorized, UNAlertStyleNone);
    check(refined(alert, policy(false, true)), UNAuthorizationStatusDenied, UNAlertStyleNone);
    // No server: the settings cannot make it better.
    check(refined({UNAuthorizationStatusDenied, UNAlertStyleNone}, policy(true, true)),
          UNAuthorizationStatusDenied, UNAlertStyleNone);
}
