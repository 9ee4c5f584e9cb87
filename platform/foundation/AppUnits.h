#pragma once
// Desktop application ids in systemd unit names. Desktops start each
// application in a unit of its own and name the unit after the application's
// desktop entry: app-<launcher>-<id>-<n>.scope or app-<launcher>-<id>@<n>.service
// (GNOME Shell: app-gnome-org.gnome.Terminal-4183.scope; Plasma leaves the
// launcher out: app-org.kde.konsole-<uuid>.scope, app-org.kde.konsole@<uuid>.service).
// The id's own dashes are escaped as \x2d, so a bare dash separates the parts.
// Both the quit path (who sent a signal) and the notification centre (who
// this process is) read ids this way.
#include <optional>
#include <string>
#include <string_view>

namespace platform::appid {

// The cgroup path of the unified hierarchy, or of systemd's own hierarchy on
// a legacy (v1) layout, from the text of /proc/<pid>/cgroup.
inline std::optional<std::string_view> systemdCgroupPath(std::string_view text) {
    std::optional<std::string_view> legacy;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        const std::size_t first = line.find(':');
        if (first == std::string_view::npos) continue;
        const std::size_t second = line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        const std::string_view hierarchy = line.substr(0, first);
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        const std::string_view path = line.substr(second + 1);
        if (hierarchy == "0" && controllers.empty()) return path;
        if (controllers == "name=systemd") legacy = path;
    }
    return legacy;
}

// systemd's unit-name escaping undone: "\xNN" stands for the byte NN. None
// for a backslash systemd would not have written.
inline std::optional<std::string> unescapeUnitName(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\') {
            if (i + 3 < text.size() && text[i + 1] == 'x' && hex(text[i + 2]) >= 0 && hex(text[i + 3]) >= 0) {
                out.push_back(char(hex(text[i + 2]) * 16 + hex(text[i + 3])));
                i += 3;
                continue;
            }
            return std::nullopt;
        }
        out.push_back(text[i]);
    }
    return out;
}

// The application id in one unit name, if it is a desktop application unit.
inline std::optional<std::string> fromUnit(std::string_view unit) {
    constexpr std::string_view kScope = ".scope", kService = ".service", kPrefix = "app-";
    std::string_view rest;
    if (unit.ends_with(kScope)) {
        rest = unit.substr(0, unit.size() - kScope.size());
        const std::size_t dash = rest.rfind('-');
        if (dash == std::string_view::npos || rest.substr(dash + 1).empty()) return std::nullopt;
        rest = rest.substr(0, dash);
    } else if (unit.ends_with(kService)) {
        rest = unit.substr(0, unit.size() - kService.size());
        if (const std::size_t at = rest.find('@'); at != std::string_view::npos) rest = rest.substr(0, at);
    } else {
        return std::nullopt;
    }
    if (!rest.starts_with(kPrefix)) return std::nullopt;
    rest.remove_prefix(kPrefix.size());
    // More than one bare dash means the name does not follow the scheme.
    const std::size_t dash = rest.find('-');
    if (dash != std::string_view::npos) {
        if (rest.find('-', dash + 1) != std::string_view::npos || dash == 0) return std::nullopt;
        rest = rest.substr(dash + 1);
    }
    if (rest.empty()) return std::nullopt;
    std::optional<std::string> id = unescapeUnitName(rest);
    if (!id || id->empty()) return std::nullopt;
    return id;
}

// The desktop application id named by a process's cgroup membership (the
// text of /proc/<pid>/cgroup). A unit's processes may sit in a sub-group of
// it: the innermost unit counts. None when the process is in no such unit.
inline std::optional<std::string> fromCgroup(std::string_view cgroupText) {
    const std::optional<std::string_view> path = systemdCgroupPath(cgroupText);
    if (!path) return std::nullopt;
    std::string_view p = *path;
    while (!p.empty()) {
        const std::size_t slash = p.rfind('/');
        const std::string_view component = slash == std::string_view::npos ? p : p.substr(slash + 1);
        if (component.ends_with(".scope") || component.ends_with(".service")) return fromUnit(component);
        if (slash == std::string_view::npos) break;
        p = p.substr(0, slash);
    }
    return std::nullopt;
}

}  // namespace platform::appid
