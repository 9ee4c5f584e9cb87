#pragma once
// vocrin's two output channels: events (one compact JSON object per line on
// standard output) and diagnostics ("[vocrin] " lines on standard error).
// Both may be written from any thread. The whole closed catalogue of events
// and diagnostic texts lives here: nothing else builds them by hand.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

using EventValue = std::variant<std::string, double>;
using Event = std::map<std::string, EventValue>;

// Writes the event as one whole line on standard output under stdoutLock()
// (waiting while a non-blocking pipe is full). An event that cannot be written as JSON (text that is not
// UTF-8, a number that is not finite) is dropped without a word. When the
// reader of standard output has gone (EPIPE) the line is dropped and later
// ones are tried as usual. Any other failure ends standard output for good:
// a line cut by it is taken back where the output allows (a regular file is
// cut back to where the line began), no later event is written, and the
// handler given to onOutputFailure learns the error.
void emit(const Event& event);

// Called once, under stdoutLock(), with the error number of the write that
// ended standard output. Set it before anything is written.
void onOutputFailure(std::function<void(int error)> handler);

// The error that ended standard output; 0 while it works.
int outputFailure();

// What begins every diagnostic line.
inline constexpr const char* kDiagnosticPrefix = "[vocrin] ";

// Writes "[vocrin] " + message + "\n" to standard error in one write.
void logErr(const std::string& message);

// Writes the bytes to standard error as they are, in one write: for a line
// rewritten in place on a terminal, which carries no line feed until it is done.
void writeErr(const std::string& bytes);

// Guards every write to standard output; lives until the process ends.
std::mutex& stdoutLock();

// The JSON line emit() writes for an event, line feed included; empty when
// the event is dropped.
std::string eventLine(const Event& event);

namespace event {
// Texts that come from the command line (speaker, locale) have every
// ill-formed UTF-8 piece replaced by U+FFFD, so their events always go out.
Event ready(const std::string& speaker, const std::string& locale, double sampleRate, std::uint32_t channels);
// A transcript segment; `text` is taken as given (the caller trims it and
// skips empty ones). Times are rounded to the millisecond, halves away from
// zero; a nullopt time leaves its key out.
Event result(bool isFinal, const std::string& speaker, const std::string& text, double t,
             std::optional<double> startSeconds, std::optional<double> endSeconds);
Event unavailable();
Event localeNotSupported(const std::string& locale);
Event noAnalyzerFormat();
Event cannotConvert(double rate);
Event failed(const std::string& message);

// Seconds rounded to the millisecond, halves away from zero.
double roundedToMillisecond(double seconds);
// A rate in plain decimal with at least one fractional digit, shortest form
// that reads back as the same double: 16000 -> "16000.0", 44100.5 -> "44100.5".
std::string rateText(double rate);
}  // namespace event

namespace diagnostic {
std::string unknownArg(const std::string& arg);
std::string downloadingAssets(const std::string& locale);  // ends with U+2026
// How far the download announced by downloadingAssets() has come, in decimal
// units: "downloading speech assets: 45.3 MB of 151.1 MB (29%)", the percentage
// rounded down (100 only once all has come); with an unknown total (0) the
// bytes received alone: "downloading speech assets: 45.3 MB".
std::string downloadProgress(std::int64_t received, std::int64_t total);
// That percentage: 0 to 100, rounded down; 0 while the total is unknown.
int downloadPercent(std::int64_t received, std::int64_t total);
// A byte count for people: "512 B", "1.0 kB", "45.3 MB" (powers of 1000, one
// decimal, the unit chosen so that the number stays below 1000).
std::string byteText(std::uint64_t bytes);
// The installation announced by downloadingAssets() failed: what the
// platform said about it (on Linux nothing is downloaded, and the text names
// the package to install).
std::string assetsNotInstalled(const std::string& locale, const std::string& description);
// The last --rate value did not convert (nullopt: it had no value); the
// audio is read at `rate`, the rate kept.
std::string rateNotANumber(const std::optional<std::string>& value, double rate);
// Standard input is a terminal: what is read there, and how to end it.
std::string readingFromTerminal(double rate);
std::string convertFailed(const std::string& description);
// Standard input could not be read (not its end): the text of the error
// that ends the transcription once what was read has been reported.
std::string readFailed(const std::string& reason);
// Standard output failed for good (not because its reader went away).
std::string writeFailed(const std::string& reason);
// The hotword list was longer than the phrases that are used.
std::string hotwordsDropped(std::size_t dropped, std::size_t maxPhrases, std::size_t maxBytes);
// The hotword file was longer than the bytes that are read of it.
std::string hotwordsUnread(std::uint64_t unread, std::size_t maxFileBytes);
}  // namespace diagnostic
