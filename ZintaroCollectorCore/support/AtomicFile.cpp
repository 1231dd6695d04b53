#include "support/AtomicFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace zintaro {

namespace {
[[noreturn]] void fail(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}
}  // namespace

void syncDirectory(const std::filesystem::path& directory) {
    int fd = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

void writeFileAtomically(const std::filesystem::path& target, std::string_view bytes, unsigned mode) {
    const auto directory = target.parent_path();
    std::string pattern = (directory.empty() ? std::filesystem::path(".") : directory) / ("." + target.filename().string() + ".tmp-XXXXXX");
    int fd = ::mkstemp(pattern.data());
    if (fd < 0) fail(errno, "cannot create a temporary file beside " + target.string());
    auto discard = [&](int error, const std::string& what) {
        ::close(fd);
        ::unlink(pattern.c_str());
        fail(error, what);
    };
    if (::fchmod(fd, mode) != 0) discard(errno, "cannot set the mode of " + pattern);
    size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            discard(errno, "cannot write " + pattern);
        }
        written += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) discard(errno, "cannot flush " + pattern);
    if (::close(fd) != 0) {
        int error = errno;
        ::unlink(pattern.c_str());
        fail(error, "cannot close " + pattern);
    }
    if (::rename(pattern.c_str(), target.c_str()) != 0) {
        int error = errno;
        ::unlink(pattern.c_str());
        fail(error, "cannot replace " + target.string());
    }
    syncDirectory(directory);
}

std::string readWholeFile(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail(errno, "cannot open " + path.string());
    std::string out;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            int error = errno;
            ::close(fd);
            fail(error, "cannot read " + path.string());
        }
        if (n == 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace zintaro
