#include "transcription/Events.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "platform/foundation/PosixIO.h"
#include "platform/foundation/Utf8.h"

namespace {

// Writes all of `bytes` to `fd`, going on after partial writes and signals.
// A host may hand us a non-blocking pipe: "not now" waits until the pipe
// has room again. Returns 0 once all is written, or the error that stopped
// it; *written counts the bytes that did go out.
int writeAll(int fd, const std::string& bytes, std::size_t* written = nullptr) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = platform::posix::writeSome(fd, p, left);
        if (n < 0) {
            // An error or a hang-up wakes the wait too; the next write then fails for good.
            if (platform::posix::wouldBlock(errno) && platform::posix::waitUntilReady(fd, POLLOUT)) continue;
            return errno;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
        if (written) *written += static_cast<std::size_t>(n);
    }
    return 0;
}

// Takes back the first `written` bytes of a line whose rest could not be
// written. Only a regular file allows it: it is cut back to where the line
// began. What went into a pipe or a device is out of reach.
void takeBack(int fd, std::size_t written) {
    struct stat st {};
    if (written == 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    if (end < 0 || static_cast<std::uint64_t>(end) < written) return;
    const off_t start = end - static_cast<off_t>(written);
    while (::ftruncate(fd, start) != 0 && errno == EINTR) {
    }
    ::lseek(fd, start, SEEK_SET);
}

// Guarded by stdoutLock().
int outputError = 0;
std::function<void(int)>* outputFailureHandler = nullptr;

// Texts from the command line are bytes, not necessarily UTF-8; an event
// that carries one must still be written.
std::string argumentText(const std::string& text) { return platform::utf8::toValidUtf8(text); }

std::string shortestFixed(double value) {
    char buf[400];  // the longest fixed form of a double is about 330 characters
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    return std::string(buf, res.ptr);
}

// A rate for people: 16000 Hz, 44100.5 Hz.
std::string hertzText(double rate) { return shortestFixed(rate) + " Hz"; }

// An argument in double quotes, so that an empty one shows; quotes,
// backslashes and control characters escaped, so that it stays on its line.
std::string quotedArgument(const std::string& text) {
    std::string quoted = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (byte < 0x20 || byte == 0x7f) {
            static constexpr char kHex[] = "0123456789abcdef";
            quoted += "\\x";
            quoted += kHex[byte >> 4];
            quoted += kHex[byte & 0xf];
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

Event errorEvent(const std::string& code, const std::string& message) {
    return {{"kind", std::string("error")}, {"code", code}, {"message", message}};
}

}  // namespace

std::mutex& stdoutLock() {
    static std::mutex* lock = new std::mutex;  // never destroyed: other threads may still write at exit
    return *lock;
}

std::string eventLine(const Event& event) {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [key, value] : event) {
        if (const auto* text = std::get_if<std::string>(&value)) {
            object[key] = *text;
        } else {
            const double number = std::get<double>(value);
            if (!std::isfinite(number)) return {};  // JSON has no spelling for it
            object[key] = number;
        }
    }
    std::string json;
    try {
        json = object.dump();
    } catch (const nlohmann::json::type_error&) {
        return {};  // text that is not UTF-8
    }
    // Escape the solidus. Outside strings compact JSON has no "/", and the
    // byte 0x2F never occurs inside a multi-byte UTF-8 sequence.
    std::string line;
    line.reserve(json.size() + 8);
    for (char c : json) {
        if (c == '/') line += '\\';
        line += c;
    }
    line += '\n';
    return line;
}

void emit(const Event& event) {
    const std::string line = eventLine(event);
    if (line.empty()) return;
    std::lock_guard lock(stdoutLock());
    if (outputError != 0) return;
    std::size_t written = 0;
    const int error = writeAll(STDOUT_FILENO, line, &written);
    // A reader that went away is no failure of ours: nobody is left to miss
    // the events (a pipe takes no partial line back, and needs none).
    if (error == 0 || error == EPIPE) return;
    takeBack(STDOUT_FILENO, written);
    outputError = error;
    if (outputFailureHandler && *outputFailureHandler) (*outputFailureHandler)(error);
}

void onOutputFailure(std::function<void(int error)> handler) {
    std::lock_guard lock(stdoutLock());
    // Never destroyed, like the lock: other threads may still write at exit.
    if (!outputFailureHandler) outputFailureHandler = new std::function<void(int)>;
    *outputFailureHandler = std::move(handler);
}

int outputFailure() {
    std::lock_guard lock(stdoutLock());
    return outputError;
}

void logErr(const std::string& message) { writeAll(STDERR_FILENO, kDiagnosticPrefix + message + "\n"); }

void writeErr(const std::string& bytes) { writeAll(STDERR_FILENO, bytes); }

namespace event {

double roundedToMillisecond(double seconds) { return std::round(seconds * 1000.0) / 1000.0; }

std::string rateText(double rate) {
    std::string text = shortestFixed(rate);
    if (std::isfinite(rate) && text.find('.') == std::string::npos) text += ".0";
    return text;
}

Event ready(const std::string& speaker, const std::string& locale, double sampleRate,
            std::uint32_t channels) {
    const std::string format =
        shortestFixed(std::trunc(sampleRate)) + "Hz/" + std::to_string(channels) + "ch";
    return {{"kind", std::string("ready")},
            {"speaker", argumentText(speaker)},
            {"locale", argumentText(locale)},
            {"format", format}};
}

Event result(bool isFinal, const std::string& speaker, const std::string& text, double t,
             std::optional<double> startSeconds, std::optional<double> endSeconds) {
    Event e{{"kind", std::string(isFinal ? "final" : "partial")},
            {"speaker", argumentText(speaker)},
            {"text", text},
            {"t", t}};
    if (startSeconds) e["start"] = roundedToMillisecond(*startSeconds);
    if (endSeconds) e["end"] = roundedToMillisecond(*endSeconds);
    return e;
}

Event unavailable() { return errorEvent("unavailable", "SpeechTranscriber needs macOS 26 or later"); }

Event localeNotSupported(const std::string& locale) {
    return errorEvent("locale", "locale " + argumentText(locale) + " not supported");
}

Event noAnalyzerFormat() { return errorEvent("format", "no compatible analyzer format"); }

Event cannotConvert(double rate) {
    return errorEvent("format", "cannot convert " + rateText(rate) + " Hz int16 mono");
}

Event failed(const std::string& message) { return errorEvent("failed", message); }

}  // namespace event

namespace diagnostic {

std::string unknownArg(const std::string& arg) { return "ignoring unknown arg " + arg; }

std::string downloadingAssets(const std::string& locale) {
    return "downloading speech assets for " + locale + "\u2026";
}

std::string byteText(std::uint64_t bytes) {
    if (bytes < 1000) return std::to_string(bytes) + " B";
    static constexpr const char* kUnits[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
    std::uint64_t unit = 1000;
    for (std::size_t i = 0;; ++i, unit *= 1000) {
        // Rounded to a tenth of the unit; 999.96 kB is 1.0 MB, not 1000.0 kB.
        const std::uint64_t tenths = bytes / (unit / 10) + (bytes % (unit / 10) >= unit / 20 ? 1 : 0);
        if (tenths < 10000 || i + 1 == std::size(kUnits))
            return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " " + kUnits[i];
    }
}

int downloadPercent(std::int64_t received, std::int64_t total) {
    if (total <= 0) return 0;
    const std::uint64_t got = received > 0 ? static_cast<std::uint64_t>(received) : 0;
    const auto all = static_cast<std::uint64_t>(total);
    if (got >= all) return 100;
    // Beyond 2^64 / 100 bytes the product would overflow; a hundredth of the
    // total is near enough there.
    return static_cast<int>(
        std::min<std::uint64_t>(99, got <= UINT64_MAX / 100 ? got * 100 / all : got / (all / 100)));
}

std::string downloadProgress(std::int64_t received, std::int64_t total) {
    std::string text =
        "downloading speech assets: " + byteText(received > 0 ? static_cast<std::uint64_t>(received) : 0);
    if (total <= 0) return text;
    return text + " of " + byteText(static_cast<std::uint64_t>(total)) + " (" +
           std::to_string(downloadPercent(received, total)) + "%)";
}

std::string assetsNotInstalled(const std::string& locale, const std::string& description) {
    return "installing speech assets for " + locale + " failed: " + description;
}

std::string rateNotANumber(const std::optional<std::string>& value, double rate) {
    const std::string kept = "; reading the audio as " + hertzText(rate);
    if (!value) return "--rate has no value" + kept;
    return "--rate " + quotedArgument(*value) + " is not a number" + kept;
}

std::string readingFromTerminal(double rate) {
    return "standard input is a terminal: vocrin reads raw audio there (16-bit mono PCM at " +
           hertzText(rate) + "), not typed text; end the input with Ctrl-D, or stop with Ctrl-C";
}

std::string convertFailed(const std::string& description) { return "convert failed: " + description; }

std::string readFailed(const std::string& reason) { return "reading standard input failed: " + reason; }

std::string writeFailed(const std::string& reason) { return "writing standard output failed: " + reason; }

std::string hotwordsDropped(std::size_t dropped, std::size_t maxPhrases, std::size_t maxBytes) {
    return "hotwords: " + std::to_string(dropped) + (dropped == 1 ? " phrase" : " phrases") +
           " dropped (at most " + std::to_string(maxPhrases) + " phrases of up to " +
           std::to_string(maxBytes) + " bytes are used)";
}

std::string hotwordsUnread(std::uint64_t unread, std::size_t maxFileBytes) {
    return "hotwords: " + std::to_string(unread) + (unread == 1 ? " byte" : " bytes") +
           " not read (at most " + std::to_string(maxFileBytes) + " bytes of the file are read)";
}

}  // namespace diagnostic
