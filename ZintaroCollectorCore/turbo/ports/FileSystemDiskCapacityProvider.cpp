#include "turbo/ports/FileSystemDiskCapacityProvider.hpp"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "turbo/model/TurboFrameStore.hpp"

namespace zintaro {

DiskCapacityError::DiskCapacityError(Case kind, int32_t code) : kind_(kind), code_(code) {
    description_ = kind == Case::systemCall
                       ? "无法读取磁盘可用空间（系统错误 " + std::to_string(code) + "）"
                       : std::string("无法读取磁盘可用空间");
}

FileSystemDiskCapacityProvider::FileSystemDiskCapacityProvider() : query_(&FileSystemDiskCapacityProvider::statVolume) {}

FileSystemDiskCapacityProvider::FileSystemDiskCapacityProvider(VolumeQuery query) : query_(std::move(query)) {}

uint64_t FileSystemDiskCapacityProvider::availableBytes(const std::string& folder) {
    const DiskCapacityFigures figures = query_(std::filesystem::path(folder));
    if (figures.availableForImportantUsage && *figures.availableForImportantUsage >= 0)
        return static_cast<uint64_t>(*figures.availableForImportantUsage);
    if (figures.available && *figures.available >= 0) return static_cast<uint64_t>(*figures.available);
    throw DiskCapacityError(DiskCapacityError::Case::fileReadUnknown);
}

namespace {
std::optional<int64_t> blocksToBytes(unsigned long long blocks, unsigned long long blockSize) {
    if (blockSize != 0 && blocks > static_cast<unsigned long long>(std::numeric_limits<int64_t>::max()) / blockSize)
        return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(blocks * blockSize);
}
}  // namespace

DiskCapacityFigures FileSystemDiskCapacityProvider::statVolume(const std::filesystem::path& location) {
    std::filesystem::path probe = location.empty() ? std::filesystem::path(".") : location;
    struct statvfs volume {};
    while (::statvfs(probe.c_str(), &volume) != 0) {
        const int error = errno;
        if (error == EINTR) continue;
        // Only a missing folder is looked past, toward the volume that will hold it.
        if (error != ENOENT || !probe.has_relative_path() || probe == probe.parent_path())
            throw DiskCapacityError(DiskCapacityError::Case::systemCall, error);
        probe = probe.parent_path();
    }
    const unsigned long long blockSize = volume.f_frsize != 0 ? volume.f_frsize : volume.f_bsize;
    return {blocksToBytes(volume.f_bavail, blockSize), blocksToBytes(volume.f_bfree, blockSize)};
}

void TurboRawDiskAccounting::recordStored(const TurboFrameRecord& record) {
    const uint64_t size = TurboFrameStore::persistedByteCount(record);  // throws invalidRecord
    std::lock_guard lock(mutex_);
    if (size > std::numeric_limits<uint64_t>::max() - currentBytes_)
        throw TurboFrameStoreError(TurboFrameStoreError::Case::invalidRecord);
    currentBytes_ += size;
}

void TurboRawDiskAccounting::recordRemoved(const TurboFrameRecord& record) noexcept {
    uint64_t size = 0;
    try {
        size = TurboFrameStore::persistedByteCount(record);
    } catch (...) {
        return;
    }
    std::lock_guard lock(mutex_);
    currentBytes_ = size > currentBytes_ ? 0 : currentBytes_ - size;
}

void TurboRawDiskAccounting::set(uint64_t bytes) {
    std::lock_guard lock(mutex_);
    currentBytes_ = bytes;
}

uint64_t TurboRawDiskAccounting::currentBytes() const {
    std::lock_guard lock(mutex_);
    return currentBytes_;
}

}  // namespace zintaro
