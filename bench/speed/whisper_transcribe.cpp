// Transcribes raw 16 kHz s16 mono PCM with a Whisper-family model folder and
// prints the token ids and the time each stage took.
//
//   whisper_transcribe <model dir> <file.raw> [--language en] [--timestamps]
//       [--frames N | --real [padding seconds]] [--tail] [--threads N]
//       [--repeat N] [--seconds S] [--half]
//
// --real encodes the audio's own length (plus padding) instead of a padded
// 30 s window; --tail has the decoder see a silent window's encoding past it; --seconds cuts or pads the
// input with silence to S seconds, for encoder timings at fixed lengths; --repeat runs it again and prints
// the minimum and median of each stage.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "platform/speech/whisper/Error.h"
#include "platform/speech/whisper/Model.h"
#include "platform/speech/whisper/Session.h"

using namespace platform::whisper;

namespace {

double msSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

void printStat(const char* what, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::printf("%s: min %.2f median %.2f\n", what, v.front(), v[v.size() / 2]);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: whisper_transcribe <model dir> <file.raw> [options]\n");
        return 2;
    }
    std::string language = "en";
    bool timestamps = false, real = false, tail = false, half = false;
    double padding = 0, seconds = -1;
    int frames = kWindowFrames, threads = 2, repeat = 1;
    for (int i = 3; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--language")
            language = next();
        else if (a == "--timestamps")
            timestamps = true;
        else if (a == "--half")
            half = true;
        else if (a == "--tail")
            tail = true;
        else if (a == "--frames")
            frames = std::atoi(next().c_str());
        else if (a == "--real") {
            real = true;
            if (i + 1 < argc && argv[i + 1][0] != '-') padding = std::atof(next().c_str());
        } else if (a == "--threads")
            threads = std::atoi(next().c_str());
        else if (a == "--repeat")
            repeat = std::max(1, std::atoi(next().c_str()));
        else if (a == "--seconds")
            seconds = std::atof(next().c_str());
        else {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            return 2;
        }
    }
    std::ifstream in(argv[2], std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> samples(bytes.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        auto lo = static_cast<unsigned char>(bytes[2 * i]), hi = static_cast<unsigned char>(bytes[2 * i + 1]);
        samples[i] = static_cast<float>(static_cast<std::int16_t>(lo | (hi << 8))) / 32768.0f;
    }
    if (seconds >= 0) samples.resize(static_cast<std::size_t>(seconds * kSampleRate), 0.0f);

    try {
        auto t0 = std::chrono::steady_clock::now();
        setComputeThreads(threads);
        Model::LoadOptions loadOptions;
        loadOptions.halfPrecisionLogits = half;
        auto model = Model::load(argv[1], loadOptions);
        if (half && !model->halfTokens())
            std::fprintf(stderr, "no half-precision logits: %s\n", model->halfTokensProblem().c_str());
        std::printf("load: %.1f ms\n", msSince(t0));
        Session session(model);
        DecodeOptions options;
        options.language = model->generation().languageId(language);
        options.timestamps = timestamps;
        options.temperatures = {0.0f};
        if (real) frames = LogMel::framesFor(samples.size(), padding);
        std::vector<double> mel, enc, dec, perToken;
        Transcription result;
        for (int r = 0; r < repeat; ++r) {
            auto t = std::chrono::steady_clock::now();
            Features f = session.frontEnd().compute(samples, frames);
            mel.push_back(msSince(t));
            t = std::chrono::steady_clock::now();
            session.encode(f, tail ? Session::Tail::silence : Session::Tail::none);
            enc.push_back(msSince(t));
            t = std::chrono::steady_clock::now();
            result = session.decode(options);
            dec.push_back(msSince(t));
            perToken.push_back(dec.back() / static_cast<double>(result.tokens.size() + 1));
        }
        std::printf("frames %d positions %d threads %d\n", frames, session.encodedPositions(),
                    computeThreads());
        std::printf("ids:");
        for (int id : result.ids()) std::printf(" %d", id);
        std::printf("\navg_logprob %.4f no_speech_prob %.4f temperature %.1f end_of_text %d tokens %zu\n",
                    result.avgLogProb, result.noSpeechProb, result.temperature, result.endOfText ? 1 : 0,
                    result.tokens.size());
        printStat("log-mel ms", mel);
        printStat("encoder ms", enc);
        printStat("decode ms", dec);
        printStat("decode ms per token (prompt included)", perToken);
    } catch (const Error& e) {
        std::fprintf(stderr, "whisper_transcribe: %s\n", e.what());
        return 1;
    }
    return 0;
}
