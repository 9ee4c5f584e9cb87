#pragma once
// Redirects a file descriptor into a pipe for the life of the object and
// collects everything written to it on a thread of its own, so writers never
// block on a full pipe.
#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <thread>

class FdCapture {
public:
    explicit FdCapture(int fd) : fd_(fd) {
        int p[2];
        if (pipe(p) != 0) throw std::runtime_error("pipe");
        saved_ = dup(fd_);
        dup2(p[1], fd_);
        close(p[1]);
        readEnd_ = p[0];
        drainer_ = std::thread([this] {
            char buf[4096];
            ssize_t n;
            while ((n = read(readEnd_, buf, sizeof buf)) > 0) text_.append(buf, static_cast<std::size_t>(n));
        });
    }
    // Restores the descriptor and returns what was written.
    std::string finish() {
        if (saved_ >= 0) {
            dup2(saved_, fd_);
            close(saved_);
            saved_ = -1;
            drainer_.join();
            close(readEnd_);
        }
        return text_;
    }
    ~FdCapture() { finish(); }

private:
    int fd_;
    int saved_ = -1;
    int readEnd_ = -1;
    std::thread drainer_;
    std::string text_;
};
