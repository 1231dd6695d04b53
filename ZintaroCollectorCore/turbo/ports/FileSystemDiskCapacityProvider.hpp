#pragma once
// Free space of the volume that holds the run's turbo files, and the bytes the run's own raw
// frame files occupy.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "turbo/coordinator/TurboCollectionCoordinatingPorts.hpp"
#include "turbo/model/TurboCollectionModels.hpp"

namespace zintaro {

class DiskCapacityError : public std::exception {
public:
    enum class Case {
        systemCall,      // the volume could not be asked (errno in code())
        fileReadUnknown  // the volume answered, but with no usable free-space figure
    };
    DiskCapacityError(Case kind, int32_t code = 0);
    Case kind() const { return kind_; }
    int32_t code() const { return code_; }
    const char* what() const noexcept override { return description_.c_str(); }
    bool operator==(const DiskCapacityError& other) const { return kind_ == other.kind_ && code_ == other.code_; }

private:
    Case kind_;
    int32_t code_;
    std::string description_;
};

// The two figures a volume reports: what an ordinary user may still write, and the raw free
// space. Absent when the platform gives none.
struct DiskCapacityFigures {
    std::optional<int64_t> availableForImportantUsage;
    std::optional<int64_t> available;
};

class FileSystemDiskCapacityProvider final : public DiskCapacityProviding {
public:
    // Reads the volume's figures; throws DiskCapacityError(systemCall) when it cannot.
    using VolumeQuery = std::function<DiskCapacityFigures(const std::filesystem::path&)>;

    FileSystemDiskCapacityProvider();
    explicit FileSystemDiskCapacityProvider(VolumeQuery query);

    // The first usable figure: for important usage, else the plain one; fileReadUnknown
    // when neither is present and non-negative.
    uint64_t availableBytes(const std::string& folder) override;

    // statvfs of the nearest existing folder on the path (a run's turbo folder may not
    // exist before its first frame): blocks available to users, then free blocks.
    static DiskCapacityFigures statVolume(const std::filesystem::path& location);

private:
    VolumeQuery query_;
};

// Bytes of the run's raw frame files stored and not yet removed. In memory only: every
// batch opening replaces it with the store's own figure.
class TurboRawDiskAccounting {
public:
    // Adds the record's file size; throws TurboFrameStoreError(invalidRecord) for a record
    // without a valid size or a sum past the 64-bit range, leaving the count unchanged.
    void recordStored(const TurboFrameRecord& record);
    // Subtracts the record's file size, never below 0; ignores a record without a valid size.
    void recordRemoved(const TurboFrameRecord& record) noexcept;
    void set(uint64_t bytes);
    uint64_t currentBytes() const;

private:
    mutable std::mutex mutex_;
    uint64_t currentBytes_ = 0;
};

}  // namespace zintaro
