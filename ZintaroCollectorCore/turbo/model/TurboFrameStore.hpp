#pragma once
// The raw frame files of one turbo run: "turbo/frames/<FRAME UUID>.bgra" in the run's
// folder, a 28-byte header ("PVTBGRA1", width, height, bytes per row, payload length;
// little-endian) and the BGRA rows as captured.
//
// All file work happens relative to the held descriptor of the frames folder, never by path
// and never through a symbolic link. A frame is published crash-safely: written under an
// exclusive partial name while locked, flushed, renamed without replacing anything, its
// identity confirmed and the folder flushed. After any failure the folder holds the old
// state or the complete new frame, never a torn final file. Every system call goes through
// an injectable table, so tests can fail each call in turn.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "storage/AppPaths.hpp"
#include "turbo/model/TurboAutoreleaseBoundary.hpp"
#include "turbo/model/TurboCapturedFrame.hpp"
#include "turbo/model/TurboCollectionModels.hpp"
#include "turbo/model/TurboFrameLoading.hpp"

namespace zintaro {

struct TurboFrameStoreFileStatus {
    uint64_t device = 0;  // dev_t is 64-bit on Linux
    uint64_t inode = 0;
    uint16_t mode = 0;  // file type and permission bits
    int64_t size = 0;
    int64_t modifiedSeconds = 0;
    int64_t modifiedNanoseconds = 0;

    bool isRegularFile() const;
    bool isDirectory() const;
    double modifiedAt() const { return static_cast<double>(modifiedSeconds) + modifiedNanoseconds / 1e9; }
    bool operator==(const TurboFrameStoreFileStatus&) const = default;
};

struct TurboFrameStoreFileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const TurboFrameStoreFileIdentity&) const = default;
};

// success with a value, or failure with the errno value.
template <typename T>
struct TurboFrameStoreSystemResult {
    T value{};
    int32_t error = 0;

    bool ok() const { return error == 0; }
    static TurboFrameStoreSystemResult success(T v) { return {std::move(v), 0}; }
    static TurboFrameStoreSystemResult failure(int32_t code) { return {T{}, code}; }
};
using TurboFrameStoreNoValue = std::monostate;

struct TurboFrameStoreSystemCalls {
    template <typename T>
    using R = TurboFrameStoreSystemResult<T>;
    using None = TurboFrameStoreNoValue;

    std::function<R<int32_t>(const std::string& path, int32_t flags)> openPath;
    std::function<R<None>(int32_t directory, const std::string& name, uint16_t mode)> makeDirectoryAt;
    std::function<R<int32_t>(int32_t directory, const std::string& name, int32_t flags, uint16_t mode)> openAt;
    std::function<R<None>(int32_t descriptor)> syncFile;
    std::function<R<None>(int32_t descriptor)> syncDirectory;
    std::function<R<None>(int32_t descriptor)> close;
    std::function<R<None>(int32_t descriptor, int32_t operation)> lock;
    // Writes `count` bytes of `data` from `offset`; a bad range fails with EINVAL unwritten.
    std::function<R<int64_t>(int32_t descriptor, const std::vector<uint8_t>& data, int64_t offset, int64_t count)>
        write;
    // Reads up to `maximumCount` bytes into a new buffer cut to what was read.
    std::function<R<std::vector<uint8_t>>(int32_t descriptor, int64_t maximumCount)> read;
    // Same folder on both sides; the flags are Linux renameat2 flags.
    std::function<R<None>(int32_t directory, const std::string& from, const std::string& to, uint32_t flags)>
        renameAt;
    std::function<R<None>(int32_t directory, const std::string& name)> unlinkAt;
    std::function<R<TurboFrameStoreFileStatus>(int32_t descriptor)> status;
    // Does not follow a symbolic link.
    std::function<R<TurboFrameStoreFileStatus>(int32_t directory, const std::string& name)> statusAt;
    std::function<R<int32_t>(int32_t descriptor)> duplicate;
    // Consumes the descriptor; "." and ".." are left out.
    std::function<R<std::vector<std::string>>(int32_t descriptor)> readDirectory;

    // The Linux calls: openat2 beneath the folder without symbolic links where the kernel
    // has it (openat with O_NOFOLLOW otherwise), renameat2, fstatat without following links.
    static TurboFrameStoreSystemCalls live();
};

struct TurboFrameStoreSystemFailure {
    std::string operation;
    int32_t code = 0;
    bool operator==(const TurboFrameStoreSystemFailure&) const = default;
};

struct TurboFrameStoreRecoveryArtifact {
    std::string name;
    bool operator==(const TurboFrameStoreRecoveryArtifact&) const = default;
};

class TurboFrameStoreError : public std::exception {
public:
    enum class Case {
        identityMismatch,
        systemCall,
        cleanupFailed,
        cleanupIdentityMismatch,
        recoveryRequired,
        cleanupRecoveryRequired,
        combinedCleanupFailed,
        invalidRecord,
        recordRunMismatch,
        pathMismatch,
        unsafeDirectory,
        unsupportedPixelFormat,
        invalidPixelBuffer,
        invalidHeader,
        invalidDimensions,
        invalidStride,
        invalidPayload,
        imageCreationFailed
    };

    explicit TurboFrameStoreError(Case kind);
    static TurboFrameStoreError identityMismatch(std::string name);
    static TurboFrameStoreError systemCall(TurboFrameStoreSystemFailure failure);
    static TurboFrameStoreError cleanupFailed(TurboFrameStoreSystemFailure primary, TurboFrameStoreSystemFailure cleanup);
    static TurboFrameStoreError cleanupIdentityMismatch(TurboFrameStoreSystemFailure primary, std::string name);
    static TurboFrameStoreError recoveryRequired(TurboFrameStoreSystemFailure primary,
                                                 TurboFrameStoreRecoveryArtifact artifact);
    static TurboFrameStoreError cleanupRecoveryRequired(TurboFrameStoreSystemFailure primary,
                                                        std::vector<TurboFrameStoreSystemFailure> cleanupFailures,
                                                        TurboFrameStoreRecoveryArtifact artifact);
    static TurboFrameStoreError combinedCleanupFailed(TurboFrameStoreSystemFailure primary,
                                                      std::vector<TurboFrameStoreSystemFailure> cleanupFailures);

    Case kind() const { return kind_; }
    // identityMismatch, cleanupIdentityMismatch.
    const std::optional<std::string>& name() const { return name_; }
    // The failure of systemCall, the primary failure of the cleanup cases.
    const std::optional<TurboFrameStoreSystemFailure>& primary() const { return primary_; }
    // cleanupFailed: its one entry; cleanupRecoveryRequired, combinedCleanupFailed: all.
    const std::vector<TurboFrameStoreSystemFailure>& cleanupFailures() const { return cleanupFailures_; }
    const std::optional<TurboFrameStoreRecoveryArtifact>& artifact() const { return artifact_; }

    static const char* caseName(Case kind);
    static const char* description(Case kind);  // what the operator reads
    // The case with the failed calls and names, for logs.
    const std::string& detail() const { return detail_; }
    const char* what() const noexcept override { return description(kind_); }
    bool operator==(const TurboFrameStoreError& other) const {
        return kind_ == other.kind_ && name_ == other.name_ && primary_ == other.primary_ &&
               cleanupFailures_ == other.cleanupFailures_ && artifact_ == other.artifact_;
    }

private:
    void describe();

    Case kind_;
    std::optional<std::string> name_;
    std::optional<TurboFrameStoreSystemFailure> primary_;
    std::vector<TurboFrameStoreSystemFailure> cleanupFailures_;
    std::optional<TurboFrameStoreRecoveryArtifact> artifact_;
    std::string detail_;
};

class TurboFrameStore final : public TurboFrameLoading {
public:
    static constexpr const char* relativeFolder = "turbo/frames/";
    static constexpr const char* fileExtension = ".bgra";
    static constexpr size_t headerLength = 28;
    // Partial and recovery files older than this are abandoned when a batch is opened;
    // one still being written holds its lock and is left alone whatever its age.
    static constexpr double staleFileAgeSeconds = 30;

    // Binds the run's frames folder (creating it 0700 where missing); throws when it
    // cannot be bound safely.
    TurboFrameStore(const AppPaths& paths, const Uuid& runID);
    TurboFrameStore(const AppPaths& paths, const Uuid& runID, TurboFrameStoreSystemCalls systemCalls,
                    TurboAutoreleaseBoundary autoreleaseBoundary);
    ~TurboFrameStore() override;
    TurboFrameStore(const TurboFrameStore&) = delete;
    TurboFrameStore& operator=(const TurboFrameStore&) = delete;

    // Publishes the frame's pixels; returns the record with its canonical relativePath.
    TurboFrameRecord store(const TurboCapturedFrame& frame, const TurboFrameRecord& record);
    BgraImage load(const TurboFrameRecord& record) override;
    // A missing file is an error.
    void remove(const TurboFrameRecord& record);
    void removeIfPresent(const TurboFrameRecord& record);
    // Removes every final frame file whose relative path is not referenced.
    void reconcilePublishedFrames(const std::vector<std::string>& referencedRelativePaths);
    // Removes partial and recovery files modified before the cutoff (seconds since 1970)
    // that no writer holds.
    void removeStalePartials(double olderThan);
    // What opening or re-opening a batch does to the folder: drops unreferenced final files,
    // then partial and recovery files abandoned before `now` - staleFileAgeSeconds.
    void reconcileAtBatchOpening(const std::vector<std::string>& referencedRelativePaths, double now);

    // 28 + height × bytesPerRow; throws invalidRecord when that is impossible.
    static uint64_t persistedByteCount(const TurboFrameRecord& record);
    static std::string canonicalRelativePath(const Uuid& frameID);
    // Name tests: exactly the canonical upper-case names count as frame files.
    static std::optional<Uuid> frameID(std::string_view finalName);
    static std::optional<std::string> finalName(std::string_view canonicalRelativePath);
    static bool isPartialName(std::string_view name);
    static bool isRecoveryName(std::string_view name);
    // Opens (creating where missing) data root/runs/<RUN>/turbo/frames; the descriptor.
    static int32_t bindFramesDirectory(const AppPaths& paths, const Uuid& runID,
                                       const TurboFrameStoreSystemCalls& systemCalls);

private:
    struct CleanupOutcome;

    std::string validatedFinalName(const TurboFrameRecord& record) const;
    void removeChecked(const std::string& name, const TurboFrameStoreFileIdentity& expected);
    CleanupOutcome cleanupOwnedEntry(const std::string& name, const TurboFrameStoreFileIdentity& expected,
                                     const Uuid& frameID);
    void restoreQuarantinedEntry(const std::string& cleanupName, const std::string& originalName,
                                 const Uuid& frameID, CleanupOutcome& outcome);
    [[noreturn]] void failWithOwnedCleanup(const TurboFrameStoreSystemFailure& primary, const std::string& name,
                                           const TurboFrameStoreFileIdentity& identity, const Uuid& frameID,
                                           std::optional<int32_t> openDescriptor);
    [[noreturn]] void recoverUnidentifiedEntry(const std::string& name, const Uuid& frameID, int32_t descriptor,
                                               const TurboFrameStoreSystemFailure& primary);
    std::vector<std::string> listFolder(const char* openOperation, const char* readOperation);
    void writeAll(const std::vector<uint8_t>& bytes, int32_t descriptor);
    std::vector<uint8_t> readExactly(int64_t count, int32_t descriptor);
    void removeStalePartialsLocked(double olderThan);
    void reconcileLocked(const std::vector<std::string>& referencedRelativePaths);

    std::mutex mutex_;
    Uuid runID_;
    int32_t framesDirectoryDescriptor_ = -1;
    TurboFrameStoreSystemCalls systemCalls_;
    TurboAutoreleaseBoundary autoreleaseBoundary_;
};

}  // namespace zintaro
