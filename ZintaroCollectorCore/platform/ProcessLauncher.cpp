#include "platform/ProcessLauncher.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <thread>

extern char** environ;

namespace zintaro {

namespace {

class SpawnActions {
public:
    SpawnActions() {
        if (int rc = posix_spawn_file_actions_init(&actions_); rc != 0)
            throw std::system_error(rc, std::generic_category(), "cannot prepare the start of a program");
    }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }
    void check(int rc, const std::string& executable) {
        if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot prepare the start of " + executable);
    }

private:
    posix_spawn_file_actions_t actions_;
};

void closeQuietly(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

ProcessResult ProcessLauncher::run(const std::string& executable, const std::vector<std::string>& arguments,
                                   const std::optional<std::filesystem::path>& workingDirectory) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot create a pipe for " + executable);
    int readEnd = pipeFds[0], writeEnd = pipeFds[1];

    pid_t pid = -1;
    try {
        SpawnActions actions;
        // dup2 clears close-on-exec on the copies; every other descriptor of ours stays closed
        // in the child because the application opens them close-on-exec.
        actions.check(posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0), executable);
        actions.check(posix_spawn_file_actions_adddup2(actions.get(), writeEnd, STDOUT_FILENO), executable);
        actions.check(posix_spawn_file_actions_adddup2(actions.get(), writeEnd, STDERR_FILENO), executable);
        if (workingDirectory)
            actions.check(posix_spawn_file_actions_addchdir_np(actions.get(), workingDirectory->c_str()), executable);

        std::vector<char*> argv;
        argv.reserve(arguments.size() + 2);
        argv.push_back(const_cast<char*>(executable.c_str()));
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);

        int rc = ::posix_spawn(&pid, executable.c_str(), actions.get(), nullptr, argv.data(), environ);
        if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start " + executable);
    } catch (...) {
        closeQuietly(readEnd);
        closeQuietly(writeEnd);
        throw;
    }
    closeQuietly(writeEnd);

    ProcessResult result;
    char buffer[65536];
    int readError = 0;
    for (;;) {
        ssize_t n = ::read(readEnd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            readError = errno;
            break;
        }
        if (n == 0) break;
        result.output.append(buffer, static_cast<size_t>(n));
    }
    closeQuietly(readEnd);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "cannot wait for " + executable);
    }
    if (readError != 0) throw std::system_error(readError, std::generic_category(), "cannot read the output of " + executable);
    if (WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
        result.exitedNormally = true;
    } else {
        result.status = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 255;
        result.exitedNormally = false;
    }
    return result;
}

pid_t launchDetached(const ProgramInvocation& invocation) {
    if (invocation.path.empty()) return -1;
    std::vector<std::string> args;
    args.push_back(invocation.path);
    args.insert(args.end(), invocation.arguments.begin(), invocation.arguments.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);  // its own group: our signals stay ours
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    const int status = posix_spawnp(&pid, invocation.path.c_str(), nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (status != 0) return -1;
    std::thread([pid] {
        int ignored = 0;
        while (waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return pid;
}

std::string ownExecutableDirectory() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return {};
    return path.parent_path().string();
}

}  // namespace zintaro
