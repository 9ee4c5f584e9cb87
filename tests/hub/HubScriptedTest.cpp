// The download against a scripted hub: the main path's cache layout, and
// every failure the real hub cannot produce on demand.
#include <gtest/gtest.h>

#include <thread>

#include "platform/speech/hub/Hub.h"
#include "tests/hub/ScriptedHub.h"
#include "tests/vocrin/Process.h"

using namespace hubtest;
using platform::hub::FailureKind;
using platform::hub::Hub;
using platform::hub::HubError;
using platform::hub::Settings;

namespace {

const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";
const std::string kRepo = "acme/tiny-model";
const std::string kConfig = "{\"d_model\": 384}\n";
const std::string kWeights = pseudoRandomBytes(300000, 7);

nlohmann::json baseScenario() { return {{"commit", kCommit}, {"lfs", {"model.bin"}}}; }

std::map<std::string, std::map<std::string, std::string>> baseFiles() {
    return {{kRepo, {{"config.json", kConfig}, {"model.bin", kWeights}, {"sub/dir/vocab.txt", "a\nb\n"}}}};
}

class HubScripted : public ::testing::Test {
protected:
    Settings settingsFor(const ScriptedHub& hub) const {
        Settings s;
        s.cacheDir = dir_.path() / "cache";
        s.endpoint = hub.endpoint();
        s.stallTimeout = std::chrono::seconds(1);
        s.metadataTimeout = std::chrono::seconds(20);
        s.connectTimeout = std::chrono::seconds(20);
        s.progressInterval = std::chrono::milliseconds(0);
        return s;
    }
    fs::path repoDir() const { return dir_.path() / "cache" / "models--acme--tiny-model"; }
    std::vector<std::string> partials() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(repoDir() / "blobs", ec))
            if (e.path().extension() == ".incomplete") out.push_back(e.path().filename().string());
        return out;
    }
    // The environment for hub-fetch: the test's own, with the cache and the
    // scripted hub in place of the user's.
    std::vector<std::string> fetchEnv(const ScriptedHub& hub) const {
        return {"HF_HOME=" + dir_.path().string(), "HF_HUB_CACHE=" + (dir_.path() / "cache").string(),
                "HF_ENDPOINT=" + hub.endpoint(), "HF_HUB_OFFLINE=0", "HF_TOKEN="};
    }

    TempDir dir_;
};

TEST_F(HubScripted, FetchesASetIntoTheHubsLayoutPinnedToOneCommit) {
    ScriptedHub server(dir_.path(), baseScenario(), baseFiles());
    Hub hub(settingsFor(server));
    const std::vector<std::string> files = {"config.json", "model.bin", "sub/dir/vocab.txt"};
    EXPECT_FALSE(hub.isCached(kRepo, "main", files));

    std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
    const fs::path snapshot = hub.download(
        kRepo, "main", files, [&](std::uint64_t r, std::uint64_t t) { reports.emplace_back(r, t); });

    EXPECT_EQ(snapshot, repoDir() / "snapshots" / kCommit);
    EXPECT_EQ(readFile(repoDir() / "refs" / "main"), kCommit);  // no newline
    const std::map<std::string, std::pair<std::string, std::string>> expected = {
        {"config.json", {gitBlobId(kConfig), "../../blobs/"}},
        {"model.bin", {sha256(kWeights), "../../blobs/"}},
        {"sub/dir/vocab.txt", {gitBlobId("a\nb\n"), "../../../../blobs/"}},
    };
    for (const auto& [file, blob] : expected) {
        SCOPED_TRACE(file);
        ASSERT_TRUE(fs::is_symlink(snapshot / file));
        EXPECT_EQ(fs::read_symlink(snapshot / file).string(), blob.second + blob.first);
        EXPECT_TRUE(fs::is_regular_file(repoDir() / "blobs" / blob.first));
    }
    EXPECT_EQ(readFile(snapshot / "model.bin"), kWeights);
    EXPECT_TRUE(partials().empty());
    EXPECT_TRUE(fs::exists(dir_.path() / "cache" / ".locks" / "models--acme--tiny-model" /
                           (sha256(kWeights) + ".lock")));
    EXPECT_TRUE(hub.isCached(kRepo, "main", files));
    EXPECT_TRUE(hub.isCached(kRepo, kCommit, files));
    EXPECT_EQ(readFile(repoDir() / "CACHEDIR.TAG").rfind("Signature: 8a477f597d28d172789f06886806bc55\n", 0),
              0u);
    // Older versions of the hub's Python client take any file at the cache's
    // top level for a damaged repository and warn on every scan.
    for (const auto& entry : fs::directory_iterator(dir_.path() / "cache"))
        EXPECT_TRUE(entry.is_directory()) << entry.path();

    // Only the first question names the branch; the rest ask for its commit.
    const auto heads = server.requests("HEAD", "/resolve/");
    ASSERT_EQ(heads.size(), 3u);
    EXPECT_NE(heads[0]["path"].get<std::string>().find("/resolve/main/"), std::string::npos);
    for (std::size_t i = 1; i < heads.size(); ++i)
        EXPECT_NE(heads[i]["path"].get<std::string>().find("/resolve/" + kCommit + "/"), std::string::npos);

    const std::uint64_t total = kConfig.size() + kWeights.size() + 4;
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), std::make_pair(total, total));
    for (std::size_t i = 1; i < reports.size(); ++i) {
        EXPECT_GE(reports[i].first, reports[i - 1].first);
        EXPECT_EQ(reports[i].second, total);
    }
    EXPECT_GT(reports.size(), 2u);  // during the large file too, not only at the ends
}

// A long interval leaves only the reports that must be made: the start, with
// what the cache already holds, and the end.
TEST_F(HubScripted, ReportsProgressNoMoreOftenThanTheInterval) {
    auto scenario = baseScenario();
    scenario["files"] = {{"model.bin", {{"slow_ms", 20}}}};
    ScriptedHub server(dir_.path(), scenario, baseFiles());
    Settings settings = settingsFor(server);
    settings.progressInterval = std::chrono::hours(1);
    Hub hub(settings);
    hub.download(kRepo, "main", {"config.json"});
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
    hub.download(kRepo, "main", {"config.json", "model.bin"},
                 [&](std::uint64_t r, std::uint64_t t) { reports.emplace_back(r, t); });
    const std::uint64_t total = kConfig.size() + kWeights.size();
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected = {{kConfig.size(), total},
                                                                           {total, total}};
    EXPECT_EQ(reports, expected);
}

TEST_F(HubScripted, SendsTheTokenToTheHubOnlyNeverToWhereItRedirects) {
    auto scenario = baseScenario();
    scenario["private"] = {kRepo};
    scenario["token"] = "hf_secret123";
    ScriptedHub server(dir_.path(), scenario, baseFiles());
    Settings settings = settingsFor(server);
    settings.token = "hf_secret123";
    Hub(settings).download(kRepo, "main", {"config.json", "model.bin"});

    for (const auto& r : server.requests("HEAD", "/resolve/"))
        EXPECT_EQ(r["authorization"], "Bearer hf_secret123");
    const auto cdn = server.requests("GET", "/cdn/");
    ASSERT_EQ(cdn.size(), 1u);
    EXPECT_TRUE(cdn[0]["authorization"].is_null());
}

TEST_F(HubScripted, FollowsARelativeRedirectOfARenamedRepository) {
    auto scenario = baseScenario();
    scenario["renamed"] = {{"acme/old-name", kRepo}};
    ScriptedHub server(dir_.path(), scenario, baseFiles());
    Hub hub(settingsFor(server));
    const fs::path snapshot = hub.download("acme/old-name", "main", {"config.json"});
    EXPECT_EQ(readFile(snapshot / "config.json"), kConfig);
    EXPECT_TRUE(hub.isCached("acme/old-name", "main", {"config.json"}));
}

// Each failure: its kind, what its message must tell the user, and what
// must be left in the cache afterwards.
struct FailureCase {
    const char* name;
    nlohmann::json scenario;  // merged into the base scenario
    std::string repo;
    std::string revision;
    std::string file;
    FailureKind kind;
    std::vector<std::string> messageHas;
    bool partialKept;
    std::string token = "";
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class HubFailure : public HubScripted, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(HubFailure, EndsInOneErrorThatSaysWhatToDoAndLeavesNoBrokenEntry) {
    const FailureCase& c = GetParam();
    auto scenario = baseScenario();
    scenario.merge_patch(c.scenario);
    ScriptedHub server(dir_.path(), scenario, baseFiles());
    Settings settings = settingsFor(server);
    settings.token = c.token;
    Hub hub(settings);
    try {
        hub.download(c.repo, c.revision, {"config.json", c.file});
        FAIL() << "no error";
    } catch (const HubError& e) {
        EXPECT_EQ(e.kind(), c.kind) << e.what();
        const std::string message = e.what();
        for (const auto& part : c.messageHas) EXPECT_NE(message.find(part), std::string::npos) << message;
        if (!c.token.empty()) {
            EXPECT_EQ(message.find(c.token), std::string::npos) << message;
        }
    }
    EXPECT_FALSE(hub.isCached(c.repo, c.revision, {c.file}));
    EXPECT_FALSE(fs::exists(repoDir() / "refs" / c.revision));
    EXPECT_EQ(partials().size(), c.partialKept ? 1u : 0u);
    if (c.partialKept) {
        const auto size = fs::file_size(repoDir() / "blobs" / partials()[0]);
        EXPECT_GT(size, 0u);
        EXPECT_LT(size, kWeights.size());
    }
}

const nlohmann::json kNothing = nlohmann::json::object();

INSTANTIATE_TEST_SUITE_P(
    Cases, HubFailure,
    ::testing::Values(FailureCase{"MissingFile",
                                  kNothing,
                                  kRepo,
                                  "main",
                                  "absent.bin",
                                  FailureKind::notFound,
                                  {"acme/tiny-model", "absent.bin"},
                                  false},
                      FailureCase{"MissingRepository",
                                  kNothing,
                                  "acme/nothing",
                                  "main",
                                  "config.json",
                                  FailureKind::notFound,
                                  {"acme/nothing", "model id"},
                                  false},
                      FailureCase{"MissingRepositoryAskedWithAToken",
                                  kNothing,
                                  "acme/nothing",
                                  "main",
                                  "config.json",
                                  FailureKind::notFound,
                                  {"acme/nothing", "model id"},
                                  false,
                                  "hf_anytoken"},
                      FailureCase{"MissingRevision",
                                  kNothing,
                                  kRepo,
                                  "v9",
                                  "config.json",
                                  FailureKind::notFound,
                                  {"acme/tiny-model", "v9"},
                                  false},
                      FailureCase{"PrivateWithoutToken",
                                  {{"private", {kRepo}}, {"token", "good"}},
                                  kRepo,
                                  "main",
                                  "config.json",
                                  FailureKind::unauthorized,
                                  {"acme/tiny-model", "HF_TOKEN"},
                                  false},
                      FailureCase{"PrivateWithAWrongToken",
                                  {{"private", {kRepo}}, {"token", "good"}},
                                  kRepo,
                                  "main",
                                  "config.json",
                                  FailureKind::unauthorized,
                                  {"acme/tiny-model", "token"},
                                  false,
                                  "hf_wrongtoken"},
                      FailureCase{"Forbidden",
                                  {{"files", {{"model.bin", {{"status", 403}}}}}},
                                  kRepo,
                                  "main",
                                  "model.bin",
                                  FailureKind::unauthorized,
                                  {"acme/tiny-model", "403"},
                                  false},
                      FailureCase{"ServerError",
                                  {{"files", {{"model.bin", {{"status", 503}}}}}},
                                  kRepo,
                                  "main",
                                  "model.bin",
                                  FailureKind::network,
                                  {"503", "try again"},
                                  false},
                      FailureCase{"StalledConnection",
                                  {{"files", {{"model.bin", {{"stall_after", 20000}}}}}},
                                  kRepo,
                                  "main",
                                  "model.bin",
                                  FailureKind::network,
                                  {"stalled", "model.bin", "continues"},
                                  true},
                      FailureCase{"StalledMetadataRequest",
                                  {{"files", {{"model.bin", {{"head_stall", true}}}}}},
                                  kRepo,
                                  "main",
                                  "model.bin",
                                  FailureKind::network,
                                  {"stalled", "model.bin"},
                                  false},
                      FailureCase{"TruncatedBody",
                                  {{"files", {{"model.bin", {{"truncate_after", 20000}}}}}},
                                  kRepo,
                                  "main",
                                  "model.bin",
                                  FailureKind::network,
                                  {"cut", "model.bin", "run again"},
                                  true},
                      FailureCase{"WrongChecksumOfALargeFile",
                                  {{"files", {{"model.bin", {{"wrong_etag", true}}}}}},
                                  kRepo,
                                  "main",
                                  "model.bin",
                                  FailureKind::damaged,
                                  {"model.bin", "removed", "next run"},
                                  false},
                      FailureCase{"WrongChecksumOfASmallFile",
                                  {{"files", {{"sub/dir/vocab.txt", {{"wrong_etag", true}}}}}},
                                  kRepo,
                                  "main",
                                  "sub/dir/vocab.txt",
                                  FailureKind::damaged,
                                  {"vocab.txt", "removed"},
                                  false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HubScripted, AMissingFileIsRememberedAsTheHubsClientsDo) {
    ScriptedHub server(dir_.path(), baseScenario(), baseFiles());
    Settings settings = settingsFor(server);
    EXPECT_THROW(Hub(settings).download(kRepo, "main", {"absent.bin"}), HubError);
    EXPECT_TRUE(fs::is_regular_file(repoDir() / ".no_exist" / kCommit / "absent.bin"));
}

TEST_F(HubScripted, ResumesACutDownloadWhereItStopped) {
    auto scenario = baseScenario();
    scenario["files"] = {{"model.bin", {{"cut_once_after", 120000}}}};
    ScriptedHub server(dir_.path(), scenario, baseFiles());
    Hub hub(settingsFor(server));
    EXPECT_THROW(hub.download(kRepo, "main", {"model.bin"}), HubError);
    ASSERT_EQ(partials().size(), 1u);
    EXPECT_EQ(fs::file_size(repoDir() / "blobs" / partials()[0]), 120000u);

    std::uint64_t firstReport = 0;
    const fs::path snapshot = hub.download(kRepo, "main", {"model.bin"}, [&](std::uint64_t r, std::uint64_t) {
        if (!firstReport) firstReport = r;
    });
    EXPECT_EQ(readFile(snapshot / "model.bin"), kWeights);
    EXPECT_EQ(firstReport, 120000u);  // what was kept counts as received
    const auto gets = server.requests("GET", "/cdn/");
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_TRUE(gets[0]["range"].is_null());
    EXPECT_EQ(gets[1]["range"], "bytes=120000-");
    EXPECT_TRUE(partials().empty());
}

// The hub's own cache scanner takes a repository folder that has blobs but no
// snapshots for a damaged one, and so neither lists nor deletes it: an
// interrupted first download must leave the snapshot's folder beside its
// partial file, as the hub's client does. The branch is recorded only for a
// whole set.
TEST_F(HubScripted, AnInterruptedFirstDownloadLeavesAFolderTheHubsToolsCanList) {
    auto scenario = baseScenario();
    scenario["files"] = {{"model.bin", {{"truncate_after", 20000}}}};
    ScriptedHub server(dir_.path(), scenario, baseFiles());
    EXPECT_THROW(Hub(settingsFor(server)).download(kRepo, "main", {"model.bin"}), HubError);
    ASSERT_EQ(partials().size(), 1u);
    EXPECT_TRUE(fs::is_directory(repoDir() / "snapshots" / kCommit));
    EXPECT_FALSE(fs::exists(repoDir() / "refs" / "main"));
}

TEST_F(HubScripted, StartsTheFileOverWhenTheServerIgnoresTheRange) {
    auto scenario = baseScenario();
    scenario["files"] = {{"model.bin", {{"cut_once_after", 120000}, {"ignore_range", true}}}};
    ScriptedHub server(dir_.path(), scenario, baseFiles());
    Hub hub(settingsFor(server));
    EXPECT_THROW(hub.download(kRepo, "main", {"model.bin"}), HubError);
    const fs::path snapshot = hub.download(kRepo, "main", {"model.bin"});
    EXPECT_EQ(readFile(snapshot / "model.bin"), kWeights);
    EXPECT_EQ(server.requests("GET", "/cdn/").back()["range"], "bytes=120000-");
}

TEST_F(HubScripted, TwoProcessesAtOnceWriteAFileOnce) {
    auto scenario = baseScenario();
    scenario["files"] = {{"model.bin", {{"slow_ms", 100}}}};
    ScriptedHub server(dir_.path(), scenario, baseFiles());
    ProcessOptions options;
    options.env = fetchEnv(server);
    options.timeoutMs = 120000;
    ProcessResult results[2];
    std::thread other([&] { results[1] = runProcess({HUB_FETCH, kRepo, "model.bin"}, "", options); });
    results[0] = runProcess({HUB_FETCH, kRepo, "model.bin"}, "", options);
    other.join();
    for (const auto& r : results) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, (repoDir() / "snapshots" / kCommit).string() + "\n");
    }
    EXPECT_EQ(server.requests("GET", "/cdn/").size(), 1u);
    EXPECT_EQ(readFile(repoDir() / "snapshots" / kCommit / "model.bin"), kWeights);
    EXPECT_TRUE(partials().empty());
}

TEST_F(HubScripted, OfflineUsesTheCacheAndNeverTheNetwork) {
    ScriptedHub server(dir_.path(), baseScenario(), baseFiles());
    Settings settings = settingsFor(server);
    settings.offline = true;
    Hub offline(settings);
    try {
        offline.download(kRepo, "main", {"config.json"});
        FAIL() << "no error";
    } catch (const HubError& e) {
        EXPECT_EQ(e.kind(), FailureKind::offlineNotCached);
        const std::string message = e.what();
        for (const char* part : {"acme/tiny-model", "HF_HUB_OFFLINE=0", "network"})
            EXPECT_NE(message.find(part), std::string::npos) << message;
    }
    EXPECT_TRUE(server.requests().empty());

    settings.offline = false;
    Hub(settings).download(kRepo, "main", {"config.json", "model.bin"});
    const auto before = server.requests().size();
    EXPECT_EQ(offline.download(kRepo, "main", {"config.json", "model.bin"}),
              repoDir() / "snapshots" / kCommit);
    EXPECT_EQ(offline.download(kRepo, kCommit, {"model.bin"}), repoDir() / "snapshots" / kCommit);
    // A file of the set the cache lacks still fails, by name.
    try {
        offline.download(kRepo, "main", {"config.json", "sub/dir/vocab.txt"});
        FAIL() << "no error";
    } catch (const HubError& e) {
        EXPECT_EQ(e.kind(), FailureKind::offlineNotCached);
        EXPECT_NE(std::string(e.what()).find("vocab.txt"), std::string::npos) << e.what();
    }
    EXPECT_EQ(server.requests().size(), before);
}

// A cache as the hub's Python client leaves it, made here by its rules.
TEST_F(HubScripted, FindsAUsersExistingCacheAndFetchesNothingAgain) {
    ScriptedHub server(dir_.path(), baseScenario(), baseFiles());
    const std::string configBlob = gitBlobId(kConfig), weightsBlob = sha256(kWeights);
    writeFile(repoDir() / "blobs" / configBlob, kConfig);
    writeFile(repoDir() / "blobs" / weightsBlob, kWeights);
    fs::create_directories(repoDir() / "snapshots" / kCommit);
    fs::create_symlink("../../blobs/" + configBlob, repoDir() / "snapshots" / kCommit / "config.json");
    fs::create_symlink("../../blobs/" + weightsBlob, repoDir() / "snapshots" / kCommit / "model.bin");
    writeFile(repoDir() / "refs" / "main", kCommit);
    const std::vector<std::string> files = {"config.json", "model.bin"};

    Settings settings = settingsFor(server);
    Hub hub(settings);
    EXPECT_TRUE(hub.isCached(kRepo, "main", files));
    EXPECT_FALSE(hub.isCached(kRepo, "main", {"config.json", "tokenizer.json"}));
    EXPECT_FALSE(hub.isCached(kRepo, "other-branch", files));

    // At a commit, nothing is asked; at a branch, only the metadata.
    EXPECT_EQ(hub.download(kRepo, kCommit, files), repoDir() / "snapshots" / kCommit);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(hub.download(kRepo, "main", files), repoDir() / "snapshots" / kCommit);
    EXPECT_TRUE(server.requests("GET", "").empty());
    EXPECT_EQ(server.requests("HEAD", "").size(), 2u);

    // A link whose blob is gone is no cached file, and is mended.
    fs::remove(repoDir() / "blobs" / weightsBlob);
    EXPECT_FALSE(hub.isCached(kRepo, "main", files));
    hub.download(kRepo, "main", files);
    EXPECT_EQ(readFile(repoDir() / "snapshots" / kCommit / "model.bin"), kWeights);

    // Without the hub, the cached set still serves.
    settings.endpoint = "http://127.0.0.1:1";
    EXPECT_EQ(Hub(settings).download(kRepo, "main", files), repoDir() / "snapshots" / kCommit);
}

TEST_F(HubScripted, AnUnreachableHubWithNothingCachedSaysSo) {
    Settings s;
    s.cacheDir = dir_.path() / "cache";
    s.endpoint = "http://127.0.0.1:1";
    try {
        Hub(s).download(kRepo, "main", {"config.json"});
        FAIL() << "no error";
    } catch (const HubError& e) {
        EXPECT_EQ(e.kind(), FailureKind::network);
        const std::string message = e.what();
        for (const char* part : {"http://127.0.0.1:1", "acme/tiny-model", "network", "HF_HUB_OFFLINE=1"})
            EXPECT_NE(message.find(part), std::string::npos) << message;
    }
}

TEST_F(HubScripted, ARemovedDamagedFileIsFetchedAgain) {
    ScriptedHub server(dir_.path(), baseScenario(), baseFiles());
    Hub hub(settingsFor(server));
    hub.download(kRepo, "main", {"config.json", "model.bin"});
    hub.removeCachedFile(kRepo, "main", "model.bin");
    EXPECT_FALSE(fs::exists(repoDir() / "blobs" / sha256(kWeights)));
    EXPECT_FALSE(hub.isCached(kRepo, "main", {"model.bin"}));
    EXPECT_TRUE(hub.isCached(kRepo, "main", {"config.json"}));
    hub.download(kRepo, "main", {"config.json", "model.bin"});
    EXPECT_EQ(readFile(repoDir() / "snapshots" / kCommit / "model.bin"), kWeights);
    EXPECT_EQ(server.requests("GET", "/cdn/").size(), 2u);
}

// A full disk, on a small private file system (a user and mount namespace
// of the test's own); skipped where the machine allows no such namespace.
TEST_F(HubScripted, AFullDiskNamesTheCacheToFreeSpaceIn) {
    ScriptedHub server(dir_.path(), baseScenario(), baseFiles());
    const fs::path cache = dir_.path() / "cache";
    fs::create_directories(cache);
    const std::string script = "mount -t tmpfs -o size=128k none \"$1\" || exit 99; shift; exec \"$@\"";
    ProcessOptions options;
    options.env = fetchEnv(server);
    options.timeoutMs = 60000;
    const ProcessResult r = runProcess({"/usr/bin/unshare", "-rm", "/bin/sh", "-c", script, "sh",
                                        cache.string(), HUB_FETCH, kRepo, "model.bin"},
                                       "", options);
    if (r.status == 99 || (r.status == 1 && r.err.find("unshare") != std::string::npos))
        GTEST_SKIP() << "no private mount here: " << r.err;
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("hub-fetch: disk-full: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("free some space at " + cache.string()), std::string::npos) << r.err;
}

}  // namespace
