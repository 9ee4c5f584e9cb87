// Where the cache is, as the environment says, and the names that may never
// reach the file system or the network.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "platform/speech/hub/Hub.h"
#include "tests/hub/ScriptedHub.h"

using namespace hubtest;
using platform::hub::FailureKind;
using platform::hub::Hub;
using platform::hub::HubError;
using platform::hub::Settings;

namespace {

const char* const kVariables[] = {"HOME",
                                  "XDG_CACHE_HOME",
                                  "HF_HOME",
                                  "HF_HUB_CACHE",
                                  "HUGGINGFACE_HUB_CACHE",
                                  "HF_ENDPOINT",
                                  "HF_HUB_OFFLINE",
                                  "HF_TOKEN",
                                  "HF_TOKEN_PATH",
                                  "HF_HUB_ETAG_TIMEOUT",
                                  "HF_HUB_DOWNLOAD_TIMEOUT"};

// Sets exactly the given variables of those above, and puts the test's own
// environment back afterwards.
using Vars = std::map<std::string, std::string>;

class Environment {
public:
    explicit Environment(const Vars& values) {
        for (const char* name : kVariables) {
            const char* old = std::getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
            unsetenv(name);
        }
        for (const auto& [name, value] : values) setenv(name.c_str(), value.c_str(), 1);
    }
    ~Environment() {
        for (const auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

struct LocationCase {
    const char* name;
    std::map<std::string, std::string> env;
    std::string cacheDir;
};

void PrintTo(const LocationCase& c, std::ostream* os) { *os << c.name; }

class CacheLocation : public ::testing::TestWithParam<LocationCase> {};

TEST_P(CacheLocation, FollowsTheHubClientsRules) {
    Environment env(GetParam().env);
    EXPECT_EQ(Settings::fromEnvironment().cacheDir, fs::path(GetParam().cacheDir));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CacheLocation,
    ::testing::Values(
        LocationCase{"Home", {{"HOME", "/home/ann"}}, "/home/ann/.cache/huggingface/hub"},
        LocationCase{"XdgCache", {{"HOME", "/home/ann"}, {"XDG_CACHE_HOME", "/x"}}, "/x/huggingface/hub"},
        LocationCase{"HfHome", {{"XDG_CACHE_HOME", "/x"}, {"HF_HOME", "/data/hf"}}, "/data/hf/hub"},
        LocationCase{"HfHomeWithTilde", {{"HOME", "/home/ann"}, {"HF_HOME", "~/hf"}}, "/home/ann/hf/hub"},
        LocationCase{"HubCache", {{"HF_HOME", "/data/hf"}, {"HF_HUB_CACHE", "/c"}}, "/c"},
        LocationCase{"OlderName", {{"HF_HOME", "/data/hf"}, {"HUGGINGFACE_HUB_CACHE", "/old"}}, "/old"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HubSettings, ReadOfflineEndpointTokenAndTimeoutsFromTheEnvironment) {
    {
        Environment env(Vars{});
        const Settings s = Settings::fromEnvironment();
        EXPECT_FALSE(s.offline);
        EXPECT_EQ(s.endpoint, "https://huggingface.co");
        EXPECT_EQ(s.stallTimeout, std::chrono::seconds(10));
    }
    for (const char* on : {"1", "ON", "yes", "True"}) {
        Environment env(Vars{{"HF_HUB_OFFLINE", on}});
        EXPECT_TRUE(Settings::fromEnvironment().offline) << on;
    }
    for (const char* off : {"0", "off", "no", ""}) {
        Environment env(Vars{{"HF_HUB_OFFLINE", off}});
        EXPECT_FALSE(Settings::fromEnvironment().offline) << off;
    }
    {
        Environment env(Vars{{"HF_ENDPOINT", "http://mirror.example:8080/"}});
        EXPECT_EQ(Settings::fromEnvironment().endpoint, "http://mirror.example:8080");
    }
    {
        // Huge values mean "wait long", never "forever".
        Environment env(Vars{{"HF_HUB_ETAG_TIMEOUT", "1500000000"}, {"HF_HUB_DOWNLOAD_TIMEOUT", "1e300"}});
        const Settings s = Settings::fromEnvironment();
        EXPECT_EQ(s.metadataTimeout, std::chrono::seconds(300));
        EXPECT_EQ(s.stallTimeout, std::chrono::seconds(300));
        EXPECT_LE(s.connectTimeout, std::chrono::seconds(30));
    }
    {
        Environment env(Vars{{"HF_HUB_DOWNLOAD_TIMEOUT", "0.2"}, {"HF_HUB_ETAG_TIMEOUT", "junk"}});
        const Settings s = Settings::fromEnvironment();
        EXPECT_EQ(s.stallTimeout, std::chrono::seconds(1));
        EXPECT_EQ(s.metadataTimeout, std::chrono::seconds(10));
    }
}

TEST(HubSettings, TakeTheTokenFromTheVariableOrTheHubClientsTokenFile) {
    TempDir dir;
    writeFile(dir.path() / "token", "hf_fromfile\n");
    {
        Environment env(Vars{{"HF_HOME", dir.path().string()}});
        EXPECT_EQ(Settings::fromEnvironment().token, "hf_fromfile");
    }
    {
        Environment env(Vars{{"HF_HOME", dir.path().string()}, {"HF_TOKEN", "hf_fromenv"}});
        EXPECT_EQ(Settings::fromEnvironment().token, "hf_fromenv");
    }
    {
        Environment env(Vars{{"HF_HOME", (dir.path() / "elsewhere").string()}});
        EXPECT_EQ(Settings::fromEnvironment().token, "");
    }
}

// Names from outside that would leave the cache folder, or that the hub
// never gives, are refused before anything is made.
TEST(HubNames, RefusesAnythingThatCouldLeaveTheCache) {
    TempDir dir;
    Settings s;
    s.cacheDir = dir.path() / "cache";
    s.endpoint = "http://127.0.0.1:1";
    const Hub hub(s);
    struct Case {
        std::string repo, revision, file;
    };
    const Case cases[] = {
        {"..", "main", "config.json"},
        {"../acme", "main", "config.json"},
        {"acme/..", "main", "config.json"},
        {"/etc/passwd", "main", "config.json"},
        {"acme/tiny/extra", "main", "config.json"},
        {"acme--x/tiny", "main", "config.json"},
        {"acme/ti ny", "main", "config.json"},
        {"", "main", "config.json"},
        {"acme/", "main", "config.json"},
        {"acme/tiny", "", "config.json"},
        {"acme/tiny", "../../x", "config.json"},
        {"acme/tiny", "/main", "config.json"},
        {"acme/tiny", "a//b", "config.json"},
        {"acme/tiny", "main\n", "config.json"},
        {"acme/tiny", "main", ""},
        {"acme/tiny", "main", "../../../etc/passwd"},
        {"acme/tiny", "main", "/etc/passwd"},
        {"acme/tiny", "main", "a/./b"},
        {"acme/tiny", "main", "a/"},
        {"acme/tiny", "main", "a\\..\\b"},
        {"acme/tiny", "main", std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.repo + " @ " + c.revision + " : " + c.file);
        for (int call = 0; call < 3; ++call) {
            try {
                if (call == 0) hub.download(c.repo, c.revision, {c.file});
                if (call == 1) (void)hub.isCached(c.repo, c.revision, {c.file});
                if (call == 2) hub.removeCachedFile(c.repo, c.revision, c.file);
                ADD_FAILURE() << "accepted";
            } catch (const HubError& e) {
                EXPECT_EQ(e.kind(), FailureKind::invalidName) << e.what();
            }
        }
    }
    EXPECT_FALSE(fs::exists(s.cacheDir));
}

TEST(HubNames, AcceptTheHubsOwnKindsOfNames) {
    TempDir dir;
    Settings s;
    s.cacheDir = dir.path();
    const Hub hub(s);
    EXPECT_EQ(hub.repoFolder("openai/whisper-tiny.en"), dir.path() / "models--openai--whisper-tiny.en");
    EXPECT_EQ(hub.repoFolder("gpt2"), dir.path() / "models--gpt2");
    EXPECT_FALSE(hub.isCached("UsefulSensors/moonshine_base", "refs/pr/1", {"onnx/model+q8.onnx"}));
    const auto ref = platform::hub::parseModelRef("openai/whisper-base@v1.0");
    EXPECT_EQ(ref.repo, "openai/whisper-base");
    EXPECT_EQ(ref.revision, "v1.0");
    EXPECT_EQ(platform::hub::parseModelRef("openai/whisper-base").revision, "main");
    EXPECT_THROW(platform::hub::parseModelRef("openai/whisper-base@../x"), HubError);
}

// The cache's own contents are not trusted either: a ref that is not a
// commit leads nowhere.
TEST(HubNames, IgnoreARefThatIsNoCommit) {
    TempDir dir;
    Settings s;
    s.cacheDir = dir.path();
    s.offline = true;
    const Hub hub(s);
    writeFile(dir.path() / "models--acme--tiny" / "refs" / "main", "../../../etc");
    writeFile(dir.path() / "etc" / "config.json", "{}");
    EXPECT_FALSE(hub.isCached("acme/tiny", "main", {"config.json"}));
    try {
        hub.download("acme/tiny", "main", {"config.json"});
        FAIL() << "no error";
    } catch (const HubError& e) {
        EXPECT_EQ(e.kind(), FailureKind::offlineNotCached);
    }
}

}  // namespace
