#pragma once
// The composed collector as a child process: its status lines as they arrive, commands on
// its standard input, and a hard kill.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace e2e {

class RunnerProcess {
public:
    explicit RunnerProcess(const std::vector<std::string>& arguments) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<char*> argv;
        for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        if (rc != 0) {
            close(in[1]);
            close(out[0]);
            throw std::runtime_error("cannot start " + arguments[0]);
        }
        input_ = in[1];
        reader_ = std::thread([this, fd = out[0]] { readLines(fd); });
    }
    ~RunnerProcess() {
        if (!exited()) kill();
        if (input_ >= 0) close(input_);
        if (reader_.joinable()) reader_.join();
    }

    void send(const std::string& command) {
        const std::string line = command + "\n";
        if (write(input_, line.data(), line.size()) < 0) {
            // The process has gone; waiting for its lines reports that.
        }
    }

    // Waits until a line satisfies `predicate` (true) or the process ends or time runs out
    // (false).
    bool waitFor(const std::function<bool(const nlohmann::json&)>& predicate, std::chrono::seconds timeout) {
        std::unique_lock lock(mutex_);
        size_t seen = 0;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            for (; seen < lines_.size(); ++seen)
                if (predicate(lines_[seen])) return true;
            if (closed_) return false;
            if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return false;
        }
    }

    // The latest status line (not an event line).
    nlohmann::json latest() const {
        std::lock_guard lock(mutex_);
        for (auto it = lines_.rbegin(); it != lines_.rend(); ++it)
            if (it->contains("state")) return *it;
        return {};
    }
    std::vector<nlohmann::json> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::string transcript() const {
        std::string text;
        for (const auto& line : lines()) text += line.dump() + "\n";
        return text;
    }

    void kill() {
        ::kill(pid_, SIGKILL);
        waitExit();
    }
    // The exit status, or -1 when it ended by a signal.
    int waitExit() {
        if (!exited()) {
            int status = 0;
            waitpid(pid_, &status, 0);
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            done_ = true;
        }
        if (reader_.joinable()) reader_.join();
        return status_;
    }
    bool exited() const { return done_; }

private:
    void readLines(int fd) {
        std::string pending;
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            pending.append(buffer, static_cast<size_t>(n));
            for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
                const std::string line = pending.substr(0, end);
                auto parsed = nlohmann::json::parse(line, nullptr, false);
                if (parsed.is_discarded()) continue;
                std::lock_guard lock(mutex_);
                lines_.push_back(std::move(parsed));
                changed_.notify_all();
            }
        }
        close(fd);
        std::lock_guard lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    }

    pid_t pid_ = -1;
    int input_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<nlohmann::json> lines_;
    bool closed_ = false;
    bool done_ = false;
    int status_ = -1;
};

}  // namespace e2e
