#pragma once
// Runs tests/testbed/testbed.js as a child process: a private session bus and,
// unless told otherwise, the scripted notification server. Commands go to
// its standard input as JSON lines; its output lines are collected by a
// reader thread. Closing its input (the destructor, or the death of the test
// process) stops the server and the bus.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace testbed {

using json = nlohmann::json;
using namespace std::chrono_literals;

class TestBed {
public:
    struct Options {
        bool server = true;
        // Joined with commas, so the default becomes "actions,body"; unused when server is false.
        std::vector<std::string> capabilities{"actions", "body"};
    };

    explicit TestBed(Options options) {
        std::vector<std::string> args{NODE_EXECUTABLE, TESTBED_JS, "--lifetime", "120"};
        if (!options.server) args.push_back("--no-server");
        std::string caps;
        for (const auto& c : options.capabilities) caps += (caps.empty() ? "" : ",") + c;
        if (options.server) {
            args.push_back("--capabilities");
            args.push_back(caps.empty() ? "," : caps);
        }
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("cannot start the test bed");
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        toBed_ = in[1];
        reader_ = std::thread([this, fd = out[0]] { readLines(fd); });

        auto bus = waitFor([](const json& e) { return e.value("event", "") == "bus"; }, 15s);
        address_ = bus.at("address").get<std::string>();
        busPid_ = bus.value("pid", 0);
        if (options.server) {
            auto ready = waitFor([](const json& e) { return e.value("event", "") == "ready"; }, 15s);
            serverName_ = ready.at("name").get<std::string>();
        }
    }

    ~TestBed() { stop(); }

    // Ends the bed now: the server and the bus go away.
    void stop() {
        // Setting toBed_ and pid_ to -1 makes a second call harmless, as when the destructor
        // follows an explicit stop().
        if (toBed_ >= 0) {
            close(toBed_);
            toBed_ = -1;
        }
        if (pid_ > 0) {
            int status = 0;
            // Allows about 5 seconds (100 polls of 50 ms) for the child to exit by itself. If the
            // loop has already reaped it, the next waitpid() returns -1 rather than 0, so no
            // signal goes to a process id that is no longer ours.
            for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(50ms);
            if (waitpid(pid_, &status, WNOHANG) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
            }
            pid_ = -1;
        }
        // The join comes last, because the reader returns only when the output pipe has ended.
        if (reader_.joinable()) reader_.join();
    }

    // Kills the bus daemon alone, at once: its clients are cut off with
    // nothing said to them (no error reply for a call their peer left).
    void killBus() {
        if (busPid_ > 0) kill(busPid_, SIGKILL);
    }

    const std::string& address() const { return address_; }
    const std::string& serverName() const { return serverName_; }

    // Sends a command to the server and waits until it took effect.
    void send(json command) {
        // The answer is recognised by this number, so a reply to an earlier command is not
        // mistaken for this one. Neither the counter nor the write is guarded by mutex_, so only
        // one thread may send at a time.
        int tag = ++tag_;
        command["tag"] = tag;
        std::string line = command.dump() + "\n";
        if (write(toBed_, line.data(), line.size()) != ssize_t(line.size()))
            throw std::runtime_error("cannot write to the test bed");
        auto answer = waitFor([tag](const json& e) { return e.contains("tag") && e["tag"] == tag; }, 10s);
        if (answer.value("event", "") != "ok") throw std::runtime_error("server refused: " + answer.dump());
    }

    // The first event (earlier or later) that matches; throws on time-out.
    json waitFor(const std::function<bool(const json&)>& match, std::chrono::milliseconds timeout = 5s) {
        // The match function runs with mutex_ held, so it must not call back into this object's
        // locking methods. Events are not consumed: the same search made twice returns the same
        // event.
        std::unique_lock lock(mutex_);
        json found;
        bool ok = changed_.wait_for(lock, timeout, [&] {
            for (const auto& e : events_)
                if (match(e)) {
                    found = e;
                    return true;
                }
            // Once the output has ended nothing more can arrive, so the wait stops early; found is
            // then still null, which is reported like a time-out.
            return ended_;
        });
        if (!ok || found.is_null()) throw std::runtime_error("test bed: no matching event; have " + dump());
        return found;
    }

    // Server calls of one method received so far.
    std::vector<json> calls(const std::string& method) {
        std::lock_guard lock(mutex_);
        std::vector<json> result;
        for (const auto& e : events_)
            if (e.value("event", "") == "call" && e.value("method", "") == method) result.push_back(e);
        return result;
    }

    // Waits for the count-th call of a method and returns it.
    json waitForCall(const std::string& method, size_t count = 1, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex_);
        json found;
        changed_.wait_for(lock, timeout, [&] {
            // Counting restarts on each wake-up because the scan begins again at the first event.
            // With count 2, the first matching call makes seen 1 and the second is returned.
            // Counts start at 1; 0 matches nothing.
            size_t seen = 0;
            for (const auto& e : events_)
                if (e.value("event", "") == "call" && e.value("method", "") == method && ++seen == count) {
                    found = e;
                    return true;
                }
            return ended_;
        });
        if (found.is_null()) throw std::runtime_error("test bed: no call " + method + "; have " + dump());
        return found;
    }

private:
    void readLines(int fd) {
        std::string buffer;
        char chunk[4096];
        for (;;) {
            ssize_t n = read(fd, chunk, sizeof chunk);
            if (n <= 0) break;
            buffer.append(chunk, size_t(n));
            size_t newline;
            // One read may hold several lines or only part of one; an unfinished line stays in the
            // buffer until its newline comes.
            while ((newline = buffer.find('\n')) != std::string::npos) {
                std::string line = buffer.substr(0, newline);
                buffer.erase(0, newline + 1);
                // With exceptions off, a line that is not JSON gives a discarded value and is
                // skipped; an exception leaving this thread would end the test process.
                json event = json::parse(line, nullptr, false);
                if (event.is_discarded()) continue;
                std::lock_guard lock(mutex_);
                events_.push_back(std::move(event));
                changed_.notify_all();
            }
        }
        close(fd);
        std::lock_guard lock(mutex_);
        // Set after the last event is stored, so a waiter that sees it has the complete list.
        ended_ = true;
        changed_.notify_all();
    }

    // Callers hold mutex_ already; locking it again here would deadlock.
    std::string dump() const {
        std::string s;
        for (const auto& e : events_) s += e.dump() + "\n";
        return s;
    }

    pid_t pid_ = -1;
    int toBed_ = -1;
    int tag_ = 0;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<json> events_;
    bool ended_ = false;
    std::string address_;
    pid_t busPid_ = 0;
    std::string serverName_;
};

}  // namespace testbed
