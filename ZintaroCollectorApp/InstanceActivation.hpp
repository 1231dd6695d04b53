#pragma once
// Brings the window of another running instance of this application to the front.

#include <string>

namespace zintaro::shell {

// Looks through the window manager's client list for the first window whose class is
// `windowClass` and whose process is not this one, and asks the window manager to activate
// it. Answers whether one was found. Safe to call from any thread (own display connection).
bool activateOtherInstance(const std::string& windowClass);

}  // namespace zintaro::shell
