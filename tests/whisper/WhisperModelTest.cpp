// The recognizer on whisper-tiny against the reference implementation's ids,
// on real and synthesized speech in three languages.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/speech/whisper/Error.h"
#include "platform/speech/whisper/Model.h"
#include "platform/speech/whisper/Session.h"
#include "tests/whisper/HubCache.h"

using namespace platform::whisper;

namespace {

nlohmann::json reference(const char* path = REFERENCE_JSON) {
    std::ifstream in(path);
    return nlohmann::json::parse(in);
}

std::vector<float> readPcm(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> samples(bytes.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        auto lo = static_cast<unsigned char>(bytes[2 * i]), hi = static_cast<unsigned char>(bytes[2 * i + 1]);
        samples[i] = static_cast<float>(static_cast<std::int16_t>(lo | (hi << 8))) / 32768.0f;
    }
    return samples;
}

std::filesystem::path pcmPath(const std::string& where) {
    std::filesystem::path p(where);
    return p.is_absolute() ? p : std::filesystem::path(SOURCE_DIR) / p;
}

// A reference case's recording, as the session's front end gives it for a
// whole padded window, encoded.
void encodeCase(Session& session, const nlohmann::json& c) {
    session.encode(session.frontEnd().compute(readPcm(pcmPath(c["pcm"]))));
}

class WhisperTiny : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto dir = whisper_test::snapshot(TEST_MODEL, TEST_COMMIT);
        ASSERT_FALSE(dir.empty()) << TEST_MODEL << " is not in the hub cache " << whisper_test::hubCache()
                                  << " (the whisper.fetch_model test puts it there)";
        model_ = Model::load(dir);
    }
    static void TearDownTestSuite() { model_.reset(); }

    static DecodeOptions greedy(const nlohmann::json& c) {
        DecodeOptions o;
        o.language = model_->generation().languageId(c["language"].get<std::string>());
        o.timestamps = c["timestamps"].get<bool>();
        auto prompt = c["prompt"].get<std::vector<int>>();
        if (!prompt.empty()) {
            // The fixture's prompt starts with <|startofprev|>; the option takes what follows it.
            EXPECT_EQ(prompt.front(), model_->generation().prevSotTokenId);
            o.prompt.assign(prompt.begin() + 1, prompt.end());
        }
        o.temperatures = {0.0f};
        return o;
    }

    static std::shared_ptr<const Model> model_;
};
std::shared_ptr<const Model> WhisperTiny::model_;

TEST_F(WhisperTiny, ReadsTheModelsOwnFiles) {
    const Config& c = model_->config();
    EXPECT_EQ(c.dModel, 384);
    EXPECT_EQ(c.encoderLayers, 4);
    EXPECT_EQ(c.decoderHeads, 6);
    EXPECT_EQ(c.vocabSize, 51865);
    EXPECT_EQ(c.melBins, 80);
    const GenerationConfig& g = model_->generation();
    EXPECT_EQ(g.languageId("en"), 50259);
    EXPECT_EQ(g.languageId("fr"), 50265);
    EXPECT_EQ(g.languageId("xx"), -1);
    EXPECT_EQ(g.noTimestampsTokenId, 50363);
    EXPECT_EQ(g.timestampBeginId(), 50364);
    EXPECT_EQ(g.noSpeechTokenId(), 50362);
    EXPECT_EQ(g.taskToId.at("transcribe"), 50359);
    EXPECT_EQ(g.alignmentHeads.size(), 6u);
}

// The weights are the cache's file mapped, not a copy: the token embedding
// lies inside the file's mapping, and loading the model twice maps the same
// pages rather than allocating 150 MB again.
TEST_F(WhisperTiny, WeightsAreTheMappedFile) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    auto tokens = reinterpret_cast<std::uintptr_t>(model_->weights().tokens.data());
    bool inFileMapping = false;
    while (std::getline(maps, line)) {
        if (line.find("model.safetensors") == std::string::npos && line.find("/blobs/") == std::string::npos)
            continue;
        std::uintptr_t from = 0, to = 0;
        std::sscanf(line.c_str(), "%lx-%lx", &from, &to);
        if (tokens >= from && tokens < to) inFileMapping = true;
    }
    EXPECT_TRUE(inFileMapping) << "the token embedding is not inside the mapped model file";
}

TEST_F(WhisperTiny, LogMelMatchesTheReferenceFeatureExtractor) {
    auto ref = reference();
    const auto& mel = ref["log_mel"];
    std::string name = mel["recording"];
    std::filesystem::path where;
    for (const auto& c : ref["cases"])
        if (c["name"] == name) where = pcmPath(c["pcm"]);
    Session session(model_);
    Features f = session.frontEnd().compute(readPcm(where));
    ASSERT_EQ(f.frames, mel["frames"].get<int>());
    double sum = 0;
    float lo = 1e9f, hi = -1e9f;
    for (float v : f.data) sum += v, lo = std::min(lo, v), hi = std::max(hi, v);
    EXPECT_NEAR(sum / f.data.size(), mel["mean"].get<double>(), 1e-4);
    EXPECT_NEAR(hi, mel["max"].get<double>(), 1e-4);
    EXPECT_NEAR(lo, mel["min"].get<double>(), 1e-4);
    for (const auto& s : mel["samples"]) {
        int frame = s[0], bin = s[1];
        EXPECT_NEAR(f.at(frame, bin), s[2].get<double>(), 2e-3) << "frame " << frame << " bin " << bin;
    }
}

// Greedy decoding of a padded 30 s window gives the reference's ids, token
// for token: with and without timestamps, with a prompt, in English, French
// and German with the language pinned.
void expectReferenceIds(const std::shared_ptr<const Model>& model, const nlohmann::json& ref,
                        const char* commit) {
    ASSERT_EQ(ref["revision"].get<std::string>(), commit);
    Session session(model);
    for (const auto& c : ref["cases"]) {
        SCOPED_TRACE(c["name"].get<std::string>());
        auto samples = readPcm(pcmPath(c["pcm"]));
        ASSERT_FALSE(samples.empty()) << "no samples in " << c["pcm"];
        session.encode(session.frontEnd().compute(samples));
        DecodeOptions o;
        o.language = model->generation().languageId(c["language"].get<std::string>());
        o.timestamps = c["timestamps"].get<bool>();
        auto prompt = c["prompt"].get<std::vector<int>>();
        if (!prompt.empty()) {
            // The fixture's prompt starts with <|startofprev|>; the option takes what follows it.
            EXPECT_EQ(prompt.front(), model->generation().prevSotTokenId);
            o.prompt.assign(prompt.begin() + 1, prompt.end());
        }
        o.temperatures = {0.0f};
        Transcription t = session.decode(o);
        EXPECT_EQ(t.ids(), c["sequence"].get<std::vector<int>>()) << c["text"];
        EXPECT_TRUE(t.endOfText);
        EXPECT_EQ(t.attempts, 1);
        EXPECT_LT(t.noSpeechProb, 0.5f);
        EXPECT_GT(t.avgLogProb, -1.0f);
        EXPECT_LE(t.avgLogProb, 0.0f);
    }
}

TEST_F(WhisperTiny, GreedyIdsEqualTheReference) { expectReferenceIds(model_, reference(), TEST_COMMIT); }

// The English-only model: no language or task in its prompt, its special
// tokens one lower.
TEST(WhisperTinyEn, GreedyIdsEqualTheReference) {
    auto dir = whisper_test::snapshot(TEST_EN_MODEL, TEST_EN_COMMIT);
    ASSERT_FALSE(dir.empty()) << TEST_EN_MODEL << " is not in the hub cache " << whisper_test::hubCache();
    auto model = Model::load(dir);
    EXPECT_EQ(model->config().vocabSize, 51864);
    EXPECT_EQ(model->generation().timestampBeginId(), 50363);
    expectReferenceIds(model, reference(REFERENCE_EN_JSON), TEST_EN_COMMIT);
}

// Encoding only the utterance's own frames: alone, the decoder never finds
// the end of a short sentence and repeats it; with a silent window's
// encoding past the frames, it ends, with the padded window's ids (on these
// recordings; see bench/speed/whisper.py for how often elsewhere).
TEST_F(WhisperTiny, OwnLengthNeedsTheSilentTail) {
    auto ref = reference();
    Session session(model_);
    session.prepareSilentTail();
    DecodeOptions english;
    english.language = model_->generation().languageId("en");
    EXPECT_THROW(session.decode(english), Error);  // the silent window is not an utterance
    for (const auto& c : ref["cases"]) {
        std::string name = c["name"];
        if (name != "goforward" && name != "something" && name != "espeak-de") continue;
        SCOPED_TRACE(name);
        auto samples = readPcm(pcmPath(c["pcm"]));
        Features own = session.frontEnd().compute(samples, 0);
        ASSERT_LT(own.frames, 500);
        DecodeOptions o = greedy(c);
        o.maxTokens = 60;
        session.encode(own, Session::Tail::none);
        EXPECT_EQ(session.encodedPositions(), own.frames / 2);
        Transcription loop = session.decode(o);
        EXPECT_FALSE(loop.endOfText);
        EXPECT_EQ(loop.tokens.size(), 60u);
        session.encode(own, Session::Tail::silence);
        EXPECT_EQ(session.encodedPositions(), 1500);
        Transcription t = session.decode(o);
        EXPECT_TRUE(t.endOfText);
        EXPECT_EQ(t.ids(), c["sequence"].get<std::vector<int>>());
    }
}

// The thread count changes how the matrix library splits its sums, never
// the ids.
TEST_F(WhisperTiny, IdsDoNotDependOnTheThreadCount) {
    auto ref = reference();
    const auto& c = ref["cases"][0];
    auto samples = readPcm(pcmPath(c["pcm"]));
    int before = computeThreads();
    for (int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        setComputeThreads(threads);
        Session session(model_);
        session.encode(session.frontEnd().compute(samples));
        EXPECT_EQ(session.decode(greedy(c)).ids(), c["sequence"].get<std::vector<int>>());
    }
    setComputeThreads(before);
}

// Sessions on several threads share one model (and its silent window) and
// each gets the reference's ids.
TEST_F(WhisperTiny, SessionsOnSeveralThreadsShareTheModel) {
    auto ref = reference();
    std::vector<nlohmann::json> cases;
    for (const auto& c : ref["cases"])
        if (!c["timestamps"].get<bool>() && c["prompt"].empty()) cases.push_back(c);
    std::vector<std::vector<int>> got(cases.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < cases.size(); ++i)
        threads.emplace_back([&, i] {
            Session session(model_);
            encodeCase(session, cases[i]);
            got[i] = session.decode(greedy(cases[i])).ids();
        });
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(got[i], cases[i]["sequence"].get<std::vector<int>>()) << cases[i]["name"];
}

// A prompt longer than the decoder takes is cut to its last 223 tokens: the
// same ids as that cut by hand, and the context left for the transcription.
TEST_F(WhisperTiny, LongPromptsKeepTheirEnd) {
    auto ref = reference();
    const auto& c = ref["cases"][0];
    Session session(model_);
    encodeCase(session, c);
    DecodeOptions o = greedy(c);
    // " Go forward ten meters." many times over, then once more at the end.
    const std::vector<int> sentence = {1037, 2128, 2064, 8146, 13};
    for (int i = 0; i < 80; ++i) o.prompt.insert(o.prompt.end(), sentence.begin(), sentence.end());
    ASSERT_GT(o.prompt.size(), 223u);
    DecodeOptions cut = o;
    cut.prompt.erase(cut.prompt.begin(), cut.prompt.end() - 223);
    Transcription longOne = session.decode(o), cutOne = session.decode(cut);
    EXPECT_EQ(longOne.ids(), cutOne.ids());
    EXPECT_TRUE(longOne.endOfText);
    EXPECT_FALSE(longOne.tokens.empty());
}

// Silence: the no-speech probability is high, no temperature is retried,
// and the result says to drop its text.
TEST_F(WhisperTiny, SilenceIsNoSpeech) {
    Session session(model_);
    std::vector<float> silence(2 * kSampleRate, 0.0f);
    session.encode(session.frontEnd().compute(silence));
    DecodeOptions o;
    o.language = model_->generation().languageId("en");
    Transcription t = session.decode(o);
    EXPECT_GT(t.noSpeechProb, 0.6f);
    EXPECT_EQ(t.attempts, 1);
}

// A transcription whose text compresses too well (a loop) is tried again at
// each higher temperature; when none passes, the likeliest is returned. The text function
// stands in for the tokenizer and makes every attempt look like a loop.
TEST_F(WhisperTiny, RepetitiveTextFallsBackThroughTheTemperatures) {
    auto ref = reference();
    const auto& c = ref["cases"][0];
    Session session(model_);
    encodeCase(session, c);
    DecodeOptions o = greedy(c);
    o.temperatures = {0.0f, 0.2f, 0.4f};
    std::vector<std::vector<int>> seen;
    o.textOf = [&](std::span<const int> ids) {
        seen.emplace_back(ids.begin(), ids.end());
        return std::string(200, 'a');
    };
    Transcription t = session.decode(o);
    EXPECT_EQ(t.attempts, 3);
    // No attempt passed: the likeliest is kept, not the last and noisiest.
    EXPECT_FALSE(t.passed);
    EXPECT_FLOAT_EQ(t.temperature, 0.0f);
    EXPECT_GT(t.compressionRatio, 2.4f);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], c["sequence"].get<std::vector<int>>());  // only text tokens reach the function

    // Plain text passes at the first temperature.
    o.textOf = [](std::span<const int>) { return std::string(" Go forward 10 meters."); };
    t = session.decode(o);
    EXPECT_EQ(t.attempts, 1);
    EXPECT_FLOAT_EQ(t.temperature, 0.0f);
    EXPECT_LT(t.compressionRatio, 2.4f);
}

// Sampling above temperature 0 is reproducible from its seed.
TEST_F(WhisperTiny, SamplingFollowsTheSeed) {
    auto ref = reference();
    const auto& c = ref["cases"][0];
    Session session(model_);
    encodeCase(session, c);
    DecodeOptions o = greedy(c);
    o.seed = 7;
    auto a = session.decodeAt(o, 1.0f).ids();
    auto b = session.decodeAt(o, 1.0f).ids();
    EXPECT_EQ(a, b);
    EXPECT_FALSE(a.empty());
}

TEST_F(WhisperTiny, DetectsTheLanguage) {
    auto ref = reference();
    Session session(model_);
    for (const auto& c : ref["cases"]) {
        if (c["timestamps"].get<bool>() || !c["prompt"].empty()) continue;
        std::string lang = c["language"];
        if (lang == "fr") continue;  // the synthetic French voice is heard as another language by tiny
        SCOPED_TRACE(c["name"].get<std::string>());
        encodeCase(session, c);
        EXPECT_EQ(session.detectLanguage(), model_->generation().languageId(lang));
    }
}

TEST_F(WhisperTiny, MisuseIsAnError) {
    Session session(model_);
    DecodeOptions o;
    o.language = model_->generation().languageId("en");
    EXPECT_THROW(session.decode(o), Error);  // nothing encoded yet
    Features wrong;
    wrong.bins = 128;
    wrong.frames = 10;
    wrong.data.resize(1280);
    EXPECT_THROW(session.encode(wrong), Error);
    session.encode(session.frontEnd().compute(std::vector<float>(16000, 0.0f)));
    o.language = -1;
    EXPECT_THROW(session.decode(o), Error);
}

}  // namespace

namespace {

// The files a model keeps beside its own are tested on a copy of it in a
// folder of the test's own, so that the cache is left as it was.
class ModelCopy : public ::testing::Test {
protected:
    void SetUp() override {
        auto real = whisper_test::snapshot(TEST_MODEL, TEST_COMMIT);
        ASSERT_FALSE(real.empty());
        dir_ = std::filesystem::temp_directory_path() /
               ("whisper-copy-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        for (const char* f : {"config.json", "generation_config.json", "model.safetensors"})
            std::filesystem::copy_file(real / f, dir_ / f);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    void expectNoTemporaryFiles() const {
        for (const auto& entry : std::filesystem::directory_iterator(dir_))
            EXPECT_EQ(entry.path().string().find(".incomplete"), std::string::npos) << entry.path();
    }
    std::filesystem::path dir_;
};

// The half-precision logits: the copy is written beside the model file once,
// mapped, remade when the model file changes, and decodes the reference's
// ids.
class HalfPrecisionLogits : public ModelCopy {};

TEST_F(HalfPrecisionLogits, MadeOnceBesideTheModelAndDecodingTheReferenceIds) {
    Model::LoadOptions half;
    half.halfPrecisionLogits = true;
    auto model = Model::load(dir_, half);
    ASSERT_NE(model->halfTokens(), nullptr) << model->halfTokensProblem();
    const auto file = dir_ / "model.safetensors.tokens-f16";
    EXPECT_EQ(model->halfTokens()->path(), std::filesystem::canonical(file));
    EXPECT_EQ(std::filesystem::file_size(file), 128u + 51865u * 384u * 2u);
    auto written = std::filesystem::last_write_time(file);
    // A second load maps the same file.
    auto again = Model::load(dir_, half);
    ASSERT_NE(again->halfTokens(), nullptr);
    EXPECT_EQ(std::filesystem::last_write_time(file), written);

    auto ref = reference();
    Session session(model);
    for (const auto& c : ref["cases"]) {
        SCOPED_TRACE(c["name"].get<std::string>());
        encodeCase(session, c);
        DecodeOptions o;
        o.language = model->generation().languageId(c["language"].get<std::string>());
        o.timestamps = c["timestamps"].get<bool>();
        auto prompt = c["prompt"].get<std::vector<int>>();
        if (!prompt.empty()) o.prompt.assign(prompt.begin() + 1, prompt.end());
        o.temperatures = {0.0f};
        EXPECT_EQ(session.decode(o).ids(), c["sequence"].get<std::vector<int>>());
    }
}

TEST_F(HalfPrecisionLogits, RemadeWhenTheModelChanges) {
    Model::LoadOptions half;
    half.halfPrecisionLogits = true;
    const auto file = dir_ / "model.safetensors.tokens-f16";
    {
        auto model = Model::load(dir_, half);
        ASSERT_NE(model->halfTokens(), nullptr);
    }
    // The model file replaced: its time changes, and the copy is made again.
    auto before = std::filesystem::last_write_time(file);
    std::filesystem::last_write_time(dir_ / "model.safetensors", before + std::chrono::seconds(5));
    auto model = Model::load(dir_, half);
    ASSERT_NE(model->halfTokens(), nullptr);
    EXPECT_NE(std::filesystem::last_write_time(file), before);
}

TEST_F(HalfPrecisionLogits, SinglePrecisionWhereTheCopyCannotBeWritten) {
    // Something else holds the copy's name (a folder, which even root cannot
    // replace with a file).
    std::filesystem::create_directory(dir_ / "model.safetensors.tokens-f16");
    Model::LoadOptions half;
    half.halfPrecisionLogits = true;
    auto model = Model::load(dir_, half);
    EXPECT_EQ(model->halfTokens(), nullptr);
    EXPECT_NE(model->halfTokensProblem().find("cannot write"), std::string::npos)
        << model->halfTokensProblem();
    expectNoTemporaryFiles();
}

// The silent window's encoding is kept beside the model file by the first
// process that makes it; the next maps it and encodes the same, and a file
// that is stale, damaged or cut short is made again.
class KeptSilentWindow : public ModelCopy {
protected:
    std::filesystem::path file() const { return dir_ / "model.safetensors.silent-window"; }
    // The encoder's output for goforward with the silent tail, made or
    // mapped by a fresh load.
    std::vector<float> encodeWithTail(const std::shared_ptr<const Model>& model) const {
        Session session(model);
        auto samples = readPcm(pcmPath(reference()["cases"][0]["pcm"]));
        session.encode(session.frontEnd().compute(samples, LogMel::framesFor(samples.size(), 2.0)),
                       Session::Tail::silence);
        EXPECT_EQ(session.encodedPositions(), 1500);
        auto out = session.encoderOutput();
        return {out.begin(), out.end()};
    }
};

TEST_F(KeptSilentWindow, MadeOnceThenMappedWithTheSameEncoding) {
    Model::LoadOptions inMemory;
    inMemory.keepSilentWindow = false;
    const auto computed = encodeWithTail(Model::load(dir_, inMemory));
    EXPECT_FALSE(std::filesystem::exists(file()));

    auto first = Model::load(dir_);
    EXPECT_EQ(encodeWithTail(first), computed);
    EXPECT_EQ(first->silentWindowProblem(), "");
    ASSERT_TRUE(std::filesystem::exists(file()));
    // The encoding and each of the 4 decoder layers' keys and values.
    EXPECT_EQ(std::filesystem::file_size(file()), 128u + 9u * 1500u * 384u * 4u);
    const auto written = std::filesystem::last_write_time(file());

    auto second = Model::load(dir_);
    EXPECT_EQ(encodeWithTail(second), computed);
    EXPECT_EQ(std::filesystem::last_write_time(file()), written);  // mapped, not made again
    expectNoTemporaryFiles();
}

TEST_F(KeptSilentWindow, MadeAgainWhenStaleOrDamaged) {
    Model::LoadOptions inMemory;
    inMemory.keepSilentWindow = false;
    const auto computed = encodeWithTail(Model::load(dir_, inMemory));
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& file, const std::filesystem::path& model)> spoil;
    };
    const Case cases[] = {
        {"a value changed",
         [](const auto& f, const auto&) {
             std::fstream io(f, std::ios::in | std::ios::out | std::ios::binary);
             const auto middle = static_cast<std::streamoff>(std::filesystem::file_size(f) / 2);
             io.seekg(middle);
             const char was = static_cast<char>(io.get());
             io.seekp(middle);
             io.put(static_cast<char>(was ^ 0x55));
         }},
        {"cut short", [](const auto& f, const auto&) { std::filesystem::resize_file(f, 4096); }},
        {"the model file replaced",
         [](const auto& f, const auto& model) {
             std::filesystem::last_write_time(model,
                                              std::filesystem::last_write_time(f) + std::chrono::seconds(5));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        encodeWithTail(Model::load(dir_));
        ASSERT_TRUE(std::filesystem::exists(file()));
        c.spoil(file(), dir_ / "model.safetensors");
        const auto spoiled = std::filesystem::last_write_time(file());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // so that a new file has a new time
        EXPECT_EQ(encodeWithTail(Model::load(dir_)), computed);
        EXPECT_NE(std::filesystem::last_write_time(file()), spoiled);
    }
}

TEST_F(KeptSilentWindow, ComputedInMemoryWhereItCannotBeKept) {
    std::filesystem::create_directory(file());  // something else holds its name
    Model::LoadOptions inMemory;
    inMemory.keepSilentWindow = false;
    const auto computed = encodeWithTail(Model::load(dir_, inMemory));
    auto model = Model::load(dir_);
    EXPECT_EQ(encodeWithTail(model), computed);
    EXPECT_NE(model->silentWindowProblem().find("cannot write"), std::string::npos)
        << model->silentWindowProblem();
    expectNoTemporaryFiles();
}

}  // namespace
