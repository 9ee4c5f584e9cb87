#pragma once
// Which application this process is on the desktop, and what the user set
// there for its notifications. Desktops know applications by the id of
// their desktop entry (org.example.Notes for org.example.Notes.desktop):
// the name and icon of a banner, the grouping in the message list and the
// per-application notification settings all hang on it. A process that
// says nothing is shown under its executable's name and cannot be found in
// those settings.
//
// Threads: thisApplication(), policyFor() and gnomeDesktopSounds() are called
// on the centre's loop thread; the pure functions anywhere.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/notifications/UNUserNotificationCenter.h"

namespace platform::notifications {

// What the process's identity is read from.
struct IdentitySources {
    std::string cgroup;                        // the text of /proc/self/cgroup
    std::optional<std::string> launchedFile;   // GIO_LAUNCHED_DESKTOP_FILE
    std::optional<std::string> launchedPid;    // GIO_LAUNCHED_DESKTOP_FILE_PID
    std::optional<std::string> chromeDesktop;  // CHROME_DESKTOP
    pid_t pid = 0;
    std::vector<std::string> dataDirs;  // XDG_DATA_HOME, then XDG_DATA_DIRS (defaults filled in)
};

IdentitySources currentIdentitySources();

// The desktop-entry id, without ".desktop", in this order: the systemd unit
// the desktop started the process in; the entry a GLib launcher started this
// very process from (the variable names the pid, so a child that inherited it
// does not count); the entry a browser-runtime application names for itself.
// None when no source gives a usable id.
std::optional<std::string> applicationIdFrom(const IdentitySources& sources);

struct DesktopApplication {
    std::string id;    // empty: no id found
    std::string name;  // what a notification names as its application
    std::string icon;  // the entry's Icon (a theme name or a path); may be empty
    bool hasEntry = false;
};

// Found on first use and kept for the process's life: the id, then its entry
// looked up as the desktops do (applications/ under the XDG data folders,
// subfolders joined with '-'). Without an entry the name is the
// executable's, and the id is still sent.
const DesktopApplication& thisApplication();

// The desktops whose per-application settings are read, by the name the
// server gives in GetServerInformation.
enum class Desktop { gnomeShell, plasma, other };
Desktop desktopNamed(std::string_view serverName);

// What the user set for the application. Anything not set, unreadable or
// unknown to this desktop counts as on.
struct ApplicationPolicy {
    bool enabled = true;  // notifications at all
    bool banners = true;  // shown on the screen, not only listed
    bool sounds = true;
};

// id is the application's, the same at every call: what does not change
// (GNOME's settings object, an unchanged plasmanotifyrc) is kept per process.
ApplicationPolicy policyFor(Desktop desktop, const std::string& id);

// What GNOME's desktop-wide settings say of a notification's sound, for one
// that the shell would show: whether it shows banners at all (off is "do not
// disturb", and then the shell sounds nothing), whether event sounds are on,
// and the user's sound theme. Read afresh at each call; without the schemas
// everything counts as on and the theme is left to the sound library.
struct DesktopSounds {
    bool banners = true;
    bool eventSounds = true;
    std::string theme;
};
DesktopSounds gnomeDesktopSounds();

// GNOME's key for an application's settings: lower case, every character
// outside a-z, 0-9 and '-' turned into '-', runs of '-' folded into one.
std::string gnomeCanonicalId(std::string_view id);

// The application's group of Plasma's plasmanotifyrc, from the file's text.
ApplicationPolicy plasmaPolicy(std::string_view configText, std::string_view id);

// The centre's settings for a server, refined by the application's policy.
UNNotificationSettings refined(UNNotificationSettings settings, const ApplicationPolicy& policy);

}  // namespace platform::notifications
