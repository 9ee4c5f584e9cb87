#include "platform/speech/pocketsphinx/HotwordModel.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <sstream>

#include "platform/speech/SpeechDetail.h"
#include "platform/speech/pocketsphinx/Handles.h"

namespace platform::pocketsphinx {

using namespace speech_detail;

namespace {
constexpr const char* kDefaultSearch = "_default";
constexpr const char* kHotwordSearch = "hotwords";
}  // namespace

// Lower-case words of a phrase with surrounding punctuation removed (the
// dictionary's spelling); apostrophes inside words stay.
std::vector<std::string> phraseWords(const std::string& phrase) {
    std::vector<std::string> words;
    std::istringstream in(phrase);
    std::string w;
    while (in >> w) {
        for (char& c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto keep = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
        auto b = std::find_if(w.begin(), w.end(), keep);
        auto e = std::find_if(w.rbegin(), w.rend(), keep).base();
        if (b < e) words.emplace_back(b, e);
    }
    return words;
}

// A bigram model in ARPA text form over the given phrases.
std::string phraseModelArpa(const std::vector<std::vector<std::string>>& phrases) {
    std::map<std::string, double> unigrams;                         // word -> count
    std::map<std::pair<std::string, std::string>, double> bigrams;  // (a, b) -> count
    std::map<std::string, double> histories;                        // a -> count as history
    double tokens = 0;
    for (const auto& p : phrases) {
        std::string prev = "<s>";
        for (const auto& w : p) {
            unigrams[w] += 1;
            tokens += 1;
            bigrams[{prev, w}] += 1;
            histories[prev] += 1;
            prev = w;
        }
        bigrams[{prev, "</s>"}] += 1;
        histories[prev] += 1;
        unigrams["</s>"] += 1;
        tokens += 1;
    }
    std::ostringstream arpa;
    arpa.precision(6);
    arpa << "\\data\\\nngram 1=" << unigrams.size() + 1 << "\nngram 2=" << bigrams.size()
         << "\n\n\\1-grams:\n";
    constexpr double kBackoff = -0.30103;  // log10(0.5)
    arpa << "-99 <s> " << kBackoff << "\n";
    for (const auto& [w, n] : unigrams) {
        arpa << std::log10(n / tokens) << ' ' << w;
        if (w != "</s>") arpa << ' ' << kBackoff;
        arpa << '\n';
    }
    arpa << "\n\\2-grams:\n";
    for (const auto& [ab, n] : bigrams)
        arpa << std::log10(n / histories[ab.first]) << ' ' << ab.first << ' ' << ab.second << '\n';
    arpa << "\n\\end\\\n";
    return arpa.str();
}

void applyHotwords(ps_decoder_t* ps, cmd_ln_t* config, float weight,
                   const std::vector<std::string>& phrases) {
    std::vector<std::vector<std::string>> usable;
    for (const auto& phrase : phrases) {
        std::vector<std::string> words;
        for (auto& w : phraseWords(phrase)) {
            // A word the dictionary lacks cannot be pronounced by this decoder.
            if (DecoderString(ps_lookup_word(ps, w.c_str()))) words.push_back(w);
        }
        if (!words.empty()) usable.push_back(std::move(words));
    }
    if (usable.empty()) {
        if (ps_set_search(ps, kDefaultSearch) < 0)
            throw NSErrorException(makeError(kContextFailed, "could not restore the main language model"));
        return;
    }
    const std::string arpa = phraseModelArpa(usable);
    NgramModelHandle hot;
    {
        // The model is read from an anonymous in-memory file: nothing lands on disk.
        const FileDescriptor fd(memfd_create("hotwords.arpa", MFD_CLOEXEC));
        if (fd.get() < 0)
            throw NSErrorException(makeError(
                kContextFailed, "could not build the hotword model: out of file descriptors or memory"));
        if (::write(fd.get(), arpa.data(), arpa.size()) == static_cast<ssize_t>(arpa.size())) {
            const std::string path = "/proc/self/fd/" + std::to_string(fd.get());
            hot.reset(ngram_model_read(config, path.c_str(), NGRAM_ARPA, ps_get_logmath(ps)));
        }
    }
    ngram_model_t* base = ps_get_lm(ps, kDefaultSearch);  // the decoder's own
    if (!hot || !base)
        throw NSErrorException(makeError(kContextFailed, "could not build the hotword language model"));
    // The set holds references of its own to both models.
    ngram_model_t* models[2] = {base, hot.get()};
    char mainName[] = "main", hotName[] = "hotwords";
    char* names[2] = {mainName, hotName};
    const float32 weights[2] = {1.0f - weight, weight};
    const NgramModelHandle set(ngram_model_set_init(config, models, names, weights, 2));
    if (!set)
        throw NSErrorException(
            makeError(kContextFailed, "could not combine the hotword and main language models"));
    // Replacing the hotword search frees the old one: never while it is current.
    // The search keeps a reference of its own to the set.
    const bool ok = ps_set_search(ps, kDefaultSearch) == 0 && ps_set_lm(ps, kHotwordSearch, set.get()) == 0 &&
                    ps_set_search(ps, kHotwordSearch) == 0;
    if (!ok)
        throw NSErrorException(makeError(kContextFailed, "the decoder refused the hotword language model"));
}

}  // namespace platform::pocketsphinx
