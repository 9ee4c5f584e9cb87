#pragma once
// The layer's error value and exception type: every stand-in reports its
// failures through one of these two, whatever Linux component is behind it.
#include <exception>
#include <optional>
#include <string>

namespace platform {

// The domain of failures that carry an errno as their code.
inline constexpr const char* kPOSIXErrorDomain = "NSPOSIXErrorDomain";

// A failure reported as a value: where it came from, a code, and a sentence
// a person can act on.
struct NSError {
    std::string domain;
    long code = 0;
    std::string localizedDescription;

    // The full descriptive text, as shown in diagnostics and "failed" events.
    const std::string& description() const { return localizedDescription; }
};

// A failure raised by a stand-in where the platform raises its exception.
// Either part may be absent.
class NSException : public std::exception {
public:
    NSException(std::optional<std::string> name, std::optional<std::string> reason)
        : name_(std::move(name)),
          reason_(std::move(reason)),
          what_(reason_ ? *reason_ : std::string("platform exception")) {}

    const std::optional<std::string>& name() const { return name_; }
    const std::optional<std::string>& reason() const { return reason_; }
    const char* what() const noexcept override { return what_.c_str(); }

private:
    std::optional<std::string> name_;
    std::optional<std::string> reason_;
    std::string what_;
};

// Thrown across the asynchronous calls of the layer (futures) so that the
// caller gets the error value back intact.
class NSErrorException : public std::exception {
public:
    explicit NSErrorException(NSError error) : error_(std::move(error)) {}
    const NSError& error() const { return error_; }
    const char* what() const noexcept override { return error_.localizedDescription.c_str(); }

private:
    NSError error_;
};

}  // namespace platform
