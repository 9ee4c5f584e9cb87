// Benchmark helper: decodes 16 kHz 16-bit mono raw files through the speech
// layer with adjustable decoder settings, printing each file's final text on
// one line (utterances joined by spaces). Used by bench/speed/transcribe.py to pick
// the decoder passes and the hotword weight; the program itself has no such
// knobs.
//
//   transcribe_tune [--passes yes|no] [--weight W] [--hotword PHRASE]... [--option -NAME VALUE]...
//                   [--word-silence yes|no] [--max-word FRAMES] [--max-utterance FRAMES]
//                   [--bestpath yes|no] [--warm-up yes|no] [--warm-up-frames N] [--warm-up-floor C0]
//                   [--prior-frames N]
//                   [--timed] FILE...
//
// With --timed each final is printed as "START END TEXT" (seconds), and each
// file ends with an empty line.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/speech/Speech.h"
#include "platform/speech/pocketsphinx/DecoderTuning.h"

using namespace platform;

int main(int argc, char** argv) {
    std::vector<std::string> hotwords, files;
    bool timed = false;
    auto& tuning = pocketsphinx::decoderTuning();
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--passes" && i + 1 < argc) {
            tuning.fwdflat = tuning.bestpath = std::strcmp(argv[++i], "yes") == 0;
        } else if (a == "--bestpath" && i + 1 < argc) {
            tuning.bestpath = std::strcmp(argv[++i], "yes") == 0;
        } else if (a == "--warm-up" && i + 1 < argc) {
            tuning.warmUp = std::strcmp(argv[++i], "yes") == 0;
        } else if (a == "--warm-up-frames" && i + 1 < argc) {
            tuning.warmUpFrames = std::stoi(argv[++i]);
        } else if (a == "--warm-up-floor" && i + 1 < argc) {
            tuning.warmUpFloor = std::stof(argv[++i]);
        } else if (a == "--prior-frames" && i + 1 < argc) {
            tuning.priorFrames = std::stoi(argv[++i]);
        } else if (a == "--weight" && i + 1 < argc) {
            tuning.hotwordWeight = std::stof(argv[++i]);
        } else if (a == "--option" && i + 2 < argc) {
            tuning.extra.emplace_back(argv[i + 1], argv[i + 2]);
            i += 2;
        } else if (a == "--word-silence" && i + 1 < argc) {
            tuning.endOnWordSilence = std::strcmp(argv[++i], "yes") == 0;
        } else if (a == "--max-word" && i + 1 < argc) {
            tuning.maxWordFrames = std::stoi(argv[++i]);
        } else if (a == "--max-utterance" && i + 1 < argc) {
            tuning.maxUtteranceFrames = std::stoi(argv[++i]);
        } else if (a == "--timed") {
            timed = true;
        } else if (a == "--hotword" && i + 1 < argc) {
            hotwords.emplace_back(argv[++i]);
        } else {
            files.push_back(a);
        }
    }
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), {}};
        auto module = std::make_shared<SpeechTranscriber>(
            Locale("en_US"), OptionSet<SpeechTranscriber::TranscriptionOption>{},
            OptionSet<SpeechTranscriber::ReportingOption>{},
            OptionSet<SpeechTranscriber::ResultAttributeOption>{
                SpeechTranscriber::ResultAttributeOption::audioTimeRange});
        SpeechAnalyzer analyzer({module});
        if (!hotwords.empty()) {
            AnalysisContext context;
            context.contextualStrings[AnalysisContext::ContextualStringsTag::general] = hotwords;
            analyzer.setContext(context).get();
        }
        auto format = SpeechAnalyzer::bestAvailableAudioFormat({module}).get();
        AnalyzerInputStream queue;
        analyzer.start(queue).get();
        std::string text;
        std::thread collect([&] {
            while (auto r = module->results().next()) {
                if (!r->isFinal) continue;
                if (timed) {
                    char times[64];
                    std::snprintf(times, sizeof times, "%.3f %.3f ", r->range.start.seconds(),
                                  r->range.end().seconds());
                    text += times + r->text.characters() + "\n";
                } else {
                    text += (text.empty() ? "" : " ") + r->text.characters();
                }
            }
        });
        const auto* samples = reinterpret_cast<const std::int16_t*>(bytes.data());
        const std::size_t n = bytes.size() / 2;
        auto producer = queue.continuation();
        for (std::size_t i = 0; i < n; i += 1600) {
            const auto k = static_cast<AVAudioFrameCount>(std::min<std::size_t>(1600, n - i));
            auto buffer = AVAudioPCMBuffer::initWithPCMFormat(format, k);
            buffer->setFrameLength(k);
            std::copy(samples + i, samples + i + k, buffer->int16ChannelData());
            producer.yield({buffer});
        }
        producer.finish();
        analyzer.finalizeAndFinishThroughEndOfInput().get();
        collect.join();
        std::printf("%s\n", text.c_str());
        std::fflush(stdout);
    }
    return 0;
}
