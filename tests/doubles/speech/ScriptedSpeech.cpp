// A scripted speech engine for test builds: it plays back outcomes that the
// real recognizer cannot be made to produce (assets to install, refused
// formats, failing calls, odd results). It registers as "scripted", as the
// real engines do; only test executables link it. The script is JSON, taken
// from the environment variable VOCRIN_SPEECH_SCRIPT.
//
// Keys (all optional): "os" (bool), "locales" ([ids]), "assets" ("installed",
// "install", "installFails", "requestFails"), "format" ({"rate","channels"}
// or null), "setContext"/"start"/"finalize" ("ok" or "fail"), "echoContext"
// (bool), "echoInput" (bool), "results" ([{"runs":[..], "final":bool,
// "start":{"value","timescale","flags"}, "duration":{...}}]), "resultsError"
// (text), "maxContextualStrings" (the engine's limit; 10000 when not given),
// "installProgress" ([[received, total], ...]: the counts an installation
// reports, in order, before it completes or fails; none when not given).
// Failures carry the description given under "<key>Message". A script too
// large for the environment is read from the file named after an "@"
// ("@/tmp/script.json").
#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/speech/SpeechDetail.h"
#include "platform/speech/SpeechEngine.h"

namespace platform {

using namespace speech_detail;
using nlohmann::json;

namespace {

// The code of every failure the script asks for.
constexpr long kScripted = 100;

// Parsed once, on first use, so later changes to the environment variable have no effect. The last
// argument of json::parse turns exceptions off: malformed text yields a discarded value, which is
// not an object, and the script becomes {} with every key at its default.
const json& script() {
    static const json s = [] {
        const char* text = std::getenv("VOCRIN_SPEECH_SCRIPT");
        if (!text || !*text) return json::object();
        json parsed;
        if (text[0] == '@') {
            std::ifstream file(text + 1);
            parsed = json::parse(file, nullptr, false);
        } else {
            parsed = json::parse(text, nullptr, false);
        }
        return parsed.is_object() ? parsed : json::object();
    }();
    return s;
}

// A value of the wrong type is treated like a missing key: {"assets": 5} still reads as the
// fallback.
std::string text(const std::string& key, const std::string& fallback) {
    const auto& s = script();
    auto it = s.find(key);
    return it != s.end() && it->is_string() ? it->get<std::string>() : fallback;
}

bool flag(const std::string& key, bool fallback) {
    const auto& s = script();
    auto it = s.find(key);
    return it != s.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

bool fails(const std::string& key) { return text(key, "ok") == "fail"; }

// For the key "start" the description is looked up under "startMessage".
NSError scriptedError(const std::string& key, const std::string& fallback) {
    return makeError(kScripted, text(key + "Message", fallback));
}

// Anything but an object, including null, gives an invalid time. Within an object the members
// default separately, so {"value": 3} is 3/1, a valid three seconds.
CMTime timeFrom(const json& j) {
    if (!j.is_object()) return CMTime::invalid();
    CMTime t;
    t.value = j.value("value", std::int64_t{0});
    t.timescale = j.value("timescale", std::int32_t{1});
    t.flags = j.value("flags", std::uint32_t{kCMTimeFlags_Valid});
    return t;
}

SpeechTranscriber::Result resultFrom(const json& j) {
    std::vector<AttributedString::Run> runs;
    if (auto it = j.find("runs"); it != j.end() && it->is_array())
        for (const auto& r : *it)
            if (r.is_string()) runs.push_back({r.get<std::string>()});
    // A missing start or duration is passed on as null and so becomes an invalid time, not zero.
    CMTimeRange range{timeFrom(j.value("start", json())), timeFrom(j.value("duration", json()))};
    return {AttributedString(std::move(runs)), j.value("final", true), range};
}

// The input's counts, the contexts it was given and the scripted outcomes.
class ScriptedRecognizer final : public speech::Recognizer {
public:
    void setContext(const std::vector<std::string>& phrases) override {
        if (fails("setContext"))
            throw NSErrorException(scriptedError("setContext", "the context could not be set"));
        std::string joined;
        for (const auto& p : phrases) joined += (joined.empty() ? "" : "|") + p;
        contextEcho_.push_back("context: " + joined);
    }

    void start() override {
        if (fails("start"))
            throw NSErrorException(scriptedError("start", "the analyzer could not be started"));
    }

    bool betweenUtterances() const override { return true; }

    void feed(const speech::AudioBlock& block, const speech::ResultSink&) override {
        ++buffers_;
        frames_ += block.size();
    }

    // Everything comes once the input has ended.
    void finish(const speech::ResultSink& results) override {
        if (flag("echoContext", false))
            for (const auto& c : contextEcho_) results.yield({AttributedString(c), true, {}});
        if (flag("echoInput", false))
            results.yield({AttributedString("received " + std::to_string(frames_) + " frames in " +
                                            std::to_string(buffers_) + " buffers"),
                           true,
                           {}});
        if (auto it = script().find("results"); it != script().end() && it->is_array())
            for (const auto& r : *it) results.yield(resultFrom(r));
        // The results may fail while the analysis itself completes.
        if (script().contains("resultsError"))
            results.end(std::make_exception_ptr(
                NSErrorException(makeError(kScripted, text("resultsError", "the results failed")))));
        if (fails("finalize"))
            throw NSErrorException(scriptedError("finalize", "the analyzer could not finish"));
    }

private:
    std::vector<std::string> contextEcho_;
    std::uint64_t frames_ = 0, buffers_ = 0;
};

class ScriptedEngine final : public speech::SpeechEngine {
public:
    bool available() const override { return flag("os", true); }

    std::vector<std::string> supportedLocales() const override {
        std::vector<std::string> ids{"en_US"};
        if (auto it = script().find("locales"); it != script().end() && it->is_array()) {
            ids.clear();
            for (const auto& id : *it)
                if (id.is_string()) ids.push_back(id.get<std::string>());
        }
        return ids;
    }

    speech::AssetState assetState(const std::string&) const override {
        const std::string assets = text("assets", "installed");
        if (assets == "requestFails")
            throw NSErrorException(scriptedError("assets", "the asset inventory could not be queried"));
        return assets == "install" || assets == "installFails" ? speech::AssetState::needsInstall
                                                               : speech::AssetState::installed;
    }

    void installAssets(const std::string&, Progress& progress) override {
        if (auto it = script().find("installProgress"); it != script().end() && it->is_array())
            for (const auto& step : *it)
                if (step.is_array() && step.size() == 2 && step[0].is_number_integer() &&
                    step[1].is_number_integer())
                    progress.update(step[0].get<std::int64_t>(), step[1].get<std::int64_t>());
        if (text("assets", "installed") == "installFails")
            throw NSErrorException(scriptedError("assets", "the speech assets could not be installed"));
    }

    std::shared_ptr<AVAudioFormat> audioFormat(const std::string&) const override {
        json format =
            script().contains("format") ? script()["format"] : json{{"rate", 16000.0}, {"channels", 1}};
        if (!format.is_object()) return nullptr;
        return AVAudioFormat::initWithCommonFormat(AVAudioCommonFormat::PCMFormatInt16,
                                                   format.value("rate", 16000.0),
                                                   format.value("channels", 1u), true);
    }

    SpeechLimits limits() const override {
        return {script().value("maxContextualStrings", std::size_t{10000}), std::chrono::milliseconds(1000)};
    }

    std::unique_ptr<speech::Recognizer> makeRecognizer(const speech::RecognizerSetup&) override {
        return std::make_unique<ScriptedRecognizer>();
    }
};

const speech::SpeechEngineRegistrar registrar{"scripted", [] { return std::make_shared<ScriptedEngine>(); }};

}  // namespace

}  // namespace platform
