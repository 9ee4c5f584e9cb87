// The engines linked into this program, and the one a process uses.
#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <variant>

#include "platform/speech/SpeechDetail.h"
#include "platform/speech/SpeechEngine.h"

namespace platform::speech {

using namespace speech_detail;

namespace {

struct Entry {
    std::string name;
    std::function<std::shared_ptr<SpeechEngine>()> make;
    std::shared_ptr<SpeechEngine> engine;  // made on first use
};

struct Registry {
    std::mutex mutex;
    std::vector<Entry> entries;  // in the order the default is chosen from
};

// Never destroyed: a detached decode thread may still use its engine while
// the process exits.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

std::size_t rank(std::string_view name) {
    const auto* end = std::end(kEnginePreference);
    return static_cast<std::size_t>(std::find(std::begin(kEnginePreference), end, name) -
                                    std::begin(kEnginePreference));
}

std::string namesOf(const std::vector<Entry>& entries) {
    std::string names;
    for (const auto& e : entries) names += (names.empty() ? "" : ", ") + e.name;
    return names;
}

}  // namespace

SpeechEngineRegistrar::SpeechEngineRegistrar(std::string name,
                                             std::function<std::shared_ptr<SpeechEngine>()> make) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto& entries = r.entries;
    if (std::any_of(entries.begin(), entries.end(), [&](const Entry& e) { return e.name == name; })) return;
    const auto at = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) {
        return std::pair(rank(name), std::string_view(name)) <
               std::pair(rank(e.name), std::string_view(e.name));
    });
    entries.insert(at, Entry{std::move(name), std::move(make), nullptr});
}

std::vector<std::string> registeredEngines() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    std::vector<std::string> names;
    for (const auto& e : r.entries) names.push_back(e.name);
    return names;
}

std::shared_ptr<SpeechEngine> engineNamed(const std::optional<std::string>& name) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.entries.empty())
        throw NSErrorException(makeError(kNoEngine, "no speech engine is linked into this program"));
    auto chosen = r.entries.begin();
    if (name && !name->empty()) {
        chosen =
            std::find_if(r.entries.begin(), r.entries.end(), [&](const Entry& e) { return e.name == *name; });
        if (chosen == r.entries.end())
            throw NSErrorException(
                makeError(kNoEngine, "unknown speech engine \"" + *name + "\" in " + kEngineVariable +
                                         " (this program has: " + namesOf(r.entries) + ")"));
    }
    if (!chosen->engine) chosen->engine = chosen->make();
    return chosen->engine;
}

std::shared_ptr<SpeechEngine> currentEngine() {
    static const std::variant<std::shared_ptr<SpeechEngine>, NSError> choice =
        []() -> std::variant<std::shared_ptr<SpeechEngine>, NSError> {
        const char* requested = std::getenv(kEngineVariable);
        try {
            return engineNamed(requested ? std::optional<std::string>(requested) : std::nullopt);
        } catch (const NSErrorException& e) {
            return e.error();
        }
    }();
    if (const auto* error = std::get_if<NSError>(&choice)) throw NSErrorException(*error);
    return std::get<std::shared_ptr<SpeechEngine>>(choice);
}

}  // namespace platform::speech
