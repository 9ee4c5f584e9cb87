// Benchmark helper: the cepstral mean of speech, as the decoder's front end
// computes it, for the prior a stream starts from (the layer's
// DecoderTuning::cepstralPrior). Each 16 kHz 16-bit mono raw file is decoded
// as one utterance with the installed model; the mean is taken over the
// frames the voice-activity detection lets through. Prints each file's mean,
// then the mean of the files' means (each file counts once, whatever its
// length).
//
//   cepstral_mean FILE...
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <pocketsphinx.h>
#include <sphinxbase/err.h>
#include <sphinxbase/feat.h>

int main(int argc, char** argv) {
    err_set_logfp(nullptr);
    const std::string root = "/usr/share/pocketsphinx/model/en-us";
    const std::string hmm = root + "/en-us", lm = root + "/en-us.lm.bin", dict = root + "/cmudict-en-us.dict";
    std::vector<double> total;
    int files = 0;
    for (int i = 1; i < argc; ++i) {
        cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(),
                                       "-dict", dict.c_str(), "-fwdflat", "no", "-bestpath", "no", nullptr);
        ps_decoder_t* ps = config ? ps_init(config) : nullptr;
        if (!ps) {
            std::fprintf(stderr, "cannot load the model\n");
            return 1;
        }
        std::ifstream in(argv[i], std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), {}};
        ps_start_utt(ps);
        ps_process_raw(ps, reinterpret_cast<const int16*>(bytes.data()), bytes.size() / 2, FALSE, FALSE);
        const cmn_t* cmn = ps_get_feat(ps)->cmn_struct;
        std::printf("%-40s %5d frames:", argv[i], cmn->nframe);
        if (total.empty()) total.assign(static_cast<std::size_t>(cmn->veclen), 0.0);
        for (int k = 0; k < cmn->veclen && cmn->nframe > 0; ++k) {
            const double m = cmn->sum[k] / cmn->nframe;
            total[static_cast<std::size_t>(k)] += m;
            std::printf(" %.2f", m);
        }
        files += cmn->nframe > 0;
        std::printf("\n");
        ps_end_utt(ps);
        ps_free(ps);
        cmd_ln_free_r(config);
    }
    std::printf("mean of %d files:", files);
    for (double t : total) std::printf(" %.2f", files ? t / files : 0.0);
    std::printf("\n");
    return 0;
}
