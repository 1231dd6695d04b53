#pragma once
// Starts mirror-simulator as a child process and talks to it over its control socket.
// Header-only, POSIX and nlohmann-json only, so any test can include it:
//
//   mirrorsim::SimulatorClient sim({.catalogue = path});
//   sim.command("show risk");
//   zintaro::Json state = sim.json("screen");   // state["listOffset"], state["window"]["x"], ...
//
// The destructor asks the simulator to quit and reaps it (killing it if it does not).

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace mirrorsim {

class SimulatorClientError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SimulatorClient {
public:
    struct Options {
        std::string executable;       // empty: defaultExecutable()
        std::string catalogue;        // empty: the simulator's bundled demo store
        std::string socketPath;       // empty: a fresh path under the temporary directory
        std::vector<std::string> extraArguments;  // e.g. {"--position", "100,50"}
        std::string display;          // X display for the simulator only; empty: inherit DISPLAY
        int startTimeoutMs = 15000;
        bool waitForWindow = true;    // wait until the window reports a mapped position
    };

    explicit SimulatorClient(Options options) : options_(std::move(options)) {
        if (options_.executable.empty()) options_.executable = defaultExecutable();
        if (options_.socketPath.empty()) {
            options_.socketPath = (std::filesystem::temp_directory_path() /
                                   ("mirror-sim-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++) + ".sock"))
                                      .string();
        }
        std::vector<std::string> args{options_.executable, "--control", options_.socketPath};
        if (!options_.catalogue.empty()) {
            args.push_back("--catalogue");
            args.push_back(options_.catalogue);
        }
        args.insert(args.end(), options_.extraArguments.begin(), options_.extraArguments.end());
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        std::filesystem::remove(options_.socketPath);
        std::vector<std::string> environment;
        for (char** entry = environ; *entry; ++entry)
            if (options_.display.empty() || std::strncmp(*entry, "DISPLAY=", 8) != 0) environment.emplace_back(*entry);
        if (!options_.display.empty()) environment.push_back("DISPLAY=" + options_.display);
        std::vector<char*> envp;
        for (std::string& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        if (int rc = ::posix_spawn(&pid_, options_.executable.c_str(), nullptr, nullptr, argv.data(), envp.data()); rc != 0)
            throw SimulatorClientError("cannot start " + options_.executable + ": " + std::strerror(rc));
        connectWithRetry();
        if (options_.waitForWindow) waitForWindow();
    }

    SimulatorClient(const SimulatorClient&) = delete;
    SimulatorClient& operator=(const SimulatorClient&) = delete;

    ~SimulatorClient() { stop(); }

    // The simulator built next to the tests (ZINTARO_BINARY_DIR), or $MIRROR_SIMULATOR.
    static std::string defaultExecutable() {
        if (const char* path = std::getenv("MIRROR_SIMULATOR")) return path;
#ifdef ZINTARO_BINARY_DIR
        return std::string(ZINTARO_BINARY_DIR) + "/tools/mirror-simulator/mirror-simulator";
#else
        return "mirror-simulator";
#endif
    }

    pid_t pid() const { return pid_; }
    const std::string& socketPath() const { return options_.socketPath; }

    // Sends one command line and returns the reply after "ok" (may be empty); throws
    // SimulatorClientError on an "error ..." reply or a broken connection.
    std::string command(const std::string& line) {
        std::string out = line + "\n";
        const char* data = out.data();
        size_t left = out.size();
        while (left > 0) {
            ssize_t written = ::send(fd_, data, left, MSG_NOSIGNAL);
            if (written < 0) {
                if (errno == EINTR) continue;
                throw SimulatorClientError("control socket write failed: " + std::string(std::strerror(errno)));
            }
            data += written;
            left -= static_cast<size_t>(written);
        }
        const std::string reply = readLine();
        if (reply == "ok") return {};
        if (reply.rfind("ok ", 0) == 0) return reply.substr(3);
        throw SimulatorClientError("simulator refused '" + line + "': " + reply);
    }

    // A command whose reply is JSON ("screen", "layout").
    nlohmann::json json(const std::string& line) { return nlohmann::json::parse(command(line)); }

    // Window client-area position and size in root coordinates, and its X window id.
    struct WindowGeometry {
        int x = 0, y = 0, width = 0, height = 0;
        unsigned long id = 0;
    };
    WindowGeometry window() {
        const nlohmann::json w = json("screen")["window"];
        return {w["x"].get<int>(), w["y"].get<int>(), w["width"].get<int>(), w["height"].get<int>(),
                w["id"].get<unsigned long>()};
    }

    // Ground truth and event log written by the simulator and read back.
    nlohmann::json groundTruth(const std::string& path) {
        command("groundtruth " + path);
        return nlohmann::json::parse(readFile(path));
    }
    std::vector<nlohmann::json> eventLog(const std::string& path) {
        command("eventlog " + path);
        std::vector<nlohmann::json> events;
        const std::string text = readFile(path);
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            if (end > start) events.push_back(nlohmann::json::parse(text.substr(start, end - start)));
            start = end + 1;
        }
        return events;
    }

    // Waits until pred(screen report) holds; returns the last report. Throws on time-out.
    template <class Predicate>
    nlohmann::json waitFor(Predicate pred, int timeoutMs = 5000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        nlohmann::json state = json("screen");
        while (!pred(state)) {
            if (std::chrono::steady_clock::now() > deadline)
                throw SimulatorClientError("simulator state not reached: " + state.dump());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            state = json("screen");
        }
        return state;
    }

    void stop() {
        if (pid_ <= 0) return;
        if (fd_ >= 0) {
            try {
                command("quit");
            } catch (...) {
            }
            ::close(fd_);
            fd_ = -1;
        }
        for (int i = 0; i < 100; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        std::error_code ignored;
        std::filesystem::remove(options_.socketPath, ignored);
    }

private:
    static int& counter() {
        static int value = 0;
        return value;
    }

    static std::string readFile(const std::string& path) {
        FILE* file = std::fopen(path.c_str(), "rb");
        if (!file) throw SimulatorClientError("cannot read " + path);
        std::string text;
        char buffer[65536];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
        std::fclose(file);
        return text;
    }

    void connectWithRetry() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.startTimeoutMs);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (options_.socketPath.size() >= sizeof address.sun_path)
            throw SimulatorClientError("socket path too long: " + options_.socketPath);
        std::strncpy(address.sun_path, options_.socketPath.c_str(), sizeof address.sun_path - 1);
        while (true) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                throw SimulatorClientError("simulator exited during start-up (status " + std::to_string(status) + ")");
            }
            fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return;
            if (fd_ >= 0) ::close(fd_);
            fd_ = -1;
            if (std::chrono::steady_clock::now() > deadline) {
                stop();
                throw SimulatorClientError("simulator control socket did not appear: " + options_.socketPath);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }

    void waitForWindow() {
        waitFor([](const nlohmann::json& s) { return s["window"]["mapped"].get<bool>(); }, options_.startTimeoutMs);
    }

    std::string readLine() {
        while (true) {
            const size_t newline = buffer_.find('\n');
            if (newline != std::string::npos) {
                std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return line;
            }
            char chunk[65536];
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw SimulatorClientError("control socket closed by the simulator");
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    Options options_;
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string buffer_;
};

}  // namespace mirrorsim
