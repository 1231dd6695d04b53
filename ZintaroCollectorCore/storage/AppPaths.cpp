#include "storage/AppPaths.hpp"

#include <cstdlib>
#include <stdexcept>

namespace zintaro {

std::filesystem::path AppPaths::applicationSupportDirectory() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) return xdg;
    if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home) / ".local" / "share";
    throw std::runtime_error("neither XDG_DATA_HOME nor HOME is set");
}

AppPaths AppPaths::production() { return AppPaths(applicationSupportDirectory() / applicationDirectoryName); }

}  // namespace zintaro
