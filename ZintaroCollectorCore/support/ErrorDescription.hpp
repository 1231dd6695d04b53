#pragma once
// The text of an error for logs and messages.

#include <exception>
#include <string>

namespace zintaro {

// what() of a standard exception, "unknown error" for anything else, empty for no error.
std::string describe(const std::exception_ptr& error);

}  // namespace zintaro
