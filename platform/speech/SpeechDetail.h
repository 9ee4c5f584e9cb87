#pragma once
// What the speech layer's engines share and its callers never see:
// the layer's error codes and futures that are settled already.
#include <future>
#include <string>

#include "platform/foundation/NSError.h"
#include "platform/speech/Speech.h"

namespace platform::speech_detail {

// Error codes of the layer, in kSpeechErrorDomain.
enum Code : long {
    kAssetsNotInstalled = 1,
    kModelLoadFailed = 2,
    kContextFailed = 3,
    kAlreadyStarted = 4,
    kNotStarted = 5,
    kAlreadyFinishing = 6,
    kDecodingFailed = 7,
    kNoEngine = 8,
};

inline NSError makeError(long code, std::string description) {
    return NSError{kSpeechErrorDomain, code, std::move(description)};
}

template <typename T>
std::future<T> ready(T value) {
    std::promise<T> p;
    p.set_value(std::move(value));
    return p.get_future();
}

inline std::future<void> readyVoid() {
    std::promise<void> p;
    p.set_value();
    return p.get_future();
}

template <typename T>
std::future<T> failed(NSError error) {
    std::promise<T> p;
    p.set_exception(std::make_exception_ptr(NSErrorException(std::move(error))));
    return p.get_future();
}

}  // namespace platform::speech_detail
