#pragma once
// Starting a program without a shell: the arguments reach it exactly as given, so no file
// name is ever interpreted by a shell. Standard output and standard error share one pipe.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zintaro {

struct ProcessResult {
    // Exit status of a program that exited; for one killed by a signal, 128 + the signal.
    int status = 0;
    bool exitedNormally = true;
    std::string output;  // standard output and standard error, interleaved as written
    bool operator==(const ProcessResult&) const = default;
};

class ProcessLauncher {
public:
    // Runs `executable` (an absolute path, not looked up in PATH) with `arguments` (not
    // including the program name), in `workingDirectory` when given, with the inherited
    // environment and standard input from /dev/null. Reads the output to its end before
    // waiting, so a chatty program cannot block on a full pipe. Throws std::system_error
    // when the program cannot be started.
    static ProcessResult run(const std::string& executable, const std::vector<std::string>& arguments,
                             const std::optional<std::filesystem::path>& workingDirectory = std::nullopt);
};

struct ProgramInvocation {
    std::string path;  // absolute, or searched in $PATH when it holds no '/'
    std::vector<std::string> arguments;
    bool operator==(const ProgramInvocation&) const = default;
};

// Starts the program detached from the caller (it keeps the environment, so the display),
// reaps it when it ends, and answers its process id, or -1 when it could not be started.
pid_t launchDetached(const ProgramInvocation& invocation);

// The path of the running executable's folder ("" when unknown).
std::string ownExecutableDirectory();

}  // namespace zintaro
