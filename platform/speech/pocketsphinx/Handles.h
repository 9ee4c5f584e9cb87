#pragma once
// Owned handles of the decoder's C interface, each freed by its own call.
#include <unistd.h>

#include <memory>

#include <pocketsphinx.h>
#include <sphinxbase/ngram_model.h>

namespace platform::pocketsphinx {

struct DecoderFree {
    void operator()(ps_decoder_t* ps) const { ps_free(ps); }
};
struct ConfigFree {
    void operator()(cmd_ln_t* config) const { cmd_ln_free_r(config); }
};
struct NgramModelFree {
    void operator()(ngram_model_t* model) const { ngram_model_free(model); }
};
// Strings the decoder allocates for its caller (ps_lookup_word).
struct DecoderStringFree {
    void operator()(char* s) const { ckd_free(s); }
};

using DecoderHandle = std::unique_ptr<ps_decoder_t, DecoderFree>;
using ConfigHandle = std::unique_ptr<cmd_ln_t, ConfigFree>;
using NgramModelHandle = std::unique_ptr<ngram_model_t, NgramModelFree>;
using DecoderString = std::unique_ptr<char, DecoderStringFree>;

// A file descriptor, closed with its owner; the in-memory files the decoder
// reads its extra models and parameters from.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    void reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

}  // namespace platform::pocketsphinx
