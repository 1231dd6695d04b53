#pragma once
// A private Xvfb display (with openbox when it is installed) for one test process, so that
// windows and XTest input of tests running in parallel never meet. Sets DISPLAY for the
// process while it lives; children started afterwards inherit it.

#include <cerrno>
#include <fcntl.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace mirrorsim {

class PrivateDisplay {
public:
    explicit PrivateDisplay(const std::string& screen = "1280x1300x24", bool windowManager = true) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
        const std::string fd = std::to_string(fds[1]);
        std::vector<std::string> args{"Xvfb", "-displayfd", fd, "-screen", "0", screen, "-nolisten", "tcp",
                                      "+extension", "XTEST", "+extension", "XInputExtension", "+extension", "Composite"};
        xvfb_ = spawn(args, true);
        ::close(fds[1]);
        std::string number;
        char ch;
        // Xvfb writes the display number once it accepts connections.
        while (::read(fds[0], &ch, 1) == 1 && ch != '\n') number += ch;
        ::close(fds[0]);
        if (number.empty()) {
            stopChild(xvfb_);
            throw std::runtime_error("Xvfb did not start");
        }
        if (const char* old = std::getenv("DISPLAY")) previous_ = old, hadPrevious_ = true;
        display_ = ":" + number;
        ::setenv("DISPLAY", display_.c_str(), 1);
        if (windowManager && ::access("/usr/bin/openbox", X_OK) == 0) {
            wm_ = spawn({"/usr/bin/openbox"}, false);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    }

    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;

    ~PrivateDisplay() {
        stopChild(wm_);
        stopChild(xvfb_);
        if (hadPrevious_) ::setenv("DISPLAY", previous_.c_str(), 1);
        else ::unsetenv("DISPLAY");
    }

    const std::string& name() const { return display_; }

private:
    static pid_t spawn(std::vector<std::string> args, bool keepFds) {
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // $MIRROR_SIM_X_LOG names a file that collects the servers' output, for diagnosis.
        const char* log = std::getenv("MIRROR_SIM_X_LOG");
        const char* sink = log && *log ? log : "/dev/null";
        posix_spawn_file_actions_addopen(&actions, 1, sink, O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, sink, O_WRONLY | O_CREAT | O_APPEND, 0644);
        pid_t pid = -1;
        int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
        (void)keepFds;
        return pid;
    }

    static void stopChild(pid_t& pid) {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }

    pid_t xvfb_ = -1;
    pid_t wm_ = -1;
    std::string display_;
    std::string previous_;
    bool hadPrevious_ = false;
};

}  // namespace mirrorsim
