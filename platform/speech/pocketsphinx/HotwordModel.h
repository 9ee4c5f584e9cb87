#pragma once
// Hotwords as a language model: the phrases become a small bigram model that
// is interpolated into the recognizer's main one, so that they are favoured
// without shutting out everything else.
#include <string>
#include <vector>

#include <pocketsphinx.h>

namespace platform::pocketsphinx {

// Lower-case words of a phrase with surrounding punctuation removed (the
// dictionary's spelling); apostrophes inside words stay.
std::vector<std::string> phraseWords(const std::string& phrase);

// A bigram model in ARPA text form over the given phrases.
std::string phraseModelArpa(const std::vector<std::vector<std::string>>& phrases);

// Interpolates a model of the phrases into the decoder's main one, or goes
// back to the main model alone when no phrase can be pronounced (a word the
// dictionary lacks cannot be). `weight` is the phrases' share of the
// interpolation. Only between utterances. Throws NSErrorException.
void applyHotwords(ps_decoder_t* ps, cmd_ln_t* config, float weight, const std::vector<std::string>& phrases);

}  // namespace platform::pocketsphinx
