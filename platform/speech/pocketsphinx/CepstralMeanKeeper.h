#pragma once
#include <vector>

#include <pocketsphinx.h>
#include <sphinxbase/feat.h>

namespace platform::pocketsphinx {

// The decoder normalizes cepstra by a running mean that it updates at the end
// of every utterance (and within long ones) from all the frames its
// voice-activity detection let through; it starts with no frames, so the
// first update replaces the model's initial mean outright. On a quiet lead-in
// (near-digital silence, low noise) that detection fires on the noise floor
// before it has learnt it, so the noise becomes an "utterance" with no words,
// and its mean, lying far below any speech, becomes the mean: the first real
// utterance is then normalized wrongly and comes out garbled. Only utterances
// in which words were recognized may teach the mean; after one without, the
// mean goes back to what it was.
class CepstralMeanKeeper {
public:
    // Remembers the mean as it is before an utterance.
    void save(ps_decoder_t* ps);
    // Puts the remembered mean back, after an utterance without words.
    void restore(ps_decoder_t* ps);
    // How many frames the decoder's running sums hold, and the sums.
    struct Totals {
        int frames = 0;
        std::vector<double> sum;
    };
    static Totals totals(ps_decoder_t* ps);
    // The remembered mean.
    std::vector<float> savedMean() const { return {mean_.begin(), mean_.end()}; }
    // The mean that the next frames are normalized by.
    static void setMean(ps_decoder_t* ps, const std::vector<float>& mean);

private:
    bool saved_ = false;
    std::vector<mfcc_t> mean_, sum_;
    int32 nframe_ = 0;
};

}  // namespace platform::pocketsphinx
