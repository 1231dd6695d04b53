#include "composition/SingleInstanceGuard.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "storage/AppPaths.hpp"

namespace zintaro {

namespace {
std::string describe(SingleInstanceGuardError::Case kind, const std::filesystem::path& path, const std::string& reason) {
    const char* what = kind == SingleInstanceGuardError::Case::lockDirectoryUnavailable ? "无法创建实例锁目录 "
                                                                                          : "无法打开实例锁文件 ";
    return what + path.string() + "（" + reason + "）";
}
}  // namespace

SingleInstanceGuardError::SingleInstanceGuardError(Case kind, const std::filesystem::path& path, const std::string& reason)
    : std::runtime_error(describe(kind, path, reason)), kind_(kind), path_(path) {}

const char* SingleInstanceGuardError::caseName() const {
    return kind_ == Case::lockDirectoryUnavailable ? "lockDirectoryUnavailable" : "lockFileUnavailable";
}

SingleInstanceLease::~SingleInstanceLease() {
    ::flock(descriptor_, LOCK_UN);
    ::close(descriptor_);
}

std::filesystem::path SingleInstanceGuard::defaultLockDirectory() {
    return AppPaths::applicationSupportDirectory() / kLockDirectoryName;
}

std::string SingleInstanceGuard::lockFileName(std::string_view identifier) {
    std::string name;
    for (size_t i = 0; i < identifier.size();) {
        const unsigned char c = static_cast<unsigned char>(identifier[i]);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
            c == '-') {
            name += static_cast<char>(c);
            ++i;
            continue;
        }
        name += '_';
        // Skip the continuation bytes of one UTF-8 character.
        size_t length = 1;
        if (c >= 0xF0) length = 4;
        else if (c >= 0xE0) length = 3;
        else if (c >= 0xC0) length = 2;
        size_t next = i + 1;
        while (next < identifier.size() && next < i + length &&
               (static_cast<unsigned char>(identifier[next]) & 0xC0) == 0x80)
            ++next;
        i = next;
    }
    return name + ".lock";
}

std::unique_ptr<SingleInstanceLease> SingleInstanceGuard::acquire(std::string_view bundleIdentifier) const {
    std::error_code error;
    std::filesystem::create_directories(lockDirectory, error);
    if (error || !std::filesystem::is_directory(lockDirectory)) {
        throw SingleInstanceGuardError(SingleInstanceGuardError::Case::lockDirectoryUnavailable, lockDirectory,
                                       error ? error.message() : std::string("not a directory"));
    }
    const std::filesystem::path path = lockDirectory / lockFileName(bundleIdentifier);
    const int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        const int code = errno;
        throw SingleInstanceGuardError(SingleInstanceGuardError::Case::lockFileUnavailable, path, std::strerror(code));
    }
    if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        ::close(descriptor);
        return nullptr;
    }
    return std::make_unique<SingleInstanceLease>(descriptor);
}

}  // namespace zintaro
