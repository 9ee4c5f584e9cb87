// The model file readers on arbitrary bytes: the safetensors header, and the
// same bytes as config.json and generation_config.json. Damage must end in
// the recognizer's Error, and whatever is accepted must lie inside the input.
#include <cstdint>
#include <numeric>
#include <span>
#include <string>

#include "FuzzSupport.h"
#include "platform/speech/whisper/Error.h"
#include "platform/speech/whisper/Model.h"
#include "platform/speech/whisper/SafeTensors.h"

using platform::whisper::Error;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
    try {
        auto st = platform::whisper::SafeTensors::parse(bytes, "fuzz");
        for (const auto& [name, info] : st.tensors()) {
            FUZZ_CHECK(info.begin <= info.end && info.end <= size);
            if (info.dtype != platform::whisper::DType::f32) continue;
            std::span<const float> values;
            try {
                values = st.f32(name, info.shape);
            } catch (const Error& e) {
                // Only a tensor the file places off its elements' alignment is refused.
                FUZZ_CHECK(std::string(e.what()).find("not aligned") != std::string::npos);
                continue;
            }
            const auto* first = reinterpret_cast<const std::uint8_t*>(values.data());
            FUZZ_CHECK(first >= data && first + values.size_bytes() <= data + size);
            std::size_t elements = 1;
            for (auto d : info.shape) elements *= static_cast<std::size_t>(d);
            FUZZ_CHECK(values.size() == elements);
            // Every element is read, so a range past the input shows up under ASan.
            volatile float sum = std::accumulate(values.begin(), values.end(), 0.0f);
            (void)sum;
        }
    } catch (const Error& e) {
        FUZZ_CHECK(std::string(e.what()).find("fuzz") == 0);
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        auto c = platform::whisper::Model::parseConfig(text);
        FUZZ_CHECK(c.dModel > 0 && c.dModel % c.encoderHeads == 0 && c.dModel % c.decoderHeads == 0);
    } catch (const Error& e) {
        FUZZ_CHECK(std::string(e.what()).find("config.json") != std::string::npos);
    }
    try {
        auto g = platform::whisper::Model::parseGenerationConfig(text);
        FUZZ_CHECK(g.noTimestampsTokenId >= 2);
        for (int id : g.suppressTokens) FUZZ_CHECK(id >= 0);
    } catch (const Error& e) {
        FUZZ_CHECK(std::string(e.what()).find("generation_config.json") != std::string::npos);
    }
    return 0;
}
