// Damaged or unexpected model files end in an Error that says what is wrong,
// never in a crash or a read outside the file.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/speech/whisper/Error.h"
#include "platform/speech/whisper/Model.h"
#include "platform/speech/whisper/SafeTensors.h"
#include "tests/whisper/HubCache.h"

using namespace platform::whisper;
namespace fs = std::filesystem;

namespace {

// A safetensors file: the header's length as a little-endian u64, the
// header padded with spaces to a multiple of 8 bytes (so the data starts
// aligned, as the format's writers do), then `data` bytes of zeros.
std::vector<std::byte> file(std::string header, std::size_t data, std::uint64_t length = ~0ull) {
    while (header.size() % 8) header += ' ';
    if (length == ~0ull) length = header.size();
    std::vector<std::byte> out(8);
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::byte>((length >> (8 * i)) & 0xff);
    for (char c : header) out.push_back(static_cast<std::byte>(c));
    out.resize(out.size() + data, std::byte{0});
    return out;
}

std::string errorOf(const std::vector<std::byte>& bytes) {
    try {
        SafeTensors::parse(bytes, "test.safetensors");
    } catch (const Error& e) {
        return e.what();
    }
    return "";
}

TEST(SafeTensorsHeader, DamageIsAnErrorThatSaysWhat) {
    const std::string tensor = R"("w":{"dtype":"F32","shape":[2,2],"data_offsets":[0,16]})";
    struct Case {
        const char* what;
        std::vector<std::byte> bytes;
        const char* message;
    } cases[] = {
        {"shorter than the length field", std::vector<std::byte>(5), "shorter"},
        {"a zero length", file("{}", 16, 0), "does not fit"},
        {"a length past the end", file("{" + tensor + "}", 16, 4096), "does not fit"},
        {"a length near 2^64", file("{}", 16, ~0ull - 3), "does not fit"},
        {"a header cut inside its JSON", file("{" + tensor + "}", 0, 20), "not valid JSON"},
        {"not JSON", file("{dtype: F32}", 16), "not valid JSON"},
        {"not an object", file("[1, 2]", 16), "not a JSON object"},
        {"a tensor that is a number", file(R"({"w": 3})", 16), "\"w\" is not an object"},
        {"no dtype", file(R"({"w":{"shape":[4],"data_offsets":[0,16]}})", 16), "no dtype"},
        {"no shape", file(R"({"w":{"dtype":"F32","data_offsets":[0,16]}})", 16), "no shape"},
        {"one offset", file(R"({"w":{"dtype":"F32","shape":[4],"data_offsets":[0]}})", 16), "data_offsets"},
        {"a negative dimension", file(R"({"w":{"dtype":"F32","shape":[-4],"data_offsets":[0,16]}})", 16),
         "not a valid size"},
        {"a fractional dimension", file(R"({"w":{"dtype":"F32","shape":[4.5],"data_offsets":[0,16]}})", 16),
         "not a valid size"},
        {"a string offset", file(R"({"w":{"dtype":"F32","shape":[4],"data_offsets":["0",16]}})", 16),
         "not a valid size"},
        {"offsets reversed", file(R"({"w":{"dtype":"F32","shape":[0],"data_offsets":[16,8]}})", 16),
         "outside"},
        {"offsets past the data", file(R"({"w":{"dtype":"F32","shape":[4],"data_offsets":[16,32]}})", 16),
         "outside"},
        {"offsets near 2^64",
         file(
             R"({"w":{"dtype":"F32","shape":[4],"data_offsets":[18446744073709551600,18446744073709551615]}})",
             16),
         "not a valid size"},
        {"bytes that do not fit the shape",
         file(R"({"w":{"dtype":"F32","shape":[3],"data_offsets":[0,16]}})", 16), "16 bytes for shape [3]"},
        {"a shape whose product overflows",
         file(R"({"w":{"dtype":"F32","shape":[4294967296,4294967296,16],"data_offsets":[0,16]}})", 16),
         "too large"},
        {"metadata that is not an object", file(R"({"__metadata__":[1],)" + tensor + "}", 16),
         "__metadata__"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string message = errorOf(c.bytes);
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
        EXPECT_NE(message.find("test.safetensors"), std::string::npos) << message;
    }
}

TEST(SafeTensorsHeader, TensorsAreCheckedByNameTypeShapeAndAlignment) {
    auto bytes =
        file(R"({"__metadata__":{"format":"pt"},"w":{"dtype":"F32","shape":[2,2],"data_offsets":[0,16]},)"
             R"("h":{"dtype":"F16","shape":[4],"data_offsets":[16,24]},)"
             R"("odd":{"dtype":"F32","shape":[1],"data_offsets":[25,29]}})",
             32);
    float one = 1.0f;
    std::size_t dataStart = bytes.size() - 32;
    std::memcpy(bytes.data() + dataStart + 4, &one, sizeof one);
    auto st = SafeTensors::parse(bytes, "test.safetensors");
    auto w = st.f32("w", {2, 2});
    ASSERT_EQ(w.size(), 4u);
    EXPECT_EQ(w[1], 1.0f);
    auto fails = [&](const char* name, const std::vector<std::int64_t>& shape, const char* message) {
        try {
            st.f32(name, shape);
            ADD_FAILURE() << name << " was accepted";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
        }
    };
    fails("w", {4}, "has shape [2, 2], expected [4]");
    fails("missing", {4}, "no tensor missing");
    fails("h", {4}, "is F16, not F32");
    fails("odd", {1}, "not aligned");
}

// The model folder: each file's damage is named.
class ModelFolder : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("whisper-files-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        real_ = whisper_test::snapshot(TEST_MODEL, TEST_COMMIT);
        ASSERT_FALSE(real_.empty()) << TEST_MODEL << " is not in the hub cache";
        fs::copy_file(real_ / "config.json", dir_ / "config.json");
        fs::copy_file(real_ / "generation_config.json", dir_ / "generation_config.json");
    }
    void TearDown() override { fs::remove_all(dir_); }

    void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
    void writeBytes(const std::string& name, const std::vector<std::byte>& bytes) {
        std::ofstream(dir_ / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    std::string loadError() {
        try {
            Model::load(dir_);
        } catch (const Error& e) {
            return e.what();
        }
        return "";
    }
    nlohmann::json json(const std::string& name) {
        std::ifstream in(dir_ / name);
        return nlohmann::json::parse(in);
    }
    // The real file's header, with none of its data.
    std::vector<std::byte> realHeaderOnly() {
        std::ifstream in(real_ / "model.safetensors", std::ios::binary);
        std::vector<char> len(8);
        in.read(len.data(), 8);
        std::uint64_t n = 0;
        for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(len[i]);
        std::string header(n, '\0');
        in.read(header.data(), static_cast<std::streamsize>(n));
        return file(header, 0);
    }

    fs::path dir_, real_;
};

TEST_F(ModelFolder, MissingFilesAreNamed) {
    EXPECT_NE(loadError().find("model.safetensors"), std::string::npos);
    fs::remove(dir_ / "config.json");
    EXPECT_NE(loadError().find("cannot read " + (dir_ / "config.json").string()), std::string::npos);
}

TEST_F(ModelFolder, DamagedConfigsAreNamed) {
    fs::create_symlink(real_ / "model.safetensors", dir_ / "model.safetensors");
    auto config = json("config.json");
    auto generation = json("generation_config.json");
    // `named`: the file the message names (the one changed, unless the
    // weights disagree with it).
    auto check = [&](const std::string& name, const std::string& text, const std::string& message,
                     const std::string& named = "") {
        SCOPED_TRACE(name + ": " + text.substr(0, 60));
        write(name, text);
        std::string error = loadError();
        EXPECT_NE(error.find(message), std::string::npos) << error;
        EXPECT_NE(error.find(named.empty() ? name : named), std::string::npos) << error;
    };
    auto without = [](nlohmann::json j, const char* key) {
        j.erase(key);
        return j.dump();
    };
    auto with = [](nlohmann::json j, const char* key, nlohmann::json v) {
        j[key] = v;
        return j.dump();
    };
    check("config.json", "{\"d_model\": ", "not a JSON object");
    check("config.json", without(config, "d_model"), "no d_model");
    check("config.json", with(config, "d_model", -384), "d_model is not a valid count");
    check("config.json", with(config, "encoder_attention_heads", 5), "does not divide");
    check("config.json", with(config, "vocab_size", "51865"), "vocab_size is not a valid count");
    // Shapes the weights do not have: the tensor is named.
    check("config.json", with(config, "num_mel_bins", 128),
          "model.encoder.conv1.weight has shape [384, 80, 3]", "model.safetensors");
    check("config.json", with(config, "decoder_layers", 5), "no tensor model.decoder.layers.4.",
          "model.safetensors");
    write("config.json", config.dump());
    check("generation_config.json", "[]", "not a JSON object");
    check("generation_config.json", without(generation, "no_timestamps_token_id"),
          "no no_timestamps_token_id");
    check("generation_config.json", with(generation, "suppress_tokens", {1, "x"}), "suppress_tokens");
    check("generation_config.json", with(generation, "lang_to_id", {{"<|en|>", -1}}), "lang_to_id");
    check("generation_config.json", with(generation, "eos_token_id", 60000), "beyond the vocabulary");
}

TEST_F(ModelFolder, DamagedWeightsAreNamed) {
    // The real header over a file cut before its data.
    writeBytes("model.safetensors", realHeaderOnly());
    std::string error = loadError();
    EXPECT_NE(error.find("lies outside the data"), std::string::npos) << error;
    // A sound file that lacks the model's tensors.
    writeBytes("model.safetensors", file(R"({"w":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})", 4));
    error = loadError();
    EXPECT_NE(error.find("no tensor model.encoder.conv1.weight"), std::string::npos) << error;
    // Not a safetensors file at all.
    write("model.safetensors", "<html>404</html>");
    error = loadError();
    EXPECT_NE(error.find("damaged safetensors header"), std::string::npos) << error;
}

}  // namespace
