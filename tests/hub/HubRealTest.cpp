// Downloads from the real model hub (HF_ENDPOINT, or the hub itself), into a
// private cache, and checks what it leaves against the hub's own layout.
#include <gtest/gtest.h>

#include "platform/speech/hub/Hub.h"
#include "tests/hub/HubTestFiles.h"

using namespace hubtest;
using platform::hub::Hub;
using platform::hub::Settings;

namespace {

bool isCommit(const std::string& text) {
    return text.size() == 40 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Fetches the files of openai/whisper-tiny at main, then checks each blob is
// named by its checksum (git blob id, or sha256 for the large ones), each
// snapshot entry links to it relatively, refs/main holds the commit, and a
// second, offline, look finds it all without the network.
void fetchAndCheck(const std::vector<std::string>& files, bool large) {
    TempDir dir;
    Settings settings = Settings::fromEnvironment();
    settings.cacheDir = dir.path() / "hub";
    settings.offline = false;
    const Hub hub(settings);
    const std::string repo = "openai/whisper-tiny";
    std::uint64_t lastReceived = 0, lastTotal = 0;
    const fs::path snapshot = hub.download(repo, "main", files, [&](std::uint64_t r, std::uint64_t t) {
        EXPECT_GE(r, lastReceived);
        lastReceived = r;
        lastTotal = t;
    });
    const fs::path repoDir = dir.path() / "hub" / "models--openai--whisper-tiny";
    const std::string commit = readFile(repoDir / "refs" / "main");
    ASSERT_TRUE(isCommit(commit)) << commit;
    EXPECT_EQ(snapshot, repoDir / "snapshots" / commit);
    std::uint64_t total = 0;
    for (const auto& file : files) {
        SCOPED_TRACE(file);
        ASSERT_TRUE(fs::is_symlink(snapshot / file));
        const std::string content = readFile(snapshot / file);
        total += content.size();
        const std::string blob = large ? hexDigest(EVP_sha256(), content)
                                       : hexDigest(EVP_sha1(), "blob " + std::to_string(content.size()) +
                                                                   std::string(1, '\0') + content);
        EXPECT_EQ(fs::read_symlink(snapshot / file).string(), "../../blobs/" + blob);
    }
    EXPECT_EQ(lastReceived, total);
    EXPECT_EQ(lastTotal, total);
    for (const auto& e : fs::directory_iterator(repoDir / "blobs"))
        EXPECT_NE(e.path().extension(), ".incomplete");

    settings.offline = true;
    EXPECT_EQ(Hub(settings).download(repo, "main", files), snapshot);
    EXPECT_TRUE(Hub(settings).isCached(repo, commit, files));
}

TEST(HubReal, FetchesASmallModelsConfigurationAndTokenizer) {
    fetchAndCheck({"config.json", "generation_config.json", "tokenizer.json"}, false);
}

TEST(HubReal, FetchesASmallModelsWeights) { fetchAndCheck({"model.safetensors"}, true); }

}  // namespace
