#pragma once
// The script of a scripted notification centre: "key=value;key=value" from
// an environment variable, read once when the centre is first made.
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

inline std::map<std::string, std::string> centreScriptFrom(const char* variable) {
    std::map<std::string, std::string> script;
    const char* text = std::getenv(variable);
    std::stringstream entries(text ? text : "");
    std::string entry;
    while (std::getline(entries, entry, ';')) {
        auto eq = entry.find('=');
        if (eq != std::string::npos) script[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    return script;
}
