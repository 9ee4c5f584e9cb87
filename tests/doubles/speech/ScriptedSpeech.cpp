// A scripted speech layer for test builds: it plays back outcomes that the
// real recognizer cannot be made to produce (assets to install, refused
// formats, failing calls, odd results). The script is JSON, taken from the
// environment variable VOCRIN_SPEECH_SCRIPT; only test executables link this.
//
// Keys (all optional): "os" (bool), "locales" ([ids]), "assets" ("installed",
// "install", "installFails", "requestFails"), "format" ({"rate","channels"}
// or null), "setContext"/"start"/"finalize" ("ok" or "fail"), "echoContext"
// (bool), "echoInput" (bool), "results" ([{"runs":[..], "final":bool,
// "start":{"value","timescale","flags"}, "duration":{...}}]), "resultsError"
// (text). Failures carry the description given under "<key>Message". A
// script too large for the environment is read from the file named after
// an "@" ("@/tmp/script.json").
#include <cstdlib>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/foundation/Detached.h"
#include "platform/speech/Speech.h"
#include "platform/speech/SpeechAvailability.h"
#include "platform/speech/SpeechDetail.h"
#include "platform/speech/SpeechLocales.h"

namespace platform {

using namespace speech_detail;
using nlohmann::json;

namespace {

// The code of every failure the script asks for.
constexpr long kScripted = 100;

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

NSError scriptedError(const std::string& key, const std::string& fallback) {
    return makeError(kScripted, text(key + "Message", fallback));
}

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
    CMTimeRange range{timeFrom(j.value("start", json())), timeFrom(j.value("duration", json()))};
    return {AttributedString(std::move(runs)), j.value("final", true), range};
}

}  // namespace

bool speechAnalysisAvailable() { return flag("os", true); }

std::future<std::optional<Locale>> SpeechTranscriber::supportedLocale(const Locale& equivalentTo) {
    std::vector<std::string> ids{"en_US"};
    if (auto it = script().find("locales"); it != script().end() && it->is_array()) {
        ids.clear();
        for (const auto& id : *it)
            if (id.is_string()) ids.push_back(id.get<std::string>());
    }
    auto match = equivalentLocale(equivalentTo.identifier, ids);
    return ready<std::optional<Locale>>(match ? std::optional<Locale>(Locale(*match)) : std::nullopt);
}

std::future<std::shared_ptr<AssetInstallationRequest>> AssetInventory::assetInstallationRequest(
    const std::vector<std::shared_ptr<SpeechTranscriber>>&) {
    const std::string assets = text("assets", "installed");
    if (assets == "requestFails")
        return failed<std::shared_ptr<AssetInstallationRequest>>(
            scriptedError("assets", "the asset inventory could not be queried"));
    if (assets == "install") return ready(std::make_shared<AssetInstallationRequest>([] {}));
    if (assets == "installFails")
        return ready(std::make_shared<AssetInstallationRequest>([] {
            throw NSErrorException(scriptedError("assets", "the speech assets could not be installed"));
        }));
    return ready(std::shared_ptr<AssetInstallationRequest>());
}

struct SpeechAnalyzer::Impl {
    std::vector<std::shared_ptr<SpeechTranscriber>> modules;
    std::vector<std::string> contextEcho;
    bool started = false;
    std::promise<void> finished;
};

std::shared_ptr<SpeechAnalyzer::Impl> SpeechAnalyzer::makeImpl(
    std::vector<std::shared_ptr<SpeechTranscriber>> modules) {
    auto impl = std::make_shared<Impl>();
    impl->modules = std::move(modules);
    return impl;
}

std::future<std::shared_ptr<AVAudioFormat>> SpeechAnalyzer::bestAvailableAudioFormat(
    const std::vector<std::shared_ptr<SpeechTranscriber>>&) {
    json format = script().contains("format") ? script()["format"] : json{{"rate", 16000.0}, {"channels", 1}};
    if (!format.is_object()) return ready(std::shared_ptr<AVAudioFormat>());
    return ready(AVAudioFormat::initWithCommonFormat(AVAudioCommonFormat::PCMFormatInt16,
                                                     format.value("rate", 16000.0),
                                                     format.value("channels", 1u), true));
}

std::future<void> SpeechAnalyzer::setContext(const AnalysisContext& context) {
    if (fails("setContext")) return failed<void>(scriptedError("setContext", "the context could not be set"));
    if (auto it = context.contextualStrings.find(AnalysisContext::ContextualStringsTag::general);
        it != context.contextualStrings.end()) {
        std::string joined;
        for (const auto& p : it->second) joined += (joined.empty() ? "" : "|") + p;
        impl_->contextEcho.push_back("context: " + joined);
    }
    return readyVoid();
}

std::future<void> SpeechAnalyzer::start(AnalyzerInputStream inputSequence) {
    if (fails("start")) return failed<void>(scriptedError("start", "the analyzer could not be started"));
    if (impl_->started)
        return failed<void>(makeError(kAlreadyStarted, "the analyzer has already been started"));
    impl_->started = true;
    runDetached([impl = impl_, input = std::move(inputSequence)] {
        std::uint64_t frames = 0, buffers = 0;
        while (auto item = input.next()) {
            ++buffers;
            if (item->buffer) frames += item->buffer->frameLength();
        }
        const auto results = impl->modules.front()->results().continuation();
        if (flag("echoContext", false))
            for (const auto& c : impl->contextEcho) results.yield({AttributedString(c), true, {}});
        if (flag("echoInput", false))
            results.yield({AttributedString("received " + std::to_string(frames) + " frames in " +
                                            std::to_string(buffers) + " buffers"),
                           true,
                           {}});
        if (auto it = script().find("results"); it != script().end() && it->is_array())
            for (const auto& r : *it) results.yield(resultFrom(r));
        if (script().contains("resultsError"))
            results.finish(std::make_exception_ptr(
                NSErrorException(makeError(kScripted, text("resultsError", "the results failed")))));
        else
            results.finish();
        if (fails("finalize"))
            impl->finished.set_exception(std::make_exception_ptr(
                NSErrorException(scriptedError("finalize", "the analyzer could not finish"))));
        else
            impl->finished.set_value();
    });
    return readyVoid();
}

std::future<void> SpeechAnalyzer::finalizeAndFinishThroughEndOfInput() {
    if (!impl_->started) return failed<void>(makeError(kNotStarted, "the analyzer was never started"));
    return impl_->finished.get_future();
}

}  // namespace platform
