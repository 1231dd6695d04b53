#pragma once
// One instance per user: an exclusive, non-blocking advisory lock on a per-user lock file,
// held for the life of the process. The kernel drops the lock when the process ends, so a
// file left behind by a crash never blocks a later start.

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zintaro {

class SingleInstanceGuardError : public std::runtime_error {
public:
    enum class Case { lockDirectoryUnavailable, lockFileUnavailable };
    SingleInstanceGuardError(Case kind, const std::filesystem::path& path, const std::string& reason);
    Case kind() const { return kind_; }
    const char* caseName() const;
    const std::filesystem::path& path() const { return path_; }

private:
    Case kind_;
    std::filesystem::path path_;
};

// Holds the locked descriptor; destroying the last reference releases the lock.
class SingleInstanceLease {
public:
    explicit SingleInstanceLease(int descriptor) : descriptor_(descriptor) {}
    ~SingleInstanceLease();
    SingleInstanceLease(const SingleInstanceLease&) = delete;
    SingleInstanceLease& operator=(const SingleInstanceLease&) = delete;

private:
    int descriptor_;
};

struct SingleInstanceGuard {
    static constexpr const char* kDefaultBundleIdentifier = "com.pelvorn.zintaro-collector";
    static constexpr const char* kLockDirectoryName = "PelvornTindle";

    // $XDG_DATA_HOME (default ~/.local/share)/"PelvornTindle".
    static std::filesystem::path defaultLockDirectory();

    SingleInstanceGuard() : lockDirectory(defaultLockDirectory()) {}
    explicit SingleInstanceGuard(std::filesystem::path lockDirectory) : lockDirectory(std::move(lockDirectory)) {}

    std::filesystem::path lockDirectory;

    // Every character other than ASCII letters, digits, ".", "_" and "-" becomes one "_"
    // (a multi-byte UTF-8 character counts as one), then ".lock" is appended.
    static std::string lockFileName(std::string_view bundleIdentifier);

    // A lease when this process now holds the lock; none when another holder has it (or the
    // lock call failed for any other reason). Throws SingleInstanceGuardError when the folder
    // cannot be created or the file cannot be opened. The file is created with mode 0600 and
    // is never written, truncated or deleted.
    std::unique_ptr<SingleInstanceLease> acquire(std::string_view bundleIdentifier = kDefaultBundleIdentifier) const;
};

}  // namespace zintaro
