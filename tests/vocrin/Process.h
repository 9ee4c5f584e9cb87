#pragma once
// Runs a program as a child process with its three standard streams on pipes:
// feeds standard input from a thread, collects standard output and standard
// error, and returns how the process ended.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

struct ProcessResult {
    std::string out;
    std::string err;
    int status = -1;  // exit status when exited normally
    int signal = 0;   // terminating signal, 0 when it exited
};

struct ProcessOptions {
    std::vector<std::string> env;  // extra NAME=value entries
    // Called with each complete stdout line as it arrives; returning false
    // closes our read end of standard output at once (the rest is lost).
    std::function<bool(const std::string& line)> onLine;
    // Awkward hosts. The flags are set on the child's own ends (the open
    // file descriptions it shares with us), as a host that hands over
    // non-blocking pipes does.
    bool nonBlockingStdin = false;
    bool nonBlockingStdout = false;
    // Standard input in bursts of this many bytes with a pause after each
    // (0: all at once), starting only once the first stdout line is in.
    std::size_t burstBytes = 0;
    int burstPauseMs = 0;
    // After the first stdout line, stop reading standard output for this
    // long (a host that reads late), or until the child has ended.
    int readPauseMs = 0;
    // The capacity of the child's standard output pipe (0: the system's).
    int stdoutPipeBytes = 0;
    // The child starts with a standard error whose reader is already gone.
    bool closedStderr = false;
    // Called on the feeding thread once all of the input is written, with
    // our end of the child's standard input, which stays open until it
    // returns; with keepStdinOpen, until the child has ended.
    std::function<void(pid_t pid, int stdinFd)> afterInput = {};
    bool keepStdinOpen = false;
    // The child is killed with SIGKILL when it has not closed its output
    // this long after it started (0: no limit). Only a guard against hangs.
    int timeoutMs = 0;
};

inline ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& input,
                                const ProcessOptions& options = {}) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe");
    auto setNonBlocking = [](int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); };
    if (options.nonBlockingStdin) setNonBlocking(in[0]);
    if (options.nonBlockingStdout) setNonBlocking(out[1]);
    if (options.stdoutPipeBytes > 0) fcntl(out[1], F_SETPIPE_SZ, options.stdoutPipeBytes);
    if (options.closedStderr) {
        close(err[0]);
        err[0] = -1;
    }
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);
    for (const auto& e : options.env) envStrings.push_back(e);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // The test runner may ignore these (a background job ignores SIGINT);
        // the child must start with the defaults.
        for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) signal(sig, SIG_DFL);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.timeoutMs);

    // The child may stop reading early (it exits on a set-up error), so our
    // writes must not kill the test with SIGPIPE.
    std::promise<void> firstLine;
    std::shared_future<void> firstLineSeen = firstLine.get_future().share();
    bool firstLineSet = false;
    auto releaseFeeder = [&] {
        if (!firstLineSet) firstLine.set_value();
        firstLineSet = true;
    };
    std::thread feeder([fd = in[1], pid, &input, &options, firstLineSeen] {
        struct sigaction ign {};
        ign.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ign, nullptr);
        if (options.burstBytes > 0) firstLineSeen.wait();
        std::size_t done = 0;
        while (done < input.size()) {
            std::size_t want = input.size() - done;
            if (options.burstBytes > 0) want = std::min(want, options.burstBytes);
            const ssize_t n = write(fd, input.data() + done, want);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
            if (options.burstBytes > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(options.burstPauseMs));
        }
        if (options.afterInput) options.afterInput(pid, fd);
        if (!options.keepStdinOpen) close(fd);
    });

    ProcessResult result;
    int outFd = out[0], errFd = err[0];
    std::string pending;
    while (outFd >= 0 || errFd >= 0) {
        pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
        int waitMs = -1;
        if (options.timeoutMs > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                kill(pid, SIGKILL);
                waitMs = -1;
            } else {
                waitMs = static_cast<int>(left.count());
            }
        }
        if (poll(fds, 2, waitMs) <= 0) continue;
        char buf[8192];
        if (outFd >= 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t n = read(outFd, buf, sizeof buf);
            if (n <= 0) {
                close(outFd);
                outFd = -1;
            } else {
                result.out.append(buf, static_cast<std::size_t>(n));
                pending.append(buf, static_cast<std::size_t>(n));
                for (std::size_t nl; outFd >= 0 && (nl = pending.find('\n')) != std::string::npos;) {
                    const std::string line = pending.substr(0, nl);
                    pending.erase(0, nl + 1);
                    if (!firstLineSet) {
                        releaseFeeder();
                        const auto resume =
                            std::chrono::steady_clock::now() + std::chrono::milliseconds(options.readPauseMs);
                        while (std::chrono::steady_clock::now() < resume) {
                            siginfo_t info{};
                            if (waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                                info.si_pid == pid)
                                break;
                            std::this_thread::sleep_for(std::chrono::milliseconds(10));
                        }
                    }
                    if (options.onLine && !options.onLine(line)) {
                        close(outFd);
                        outFd = -1;
                    }
                }
            }
        }
        if (errFd >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t n = read(errFd, buf, sizeof buf);
            if (n <= 0) {
                close(errFd);
                errFd = -1;
            } else {
                result.err.append(buf, static_cast<std::size_t>(n));
            }
        }
    }
    releaseFeeder();
    int wstatus = 0;
    if (options.keepStdinOpen) {
        waitpid(pid, &wstatus, 0);
        feeder.join();
        close(in[1]);
    } else {
        feeder.join();
        waitpid(pid, &wstatus, 0);
    }
    if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) result.signal = WTERMSIG(wstatus);
    return result;
}

inline std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    if (start < text.size()) lines.push_back(text.substr(start));  // an unterminated line
    return lines;
}
