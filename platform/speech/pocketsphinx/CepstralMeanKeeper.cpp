#include "platform/speech/pocketsphinx/CepstralMeanKeeper.h"

#include <algorithm>

namespace platform::pocketsphinx {

namespace {
cmn_t* cepstralMeanOf(ps_decoder_t* ps) {
    feat_t* feat = ps_get_feat(ps);
    return feat ? feat->cmn_struct : nullptr;
}
}  // namespace

void CepstralMeanKeeper::save(ps_decoder_t* ps) {
    saved_ = false;
    const cmn_t* cmn = cepstralMeanOf(ps);
    if (!cmn) return;
    mean_.assign(cmn->cmn_mean, cmn->cmn_mean + cmn->veclen);
    sum_.assign(cmn->sum, cmn->sum + cmn->veclen);
    nframe_ = cmn->nframe;
    saved_ = true;
}

void CepstralMeanKeeper::restore(ps_decoder_t* ps) {
    cmn_t* cmn = cepstralMeanOf(ps);
    if (!saved_ || !cmn || static_cast<std::size_t>(cmn->veclen) != mean_.size()) return;
    std::copy(mean_.begin(), mean_.end(), cmn->cmn_mean);
    std::copy(sum_.begin(), sum_.end(), cmn->sum);
    cmn->nframe = nframe_;
}

CepstralMeanKeeper::Totals CepstralMeanKeeper::totals(ps_decoder_t* ps) {
    const cmn_t* cmn = cepstralMeanOf(ps);
    if (!cmn) return {};
    return {cmn->nframe, std::vector<double>(cmn->sum, cmn->sum + cmn->veclen)};
}

void CepstralMeanKeeper::setMean(ps_decoder_t* ps, const std::vector<float>& mean) {
    cmn_t* cmn = cepstralMeanOf(ps);
    if (!cmn || static_cast<std::size_t>(cmn->veclen) != mean.size()) return;
    for (std::size_t i = 0; i < mean.size(); ++i) cmn->cmn_mean[i] = static_cast<mfcc_t>(mean[i]);
}

}  // namespace platform::pocketsphinx
