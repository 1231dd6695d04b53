#pragma once
// Starting programs without a shell: the arguments go to the program as they are.

#include <string>
#include <sys/types.h>
#include <vector>

namespace zintaro {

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
