#pragma once
// Shows how far a speech asset download has come, on standard error, below
// its "downloading speech assets for …" line. Someone at a terminal sees one
// line that is rewritten in place; a pipe or a file (a host, a log) gets a
// whole line whenever the download passes another tenth, so that what it
// reads stays short and every line is complete.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

class DownloadProgress {
public:
    // `write` takes the bytes to put on standard error, in one write each.
    using Writer = std::function<void(const std::string& bytes)>;

    explicit DownloadProgress(bool onTerminal, Writer write = writeToStandardError);

    // The counts as the download reports them: bytes received and the total,
    // 0 while the total is unknown.
    void update(std::int64_t received, std::int64_t total);

    // The download has ended, either way: a line left open on the terminal
    // is ended, and a pipe gets the last counts if their line is not out yet.
    void finish();

private:
    static void writeToStandardError(const std::string& bytes);
    void show(const std::string& text, bool complete);

    bool onTerminal_;
    Writer write_;
    std::string latest_;         // the text for the last counts reported
    std::string shown_;          // the text last written
    bool lineOpen_ = false;      // on the terminal: a line without its line feed yet
    std::size_t lineWidth_ = 0;  // the characters on it after the prefix
    bool anyShown_ = false;
    std::int64_t shownTotal_ = 0;
    std::int64_t shownStep_ = 0;
};
