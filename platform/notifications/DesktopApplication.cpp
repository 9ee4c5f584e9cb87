// The application's identity on the desktop and its notification settings
// there (DesktopApplication.h). The entry and GNOME's settings are read
// through GIO, so that entries are found and settings backends chosen
// exactly as the desktop itself does.
#include "platform/notifications/DesktopApplication.h"

#include <errno.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <utility>

#include "platform/foundation/AppUnits.h"
#include "platform/foundation/PosixIO.h"
#include "platform/foundation/Utf8.h"

namespace platform::notifications {

namespace {

constexpr std::string_view kDesktopSuffix = ".desktop";
constexpr const char* kGnomeSchema = "org.gnome.desktop.notifications.application";
constexpr const char* kGnomePathPrefix = "/org/gnome/desktop/notifications/application/";
constexpr const char* kGnomeNotificationsSchema = "org.gnome.desktop.notifications";
constexpr const char* kGnomeSoundSchema = "org.gnome.desktop.sound";

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

// An id goes into a D-Bus string, a settings path and a file lookup: only a
// plain file name of valid UTF-8 is one.
std::optional<std::string> usableId(std::string id) {
    if (id.ends_with(kDesktopSuffix)) id.resize(id.size() - kDesktopSuffix.size());
    if (id.empty() || id.size() > 255 || !utf8::isValid(id)) return std::nullopt;
    for (unsigned char c : id)
        if (c == '/' || c < 0x20 || c == 0x7f) return std::nullopt;
    return id;
}

// The entry's id from its path: relative to the applications/ folder of a
// data folder, with subfolders joined by '-'; else the file's own name.
std::optional<std::string> idOfEntryFile(const std::string& file, const std::vector<std::string>& dataDirs) {
    if (!file.ends_with(kDesktopSuffix)) return std::nullopt;
    for (const std::string& dir : dataDirs) {
        const std::string prefix = dir + (dir.ends_with('/') ? "" : "/") + "applications/";
        if (file.size() > prefix.size() && file.compare(0, prefix.size(), prefix) == 0) {
            std::string id = file.substr(prefix.size());
            for (char& c : id)
                if (c == '/') c = '-';
            return usableId(std::move(id));
        }
    }
    const std::size_t slash = file.rfind('/');
    return usableId(slash == std::string::npos ? file : file.substr(slash + 1));
}

std::vector<std::string> dataDirsFromEnvironment() {
    std::vector<std::string> dirs;
    // Only absolute paths count; relative ones are ignored, as desktops do.
    auto add = [&](std::string_view dir) {
        if (!dir.empty() && dir.front() == '/') dirs.emplace_back(dir);
    };
    if (auto home = environment("XDG_DATA_HOME"))
        add(*home);
    else if (auto userHome = environment("HOME"))
        add(*userHome + "/.local/share");
    const std::string system = environment("XDG_DATA_DIRS").value_or("/usr/local/share:/usr/share");
    std::string_view rest = system;
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        add(rest.substr(0, colon));
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    return dirs;
}

bool keyHasType(GSettingsSchema* schema, const char* key, const GVariantType* type) {
    if (!g_settings_schema_has_key(schema, key)) return false;
    GSettingsSchemaKey* found = g_settings_schema_get_key(schema, key);
    const bool matches = g_variant_type_equal(g_settings_schema_key_get_value_type(found), type);
    g_settings_schema_key_unref(found);
    return matches;
}

bool keyIsBoolean(GSettingsSchema* schema, const char* key) {
    return keyHasType(schema, key, G_VARIANT_TYPE_BOOLEAN);
}

// An installed schema (unref it), or null: a session without GNOME's schemas.
GSettingsSchema* lookupSchema(const char* id) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    return source ? g_settings_schema_source_lookup(source, id, TRUE) : nullptr;
}

// GNOME Shell's settings of the application (whose id never changes), made
// once per process with what the schema says of its keys; the values are
// read afresh at each use (the dconf backend sees changes without a main
// loop of ours). A session without the schema has none of these settings.
struct GnomeSettings {
    GSettings* settings = nullptr;
    bool enable = false, showBanners = false, soundAlerts = false;  // whether each key is a boolean
};

const GnomeSettings* gnomeSettings(const std::string& id) {
    static const GnomeSettings* made = [&]() -> const GnomeSettings* {
        GSettingsSchema* schema = lookupSchema(kGnomeSchema);
        if (!schema) return nullptr;
        auto* kept = new GnomeSettings;
        const std::string path = kGnomePathPrefix + gnomeCanonicalId(id) + "/";
        kept->settings = g_settings_new_full(schema, nullptr, path.c_str());
        kept->enable = keyIsBoolean(schema, "enable");
        kept->showBanners = keyIsBoolean(schema, "show-banners");
        kept->soundAlerts = keyIsBoolean(schema, "enable-sound-alerts");
        g_settings_schema_unref(schema);
        return kept;
    }();
    return made;
}

// GNOME's desktop-wide settings of a notification's sound, one object per
// schema, made once with what each schema says of its keys, as for the
// application's settings above; a schema that is not installed leaves its
// object null.
struct DesktopSoundSettings {
    GSettings* notifications = nullptr;
    GSettings* sound = nullptr;
    bool showBanners = false, eventSounds = false, themeName = false;  // whether each key has its type
};

const DesktopSoundSettings& desktopSoundSettings() {
    static const DesktopSoundSettings* made = [] {
        auto* kept = new DesktopSoundSettings;
        if (GSettingsSchema* schema = lookupSchema(kGnomeNotificationsSchema)) {
            kept->notifications = g_settings_new_full(schema, nullptr, nullptr);
            kept->showBanners = keyIsBoolean(schema, "show-banners");
            g_settings_schema_unref(schema);
        }
        if (GSettingsSchema* schema = lookupSchema(kGnomeSoundSchema)) {
            kept->sound = g_settings_new_full(schema, nullptr, nullptr);
            kept->eventSounds = keyIsBoolean(schema, "event-sounds");
            kept->themeName = keyHasType(schema, "theme-name", G_VARIANT_TYPE_STRING);
            g_settings_schema_unref(schema);
        }
        return kept;
    }();
    return *made;
}

ApplicationPolicy gnomePolicy(const std::string& id) {
    const GnomeSettings* kept = gnomeSettings(id);
    if (!kept) return {};
    auto read = [&](bool boolean, const char* key) {
        return boolean ? g_settings_get_boolean(kept->settings, key) != FALSE : true;
    };
    ApplicationPolicy policy;
    policy.enabled = read(kept->enable, "enable");
    policy.banners = read(kept->showBanners, "show-banners");
    policy.sounds = read(kept->soundAlerts, "enable-sound-alerts");
    return policy;
}

std::string plasmaConfigPath() {
    if (auto config = environment("XDG_CONFIG_HOME"); config && config->front() == '/')
        return *config + "/plasmanotifyrc";
    if (auto home = environment("HOME")) return *home + "/.config/plasmanotifyrc";
    return {};
}

std::string_view trimmed(std::string_view text) {
    const std::size_t begin = text.find_first_not_of(" \t\r");
    if (begin == std::string_view::npos) return {};
    const std::size_t end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

// KConfig's reading of a boolean; anything else leaves the default.
std::optional<bool> configBoolean(std::string_view value) {
    for (std::string_view yes : {"true", "on", "yes", "1"})
        if (value == yes) return true;
    for (std::string_view no : {"false", "off", "no", "0"})
        if (value == no) return false;
    return std::nullopt;
}

// Plasma's file, read again only when it changed (another file, size or
// modification time): a change the user makes while the host runs counts
// from the next question, and an unchanged file costs one stat.
ApplicationPolicy plasmaFilePolicy(const std::string& id) {
    struct Read {
        std::string path;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = -1;
        timespec modified{};
        ApplicationPolicy policy;
    };
    static Read* last = new Read;
    const std::string path = plasmaConfigPath();
    if (path.empty()) return {};
    struct stat now {};
    if (::stat(path.c_str(), &now) != 0) return {};
    if (last->path == path && last->device == now.st_dev && last->inode == now.st_ino &&
        last->size == now.st_size && last->modified.tv_sec == now.st_mtim.tv_sec &&
        last->modified.tv_nsec == now.st_mtim.tv_nsec)
        return last->policy;
    *last = Read{path,        now.st_dev,  now.st_ino,
                 now.st_size, now.st_mtim, plasmaPolicy(posix::readSmallFile(path).value_or(""), id)};
    return last->policy;
}

}  // namespace

IdentitySources currentIdentitySources() {
    IdentitySources sources;
    sources.cgroup = posix::readSmallFile("/proc/self/cgroup").value_or("");
    sources.launchedFile = environment("GIO_LAUNCHED_DESKTOP_FILE");
    sources.launchedPid = environment("GIO_LAUNCHED_DESKTOP_FILE_PID");
    sources.chromeDesktop = environment("CHROME_DESKTOP");
    sources.pid = ::getpid();
    sources.dataDirs = dataDirsFromEnvironment();
    return sources;
}

std::optional<std::string> applicationIdFrom(const IdentitySources& sources) {
    if (auto fromUnit = appid::fromCgroup(sources.cgroup))
        if (auto id = usableId(std::move(*fromUnit))) return id;
    if (sources.launchedFile && sources.launchedPid) {
        // Inherited by a child of the launched process, it names the parent.
        long long pid = 0;
        const std::string& text = *sources.launchedPid;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
        if (error == std::errc() && end == text.data() + text.size() && pid == sources.pid)
            if (auto id = idOfEntryFile(*sources.launchedFile, sources.dataDirs)) return id;
    }
    if (sources.chromeDesktop)
        if (auto id = usableId(*sources.chromeDesktop)) return id;
    return std::nullopt;
}

const DesktopApplication& thisApplication() {
    static const DesktopApplication* application = [] {
        auto* app = new DesktopApplication;
        app->name = program_invocation_short_name;
        if (auto id = applicationIdFrom(currentIdentitySources())) app->id = std::move(*id);
        if (app->id.empty()) return app;
        const std::string file = app->id + std::string(kDesktopSuffix);
        if (GDesktopAppInfo* info = g_desktop_app_info_new(file.c_str())) {
            app->hasEntry = true;
            if (const char* name = g_app_info_get_name(G_APP_INFO(info)); name && *name) app->name = name;
            if (char* icon = g_desktop_app_info_get_string(info, "Icon")) {
                app->icon = icon;
                g_free(icon);
            }
            g_object_unref(info);
        }
        // The D-Bus message refuses text that is not UTF-8.
        app->name = utf8::toValidUtf8(app->name);
        app->icon = utf8::toValidUtf8(app->icon);
        return app;
    }();
    return *application;
}

Desktop desktopNamed(std::string_view serverName) {
    if (serverName == "gnome-shell") return Desktop::gnomeShell;
    if (serverName == "Plasma") return Desktop::plasma;
    return Desktop::other;
}

ApplicationPolicy policyFor(Desktop desktop, const std::string& id) {
    if (id.empty()) return {};
    switch (desktop) {
    case Desktop::gnomeShell: return gnomePolicy(id);
    case Desktop::plasma: return plasmaFilePolicy(id);
    case Desktop::other: break;
    }
    return {};
}

DesktopSounds gnomeDesktopSounds() {
    const DesktopSoundSettings& kept = desktopSoundSettings();
    DesktopSounds sounds;
    if (kept.showBanners)
        sounds.banners = g_settings_get_boolean(kept.notifications, "show-banners") != FALSE;
    if (kept.eventSounds) sounds.eventSounds = g_settings_get_boolean(kept.sound, "event-sounds") != FALSE;
    if (kept.themeName) {
        gchar* name = g_settings_get_string(kept.sound, "theme-name");
        sounds.theme = name ? utf8::toValidUtf8(name) : "";
        g_free(name);
    }
    return sounds;
}

std::string gnomeCanonicalId(std::string_view id) {
    std::string out;
    for (char c : id) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        const bool kept = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        if (!kept) c = '-';
        if (c == '-' && !out.empty() && out.back() == '-') continue;
        out.push_back(c);
    }
    return out;
}

ApplicationPolicy plasmaPolicy(std::string_view configText, std::string_view id) {
    ApplicationPolicy policy;
    bool inGroup = false;
    while (!configText.empty()) {
        const std::size_t end = configText.find('\n');
        const std::string_view line = trimmed(configText.substr(0, end));
        configText = end == std::string_view::npos ? std::string_view() : configText.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            // A nested group is written as its path: [Applications][<id>].
            std::vector<std::string_view> path;
            std::string_view rest = line;
            while (rest.size() >= 2 && rest.front() == '[') {
                const std::size_t close = rest.find(']');
                if (close == std::string_view::npos) break;
                path.push_back(rest.substr(1, close - 1));
                rest = rest.substr(close + 1);
            }
            inGroup = rest.empty() && path.size() == 2 && path[0] == "Applications" && path[1] == id;
            continue;
        }
        if (!inGroup) continue;
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        std::string_view key = trimmed(line.substr(0, equals));
        // "Key[$i]" marks an entry the administrator locked; it still holds.
        if (key.ends_with("[$i]")) key.remove_suffix(4);
        if (key == "ShowPopups")
            if (auto value = configBoolean(trimmed(line.substr(equals + 1)))) policy.banners = *value;
    }
    return policy;
}

UNNotificationSettings refined(UNNotificationSettings settings, const ApplicationPolicy& policy) {
    if (settings.authorizationStatus != UNAuthorizationStatusAuthorized) return settings;
    if (!policy.enabled) return {UNAuthorizationStatusDenied, UNAlertStyleNone};
    if (!policy.banners) settings.alertStyle = UNAlertStyleNone;
    return settings;
}

}  // namespace platform::notifications
