#pragma once
// Small pieces the workbook writer and the picture embedding share.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "support/Sha256.hpp"

namespace zintaro::exportsupport {

// 64 lowercase hexadecimal digits.
using zintaro::sha256Hex;

// Calls `scalar` for each Unicode scalar of UTF-8 text; each invalid byte sequence counts
// as U+FFFD.
void forEachScalar(std::string_view text, const std::function<void(char32_t)>& scalar);
void appendUtf8(std::string& out, char32_t scalar);
std::string replacingInvalidUtf8(std::string_view text);

// Writes a staging file through a temporary name and a rename, so the name either holds the
// whole content or nothing. Not flushed to disk: staging files are discarded or superseded.
void writeStagingFile(const std::filesystem::path& target, std::string_view bytes);

// Reads a descriptor to its end in 64 KiB steps; throws std::system_error naming `what`.
std::string readAll(int descriptor, const std::string& what);

// Owns one file descriptor.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(FileDescriptor&& o) noexcept : fd_(o.release()) {}
    FileDescriptor& operator=(FileDescriptor&& o) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

}  // namespace zintaro::exportsupport
