#include "transcription/DownloadProgress.h"

#include <algorithm>

#include "transcription/Events.h"

namespace {

// Without a total, a pipe gets a line each time this many more bytes have come.
constexpr std::int64_t kUnknownTotalStep = 10'000'000;

// Which tenth of the total the counts are in (10 once all has come), or with
// an unknown total which multiple of kUnknownTotalStep.
std::int64_t stepOf(std::int64_t received, std::int64_t total) {
    if (total <= 0) return std::max<std::int64_t>(received, 0) / kUnknownTotalStep;
    return diagnostic::downloadPercent(received, total) / 10;
}

bool isComplete(std::int64_t received, std::int64_t total) { return total > 0 && received >= total; }

}  // namespace

DownloadProgress::DownloadProgress(bool onTerminal, Writer write)
    : onTerminal_(onTerminal), write_(std::move(write)) {}

void DownloadProgress::writeToStandardError(const std::string& bytes) { writeErr(bytes); }

void DownloadProgress::update(std::int64_t received, std::int64_t total) {
    total = std::max<std::int64_t>(total, 0);
    latest_ = diagnostic::downloadProgress(received, total);
    const bool complete = isComplete(received, total);
    if (onTerminal_) {
        if (latest_ != shown_) show(latest_, complete);
        return;
    }
    const std::int64_t step = stepOf(received, total);
    // The first counts, a total that has changed (it became known, say), and
    // each new step; the same text twice is never written.
    const bool due = !anyShown_ || total != shownTotal_ || step > shownStep_;
    if (due && latest_ != shown_) {
        show(latest_, complete);
        shownTotal_ = total;
        shownStep_ = step;
    }
}

void DownloadProgress::finish() {
    if (onTerminal_) {
        if (lineOpen_) write_("\n");
        lineOpen_ = false;
        return;
    }
    if (!latest_.empty() && latest_ != shown_) show(latest_, true);
}

void DownloadProgress::show(const std::string& text, bool complete) {
    anyShown_ = true;
    if (!onTerminal_) {
        write_(kDiagnosticPrefix + text + "\n");
        shown_ = text;
        return;
    }
    // Over the open line: back to its start, and blanks wipe what a longer
    // text left there.
    std::string bytes = (lineOpen_ ? "\r" : "") + std::string(kDiagnosticPrefix) + text;
    if (!lineOpen_) lineWidth_ = 0;
    if (lineWidth_ > text.size()) bytes.append(lineWidth_ - text.size(), ' ');
    lineWidth_ = std::max(lineWidth_, text.size());
    if (complete) bytes += '\n';
    write_(bytes);
    shown_ = text;
    lineOpen_ = !complete;
}
