#include "turbo/model/TurboFrameStore.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <set>

namespace zintaro {

namespace {

constexpr char kMagic[8] = {'P', 'V', 'T', 'B', 'G', 'R', 'A', '1'};
constexpr uint32_t kExclusiveRename = RENAME_NOREPLACE;
constexpr uint16_t kFolderMode = 0700;
constexpr uint16_t kFileMode = 0600;

using Failure = TurboFrameStoreSystemFailure;
using Error = TurboFrameStoreError;
using Status = TurboFrameStoreFileStatus;
using Identity = TurboFrameStoreFileIdentity;
template <typename T>
using Result = TurboFrameStoreSystemResult<T>;
using None = TurboFrameStoreNoValue;

// Interrupted calls are repeated at once; close is never repeated (its first result counts).
template <typename Call>
auto retrying(Call&& call) {
    for (;;) {
        auto result = call();
        if (result.error != EINTR) return result;
    }
}

[[noreturn]] void throwSystem(const char* operation, int32_t code) { throw Error::systemCall({operation, code}); }

Identity identityOf(const Status& status) { return {status.device, status.inode}; }

void putLE32(uint8_t* out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}
void putLE64(uint8_t* out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t getLE32(const uint8_t* in) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | in[i];
    return v;
}
uint64_t getLE64(const uint8_t* in) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | in[i];
    return v;
}

// Checked geometry of a BGRA buffer: width, height and bytes per row.
struct BufferGeometry {
    int64_t width, height, bytesPerRow;
};

BufferGeometry dimensions(const BgraImage& image) {
    int64_t width = image.width(), height = image.height();
    uint64_t bytesPerRow = image.bytesPerRow();
    if (width < 1 || height < 1 || width > UINT32_MAX || height > UINT32_MAX || bytesPerRow > UINT32_MAX)
        throw Error(Error::Case::invalidDimensions);
    if (bytesPerRow < static_cast<uint64_t>(width) * 4) throw Error(Error::Case::invalidStride);
    int64_t payload = 0;
    if (__builtin_mul_overflow(height, static_cast<int64_t>(bytesPerRow), &payload) || payload < 1)
        throw Error(Error::Case::invalidPayload);
    return {width, height, static_cast<int64_t>(bytesPerRow)};
}

bool sourceListRectFits(const TurboPixelRect& r, int64_t width, int64_t height) {
    int64_t right = 0, bottom = 0;
    if (width <= 0 || height <= 0) return false;
    if (r.x < 0 || r.y < 0 || r.width <= 0 || r.height <= 0) return false;
    if (__builtin_add_overflow(r.x, r.width, &right) || __builtin_add_overflow(r.y, r.height, &bottom)) return false;
    return right <= width && bottom <= height;
}

bool isUuidText(std::string_view text) { return Uuid::parse(text).has_value(); }

// "<UUID><marker><UUID>", the marker exactly once, either letter case.
bool isMarkedName(std::string_view name, std::string_view marker) {
    size_t at = name.find(marker);
    if (at == std::string_view::npos || name.find(marker, at + 1) != std::string_view::npos) return false;
    return isUuidText(name.substr(0, at)) && isUuidText(name.substr(at + marker.size()));
}

Status statusFrom(const struct stat& st) {
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<uint16_t>(st.st_mode),
            static_cast<int64_t>(st.st_size),  static_cast<int64_t>(st.st_mtim.tv_sec),
            static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

Result<None> noValue(int rc) { return rc == 0 ? Result<None>::success({}) : Result<None>::failure(errno); }

}  // namespace

// ---------------------------------------------------------------------------------------
// Status, errors

bool TurboFrameStoreFileStatus::isRegularFile() const { return S_ISREG(mode); }
bool TurboFrameStoreFileStatus::isDirectory() const { return S_ISDIR(mode); }

TurboFrameStoreError::TurboFrameStoreError(Case kind) : kind_(kind) { describe(); }

TurboFrameStoreError TurboFrameStoreError::identityMismatch(std::string name) {
    Error e(Case::identityMismatch);
    e.name_ = std::move(name);
    e.describe();
    return e;
}
TurboFrameStoreError TurboFrameStoreError::systemCall(Failure failure) {
    Error e(Case::systemCall);
    e.primary_ = std::move(failure);
    e.describe();
    return e;
}
TurboFrameStoreError TurboFrameStoreError::cleanupFailed(Failure primary, Failure cleanup) {
    Error e(Case::cleanupFailed);
    e.primary_ = std::move(primary);
    e.cleanupFailures_ = {std::move(cleanup)};
    e.describe();
    return e;
}
TurboFrameStoreError TurboFrameStoreError::cleanupIdentityMismatch(Failure primary, std::string name) {
    Error e(Case::cleanupIdentityMismatch);
    e.primary_ = std::move(primary);
    e.name_ = std::move(name);
    e.describe();
    return e;
}
TurboFrameStoreError TurboFrameStoreError::recoveryRequired(Failure primary, TurboFrameStoreRecoveryArtifact artifact) {
    Error e(Case::recoveryRequired);
    e.primary_ = std::move(primary);
    e.artifact_ = std::move(artifact);
    e.describe();
    return e;
}
TurboFrameStoreError TurboFrameStoreError::cleanupRecoveryRequired(Failure primary, std::vector<Failure> failures,
                                                                   TurboFrameStoreRecoveryArtifact artifact) {
    Error e(Case::cleanupRecoveryRequired);
    e.primary_ = std::move(primary);
    e.cleanupFailures_ = std::move(failures);
    e.artifact_ = std::move(artifact);
    e.describe();
    return e;
}
TurboFrameStoreError TurboFrameStoreError::combinedCleanupFailed(Failure primary, std::vector<Failure> failures) {
    Error e(Case::combinedCleanupFailed);
    e.primary_ = std::move(primary);
    e.cleanupFailures_ = std::move(failures);
    e.describe();
    return e;
}

const char* TurboFrameStoreError::caseName(Case kind) {
    switch (kind) {
        case Case::identityMismatch: return "identityMismatch";
        case Case::systemCall: return "systemCall";
        case Case::cleanupFailed: return "cleanupFailed";
        case Case::cleanupIdentityMismatch: return "cleanupIdentityMismatch";
        case Case::recoveryRequired: return "recoveryRequired";
        case Case::cleanupRecoveryRequired: return "cleanupRecoveryRequired";
        case Case::combinedCleanupFailed: return "combinedCleanupFailed";
        case Case::invalidRecord: return "invalidRecord";
        case Case::recordRunMismatch: return "recordRunMismatch";
        case Case::pathMismatch: return "pathMismatch";
        case Case::unsafeDirectory: return "unsafeDirectory";
        case Case::unsupportedPixelFormat: return "unsupportedPixelFormat";
        case Case::invalidPixelBuffer: return "invalidPixelBuffer";
        case Case::invalidHeader: return "invalidHeader";
        case Case::invalidDimensions: return "invalidDimensions";
        case Case::invalidStride: return "invalidStride";
        case Case::invalidPayload: return "invalidPayload";
        case Case::imageCreationFailed: return "imageCreationFailed";
    }
    return "systemCall";
}

void TurboFrameStoreError::describe() {
    detail_ = caseName(kind_);
    if (primary_) detail_ += " " + primary_->operation + " errno " + std::to_string(primary_->code);
    for (const auto& f : cleanupFailures_) detail_ += "; " + f.operation + " errno " + std::to_string(f.code);
    if (name_) detail_ += " name " + *name_;
    if (artifact_) detail_ += " artifact " + artifact_->name;
}

const char* TurboFrameStoreError::description(Case kind) {
    switch (kind) {
        case Case::systemCall:
        case Case::cleanupFailed:
        case Case::combinedCleanupFailed: return "读写临时画面文件失败";
        case Case::recoveryRequired:
        case Case::cleanupRecoveryRequired: return "临时画面文件未写完整，需要重新开始采集以恢复";
        case Case::identityMismatch:
        case Case::cleanupIdentityMismatch:
        case Case::invalidRecord:
        case Case::recordRunMismatch:
        case Case::pathMismatch:
        case Case::unsafeDirectory: return "临时画面文件与采集记录不符";
        case Case::unsupportedPixelFormat:
        case Case::invalidPixelBuffer:
        case Case::invalidHeader:
        case Case::invalidDimensions:
        case Case::invalidStride:
        case Case::invalidPayload:
        case Case::imageCreationFailed: return "临时画面文件无效或已损坏";
    }
    return "临时画面文件出错";
}

// ---------------------------------------------------------------------------------------
// The Linux system calls

namespace {

// openat2 confines the lookup beneath the folder and refuses every symbolic link; kernels
// without it get openat with O_NOFOLLOW, which still refuses a link as the final name.
std::atomic<bool> openat2Unavailable{false};

int openBeneath(int directory, const char* name, int flags, mode_t mode) {
#ifdef SYS_openat2
    if (!openat2Unavailable.load(std::memory_order_relaxed)) {
        struct open_how how {};
        how.flags = static_cast<uint64_t>(flags);
        how.mode = (flags & O_CREAT) ? mode : 0;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
        long fd = syscall(SYS_openat2, directory, name, &how, sizeof how);
        if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
        openat2Unavailable.store(true, std::memory_order_relaxed);
    }
#endif
    return ::openat(directory, name, flags, mode);
}

}  // namespace

TurboFrameStoreSystemCalls TurboFrameStoreSystemCalls::live() {
    TurboFrameStoreSystemCalls c;
    c.openPath = [](const std::string& path, int32_t flags) -> R<int32_t> {
        int fd = ::open(path.c_str(), flags);
        return fd >= 0 ? R<int32_t>::success(fd) : R<int32_t>::failure(errno);
    };
    c.makeDirectoryAt = [](int32_t dir, const std::string& name, uint16_t mode) {
        return noValue(::mkdirat(dir, name.c_str(), mode));
    };
    c.openAt = [](int32_t dir, const std::string& name, int32_t flags, uint16_t mode) -> R<int32_t> {
        int fd = openBeneath(dir, name.c_str(), flags, mode);
        return fd >= 0 ? R<int32_t>::success(fd) : R<int32_t>::failure(errno);
    };
    c.syncFile = [](int32_t fd) { return noValue(::fsync(fd)); };
    c.syncDirectory = [](int32_t fd) { return noValue(::fsync(fd)); };
    c.close = [](int32_t fd) { return noValue(::close(fd)); };
    c.lock = [](int32_t fd, int32_t operation) { return noValue(::flock(fd, operation)); };
    c.write = [](int32_t fd, const std::vector<uint8_t>& data, int64_t offset, int64_t count) -> R<int64_t> {
        if (offset < 0 || count < 0 || static_cast<uint64_t>(offset) > data.size() ||
            static_cast<uint64_t>(count) > data.size() - static_cast<uint64_t>(offset))
            return R<int64_t>::failure(EINVAL);
        ssize_t n = ::write(fd, data.data() + offset, static_cast<size_t>(count));
        return n >= 0 ? R<int64_t>::success(n) : R<int64_t>::failure(errno);
    };
    c.read = [](int32_t fd, int64_t maximumCount) -> R<std::vector<uint8_t>> {
        if (maximumCount < 0) return R<std::vector<uint8_t>>::failure(EINVAL);
        std::vector<uint8_t> buffer(static_cast<size_t>(maximumCount));
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) return R<std::vector<uint8_t>>::failure(errno);
        buffer.resize(static_cast<size_t>(n));
        return R<std::vector<uint8_t>>::success(std::move(buffer));
    };
    c.renameAt = [](int32_t dir, const std::string& from, const std::string& to, uint32_t flags) {
        return noValue(::renameat2(dir, from.c_str(), dir, to.c_str(), flags));
    };
    c.unlinkAt = [](int32_t dir, const std::string& name) { return noValue(::unlinkat(dir, name.c_str(), 0)); };
    c.status = [](int32_t fd) -> R<Status> {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return R<Status>::failure(errno);
        return R<Status>::success(statusFrom(st));
    };
    c.statusAt = [](int32_t dir, const std::string& name) -> R<Status> {
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return R<Status>::failure(errno);
        return R<Status>::success(statusFrom(st));
    };
    c.duplicate = [](int32_t fd) -> R<int32_t> {
        int copy = ::dup(fd);
        return copy >= 0 ? R<int32_t>::success(copy) : R<int32_t>::failure(errno);
    };
    c.readDirectory = [](int32_t fd) -> R<std::vector<std::string>> {
        DIR* dir = ::fdopendir(fd);
        if (!dir) {
            int code = errno;
            ::close(fd);
            return R<std::vector<std::string>>::failure(code);
        }
        std::vector<std::string> names;
        for (;;) {
            errno = 0;
            struct dirent* entry = ::readdir(dir);
            if (!entry) break;
            std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(std::move(name));
        }
        int code = errno;
        ::closedir(dir);
        if (code != 0) return R<std::vector<std::string>>::failure(code);
        return R<std::vector<std::string>>::success(std::move(names));
    };
    return c;
}

// ---------------------------------------------------------------------------------------
// Names

std::string TurboFrameStore::canonicalRelativePath(const Uuid& frameID) {
    return std::string(relativeFolder) + frameID.uppercaseString() + fileExtension;
}

std::optional<Uuid> TurboFrameStore::frameID(std::string_view name) {
    std::string_view extension = fileExtension;
    if (name.size() != 36 + extension.size() || !name.ends_with(extension)) return std::nullopt;
    auto id = Uuid::parse(name.substr(0, 36));
    if (!id || id->uppercaseString() + fileExtension != name) return std::nullopt;
    return id;
}

std::optional<std::string> TurboFrameStore::finalName(std::string_view path) {
    std::string_view folder = relativeFolder;
    if (!path.starts_with(folder)) return std::nullopt;
    std::string_view rest = path.substr(folder.size());
    if (rest.find('/') != std::string_view::npos || !frameID(rest)) return std::nullopt;
    return std::string(rest);
}

bool TurboFrameStore::isPartialName(std::string_view name) { return isMarkedName(name, ".bgra.partial."); }
bool TurboFrameStore::isRecoveryName(std::string_view name) { return isMarkedName(name, ".bgra.recovery."); }

std::string TurboFrameStore::validatedFinalName(const TurboFrameRecord& record) const {
    if (record.runID != runID_) throw Error(Error::Case::recordRunMismatch);
    if (record.relativePath != canonicalRelativePath(record.id)) throw Error(Error::Case::pathMismatch);
    return record.id.uppercaseString() + fileExtension;
}

uint64_t TurboFrameStore::persistedByteCount(const TurboFrameRecord& record) {
    int64_t payload = 0, total = 0;
    if (record.bytesPerRow <= 0 || record.height <= 0 ||
        __builtin_mul_overflow(record.height, record.bytesPerRow, &payload) ||
        __builtin_add_overflow(payload, static_cast<int64_t>(headerLength), &total))
        throw Error(Error::Case::invalidRecord);
    return static_cast<uint64_t>(total);
}

// ---------------------------------------------------------------------------------------
// Binding the frames folder

int32_t TurboFrameStore::bindFramesDirectory(const AppPaths& paths, const Uuid& runID,
                                             const TurboFrameStoreSystemCalls& calls) {
    namespace fs = std::filesystem;
    fs::path root = fs::absolute(paths.root).lexically_normal();
    if (!root.has_filename() && root.has_relative_path()) root = root.parent_path();
    const std::string rootName = root.filename().string();
    const std::vector<std::string> components = {rootName, AppPaths::taskDirectoryName, runID.uppercaseString(),
                                                 "turbo", "frames"};
    for (const auto& c : components)
        if (c.empty() || c == "." || c == ".." || c.find('/') != std::string::npos ||
            c.find('\\') != std::string::npos)
            throw Error(Error::Case::unsafeDirectory);

    auto opened = retrying([&] { return calls.openPath(root.parent_path().string(),
                                                       O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC); });
    if (!opened.ok()) throwSystem("open(trusted parent)", opened.error);
    int32_t held = opened.value;
    auto giveUp = [&](int32_t fd) { calls.close(fd); };
    for (const auto& component : components) {
        auto made = retrying([&] { return calls.makeDirectoryAt(held, component, kFolderMode); });
        if (made.ok()) {
            auto synced = retrying([&] { return calls.syncDirectory(held); });
            if (!synced.ok()) {
                giveUp(held);
                throwSystem("fsync(directory creation)", synced.error);
            }
        } else if (made.error != EEXIST) {
            giveUp(held);
            throwSystem("mkdirat(directory)", made.error);
        }
        auto next = retrying([&] {
            return calls.openAt(held, component, O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC, 0);
        });
        if (!next.ok()) {
            giveUp(held);
            throwSystem("openat(directory)", next.error);
        }
        auto status = retrying([&] { return calls.status(next.value); });
        if (!status.ok()) {
            giveUp(next.value);
            giveUp(held);
            throwSystem("fstat(directory)", status.error);
        }
        if (!status.value.isDirectory()) {
            giveUp(next.value);
            giveUp(held);
            throw Error(Error::Case::unsafeDirectory);
        }
        auto closed = calls.close(held);
        if (!closed.ok()) {
            giveUp(next.value);
            throwSystem("close(directory)", closed.error);
        }
        held = next.value;
    }
    return held;
}

TurboFrameStore::TurboFrameStore(const AppPaths& paths, const Uuid& runID)
    : TurboFrameStore(paths, runID, TurboFrameStoreSystemCalls::live(), TurboAutoreleaseBoundary{}) {}

TurboFrameStore::TurboFrameStore(const AppPaths& paths, const Uuid& runID, TurboFrameStoreSystemCalls systemCalls,
                                 TurboAutoreleaseBoundary autoreleaseBoundary)
    : runID_(runID), systemCalls_(std::move(systemCalls)), autoreleaseBoundary_(std::move(autoreleaseBoundary)) {
    framesDirectoryDescriptor_ = bindFramesDirectory(paths, runID, systemCalls_);
}

TurboFrameStore::~TurboFrameStore() {
    if (framesDirectoryDescriptor_ >= 0) systemCalls_.close(framesDirectoryDescriptor_);
}

// ---------------------------------------------------------------------------------------
// Publication

void TurboFrameStore::writeAll(const std::vector<uint8_t>& bytes, int32_t fd) {
    int64_t offset = 0, total = static_cast<int64_t>(bytes.size());
    while (offset < total) {
        int64_t remaining = total - offset;
        auto written = retrying([&] { return systemCalls_.write(fd, bytes, offset, remaining); });
        if (!written.ok()) throwSystem("write", written.error);
        if (written.value < 1 || written.value > remaining) throwSystem("write", EIO);
        offset += written.value;
    }
}

TurboFrameRecord TurboFrameStore::store(const TurboCapturedFrame& frame, const TurboFrameRecord& record) {
    std::lock_guard lock(mutex_);
    if (record.runID != runID_) throw Error(Error::Case::recordRunMismatch);
    if (record.id != frame.id) throw Error(Error::Case::invalidRecord);
    const std::string relativePath = canonicalRelativePath(record.id);
    if (!record.relativePath.empty() && record.relativePath != relativePath) throw Error(Error::Case::pathMismatch);
    const BufferGeometry geometry = dimensions(frame.pixelBuffer);
    if (geometry.width != record.width || geometry.height != record.height ||
        geometry.bytesPerRow != record.bytesPerRow)
        throw Error(Error::Case::invalidRecord);
    if (!sourceListRectFits(record.sourceListRect, record.width, record.height))
        throw Error(Error::Case::invalidRecord);

    // One copy out of the shared image; the last row may end without its padding, which
    // is written as zeros so the file keeps the capture's stride.
    const size_t payloadLength = static_cast<size_t>(geometry.height * geometry.bytesPerRow);
    std::vector<uint8_t> payload = autoreleaseBoundary_.run(TurboAutoreleaseUnit::framePayloadCopy, [&] {
        const uint8_t* base = frame.pixelBuffer.data();
        if (!base) throw Error(Error::Case::invalidPixelBuffer);
        std::vector<uint8_t> bytes(payloadLength);
        size_t present = static_cast<size_t>((geometry.height - 1) * geometry.bytesPerRow + geometry.width * 4);
        std::memcpy(bytes.data(), base, present);
        return bytes;
    });
    if (payload.size() != payloadLength) throw Error(Error::Case::invalidPayload);

    std::vector<uint8_t> header(headerLength);
    std::memcpy(header.data(), kMagic, sizeof kMagic);
    putLE32(header.data() + 8, static_cast<uint32_t>(geometry.width));
    putLE32(header.data() + 12, static_cast<uint32_t>(geometry.height));
    putLE32(header.data() + 16, static_cast<uint32_t>(geometry.bytesPerRow));
    putLE64(header.data() + 20, payloadLength);

    const std::string finalFileName = record.id.uppercaseString() + fileExtension;
    const std::string partialName = finalFileName + ".partial." + Uuid::random().uppercaseString();
    const int32_t dir = framesDirectoryDescriptor_;

    auto opened = retrying([&] {
        return systemCalls_.openAt(dir, partialName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    });
    if (!opened.ok()) throwSystem("openat(partial)", opened.error);
    const int32_t fd = opened.value;

    auto locked = retrying([&] { return systemCalls_.lock(fd, LOCK_EX); });
    if (!locked.ok()) recoverUnidentifiedEntry(partialName, record.id, fd, {"flock(partial)", locked.error});
    auto status = retrying([&] { return systemCalls_.status(fd); });
    if (!status.ok()) recoverUnidentifiedEntry(partialName, record.id, fd, {"fstat(partial)", status.error});
    const Identity identity = identityOf(status.value);

    try {
        writeAll(header, fd);
        writeAll(payload, fd);
    } catch (const Error& e) {
        failWithOwnedCleanup(*e.primary(), partialName, identity, record.id, fd);
    }
    auto synced = retrying([&] { return systemCalls_.syncFile(fd); });
    if (!synced.ok()) failWithOwnedCleanup({"fsync(file)", synced.error}, partialName, identity, record.id, fd);

    auto renamed = retrying([&] { return systemCalls_.renameAt(dir, partialName, finalFileName, kExclusiveRename); });
    if (!renamed.ok())
        failWithOwnedCleanup({"renameatx_np(publication)", renamed.error}, partialName, identity, record.id, fd);

    auto published = retrying([&] { return systemCalls_.statusAt(dir, finalFileName); });
    if (!published.ok())
        failWithOwnedCleanup({"fstatat(publication)", published.error}, finalFileName, identity, record.id, fd);
    if (identityOf(published.value) != identity) {
        systemCalls_.close(fd);
        throw Error::identityMismatch(finalFileName);
    }

    auto folderSynced = retrying([&] { return systemCalls_.syncDirectory(dir); });
    if (!folderSynced.ok())
        failWithOwnedCleanup({"fsync(directory)", folderSynced.error}, finalFileName, identity, record.id, fd);
    auto closed = systemCalls_.close(fd);
    if (!closed.ok())
        failWithOwnedCleanup({"close(file)", closed.error}, finalFileName, identity, record.id, std::nullopt);

    TurboFrameRecord stored = record;
    stored.relativePath = relativePath;
    return stored;
}

// ---------------------------------------------------------------------------------------
// Cleanup after a failed publication

struct TurboFrameStore::CleanupOutcome {
    std::vector<Failure> cleanupFailures;
    std::optional<TurboFrameStoreRecoveryArtifact> artifact;
    bool identityMismatch = false;
};

void TurboFrameStore::restoreQuarantinedEntry(const std::string& cleanupName, const std::string& originalName,
                                              const Uuid& frameID, CleanupOutcome& outcome) {
    const int32_t dir = framesDirectoryDescriptor_;
    auto back = retrying([&] { return systemCalls_.renameAt(dir, cleanupName, originalName, kExclusiveRename); });
    if (back.ok()) {
        auto synced = retrying([&] { return systemCalls_.syncDirectory(dir); });
        if (!synced.ok()) outcome.cleanupFailures.push_back({"fsync(directory cleanup restore)", synced.error});
        return;
    }
    outcome.cleanupFailures.push_back({"renameatx_np(cleanup restore)", back.error});
    const std::string recoveryName =
        frameID.uppercaseString() + fileExtension + ".recovery." + Uuid::random().uppercaseString();
    auto aside = retrying([&] { return systemCalls_.renameAt(dir, cleanupName, recoveryName, kExclusiveRename); });
    if (!aside.ok()) {
        outcome.cleanupFailures.push_back({"renameatx_np(recovery)", aside.error});
        return;
    }
    outcome.artifact = TurboFrameStoreRecoveryArtifact{recoveryName};
    auto synced = retrying([&] { return systemCalls_.syncDirectory(dir); });
    if (!synced.ok()) outcome.cleanupFailures.push_back({"fsync(directory recovery)", synced.error});
}

TurboFrameStore::CleanupOutcome TurboFrameStore::cleanupOwnedEntry(const std::string& name,
                                                                   const Identity& expected, const Uuid& frameID) {
    CleanupOutcome outcome;
    const int32_t dir = framesDirectoryDescriptor_;
    auto found = retrying([&] { return systemCalls_.statusAt(dir, name); });
    if (!found.ok()) {
        if (found.error != ENOENT) outcome.cleanupFailures.push_back({"fstatat(cleanup)", found.error});
        return outcome;
    }
    // Only the file this store wrote is ever removed.
    if (identityOf(found.value) != expected) {
        outcome.identityMismatch = true;
        return outcome;
    }
    const std::string quarantine = name + ".cleanup." + Uuid::random().uppercaseString();
    auto moved = retrying([&] { return systemCalls_.renameAt(dir, name, quarantine, kExclusiveRename); });
    if (!moved.ok()) {
        outcome.cleanupFailures.push_back({"renameatx_np(cleanup)", moved.error});
        return outcome;
    }
    auto quarantined = retrying([&] { return systemCalls_.statusAt(dir, quarantine); });
    if (!quarantined.ok()) {
        outcome.cleanupFailures.push_back({"fstatat(cleanup)", quarantined.error});
        restoreQuarantinedEntry(quarantine, name, frameID, outcome);
        return outcome;
    }
    if (identityOf(quarantined.value) != expected) {
        outcome.identityMismatch = true;
        restoreQuarantinedEntry(quarantine, name, frameID, outcome);
        return outcome;
    }
    auto unlinked = retrying([&] { return systemCalls_.unlinkAt(dir, quarantine); });
    if (!unlinked.ok()) {
        outcome.cleanupFailures.push_back({"unlinkat(cleanup)", unlinked.error});
        restoreQuarantinedEntry(quarantine, name, frameID, outcome);
        return outcome;
    }
    auto gone = retrying([&] { return systemCalls_.statusAt(dir, quarantine); });
    if (gone.ok() || gone.error != ENOENT) {
        outcome.cleanupFailures.push_back({"fstatat(cleanup absence)", gone.ok() ? EEXIST : gone.error});
        restoreQuarantinedEntry(quarantine, name, frameID, outcome);
        return outcome;
    }
    auto synced = retrying([&] { return systemCalls_.syncDirectory(dir); });
    if (!synced.ok()) outcome.cleanupFailures.push_back({"fsync(directory cleanup)", synced.error});
    return outcome;
}

void TurboFrameStore::failWithOwnedCleanup(const Failure& primary, const std::string& name, const Identity& identity,
                                           const Uuid& frameID, std::optional<int32_t> openDescriptor) {
    std::vector<Failure> failures;
    if (openDescriptor) {
        auto closed = systemCalls_.close(*openDescriptor);
        if (!closed.ok()) failures.push_back({"close(file cleanup)", closed.error});
    }
    CleanupOutcome outcome = cleanupOwnedEntry(name, identity, frameID);
    failures.insert(failures.end(), outcome.cleanupFailures.begin(), outcome.cleanupFailures.end());
    if (outcome.artifact) throw Error::cleanupRecoveryRequired(primary, failures, *outcome.artifact);
    if (failures.empty()) {
        if (outcome.identityMismatch) throw Error::cleanupIdentityMismatch(primary, name);
        throw Error::systemCall(primary);
    }
    if (failures.size() == 1) throw Error::cleanupFailed(primary, failures.front());
    throw Error::combinedCleanupFailed(primary, failures);
}

void TurboFrameStore::recoverUnidentifiedEntry(const std::string& name, const Uuid& frameID, int32_t descriptor,
                                               const Failure& primary) {
    const int32_t dir = framesDirectoryDescriptor_;
    std::vector<Failure> failures;
    const std::string recoveryName =
        frameID.uppercaseString() + fileExtension + ".recovery." + Uuid::random().uppercaseString();
    auto aside = retrying([&] { return systemCalls_.renameAt(dir, name, recoveryName, kExclusiveRename); });
    if (aside.ok()) {
        auto synced = retrying([&] { return systemCalls_.syncDirectory(dir); });
        if (!synced.ok()) failures.push_back({"fsync(directory recovery)", synced.error});
    } else {
        failures.push_back({"renameatx_np(recovery)", aside.error});
    }
    auto closed = systemCalls_.close(descriptor);
    if (!closed.ok()) failures.push_back({"close(file recovery)", closed.error});
    if (aside.ok()) {
        TurboFrameStoreRecoveryArtifact artifact{recoveryName};
        if (failures.empty()) throw Error::recoveryRequired(primary, artifact);
        throw Error::cleanupRecoveryRequired(primary, failures, artifact);
    }
    if (failures.size() == 1) throw Error::cleanupFailed(primary, failures.front());
    throw Error::combinedCleanupFailed(primary, failures);
}

// ---------------------------------------------------------------------------------------
// Loading

std::vector<uint8_t> TurboFrameStore::readExactly(int64_t count, int32_t fd) {
    std::vector<uint8_t> bytes;
    while (static_cast<int64_t>(bytes.size()) < count) {
        int64_t missing = count - static_cast<int64_t>(bytes.size());
        auto got = retrying([&] { return systemCalls_.read(fd, missing); });
        if (!got.ok()) throwSystem("read", got.error);
        if (got.value.empty() || static_cast<int64_t>(got.value.size()) > missing)
            throw Error(Error::Case::invalidPayload);
        if (bytes.empty()) bytes = std::move(got.value);  // usually the whole payload in one read
        else bytes.insert(bytes.end(), got.value.begin(), got.value.end());
    }
    return bytes;
}

BgraImage TurboFrameStore::load(const TurboFrameRecord& record) {
    std::lock_guard lock(mutex_);
    const std::string name = validatedFinalName(record);
    if (!sourceListRectFits(record.sourceListRect, record.width, record.height))
        throw Error(Error::Case::invalidRecord);

    auto opened = retrying([&] {
        return systemCalls_.openAt(framesDirectoryDescriptor_, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    });
    if (!opened.ok()) throwSystem("openat(final)", opened.error);
    const int32_t fd = opened.value;
    std::vector<uint8_t> payload;
    uint32_t width = 0, height = 0, bytesPerRow = 0;
    try {
        auto status = retrying([&] { return systemCalls_.status(fd); });
        if (!status.ok()) throwSystem("fstat(final)", status.error);
        if (!status.value.isRegularFile() || status.value.size < static_cast<int64_t>(headerLength))
            throw Error(Error::Case::invalidPayload);

        std::vector<uint8_t> header = readExactly(headerLength, fd);
        if (std::memcmp(header.data(), kMagic, sizeof kMagic) != 0) throw Error(Error::Case::invalidHeader);
        width = getLE32(header.data() + 8);
        height = getLE32(header.data() + 12);
        bytesPerRow = getLE32(header.data() + 16);
        uint64_t payloadLength = getLE64(header.data() + 20);
        if (payloadLength > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            throw Error(Error::Case::invalidPayload);

        if (width < 1 || height < 1) throw Error(Error::Case::invalidDimensions);
        if (bytesPerRow < static_cast<uint64_t>(width) * 4) throw Error(Error::Case::invalidStride);
        if (static_cast<uint64_t>(height) * bytesPerRow != payloadLength) throw Error(Error::Case::invalidPayload);
        if (width != record.width || height != record.height || bytesPerRow != record.bytesPerRow)
            throw Error(Error::Case::invalidRecord);
        if (payloadLength + headerLength != static_cast<uint64_t>(status.value.size))
            throw Error(Error::Case::invalidPayload);

        payload = readExactly(static_cast<int64_t>(payloadLength), fd);
    } catch (...) {
        systemCalls_.close(fd);
        throw;
    }
    auto closed = systemCalls_.close(fd);
    if (!closed.ok()) throwSystem("close(file)", closed.error);

    return autoreleaseBoundary_.run(TurboAutoreleaseUnit::frameImageCreation, [&] {
        if (width > static_cast<uint32_t>(INT_MAX) || height > static_cast<uint32_t>(INT_MAX))
            throw Error(Error::Case::imageCreationFailed);
        try {
            // The image takes the payload buffer itself; no second copy.
            return BgraImage(static_cast<int>(width), static_cast<int>(height), bytesPerRow, std::move(payload));
        } catch (const std::exception&) {
            throw Error(Error::Case::imageCreationFailed);
        }
    });
}

// ---------------------------------------------------------------------------------------
// Removal

void TurboFrameStore::removeChecked(const std::string& name, const Identity& expected) {
    const int32_t dir = framesDirectoryDescriptor_;
    const std::string quarantine = name + ".cleanup." + Uuid::random().uppercaseString();
    auto moved = retrying([&] { return systemCalls_.renameAt(dir, name, quarantine, kExclusiveRename); });
    if (!moved.ok()) throwSystem("renameatx_np(removal)", moved.error);
    auto found = retrying([&] { return systemCalls_.statusAt(dir, quarantine); });
    if (!found.ok()) throwSystem("fstatat(removal)", found.error);
    if (identityOf(found.value) != expected) {
        auto back = retrying([&] { return systemCalls_.renameAt(dir, quarantine, name, kExclusiveRename); });
        if (!back.ok()) throwSystem("renameatx_np(removal restore)", back.error);
        throw Error::identityMismatch(name);
    }
    auto unlinked = retrying([&] { return systemCalls_.unlinkAt(dir, quarantine); });
    if (!unlinked.ok()) throwSystem("unlinkat(final)", unlinked.error);
    auto gone = retrying([&] { return systemCalls_.statusAt(dir, quarantine); });
    if (gone.ok()) throwSystem("fstatat(removal absence)", EEXIST);
    if (gone.error != ENOENT) throwSystem("fstatat(removal absence)", gone.error);
    auto synced = retrying([&] { return systemCalls_.syncDirectory(dir); });
    if (!synced.ok()) throwSystem("fsync(directory)", synced.error);
}

void TurboFrameStore::remove(const TurboFrameRecord& record) {
    std::lock_guard lock(mutex_);
    const std::string name = validatedFinalName(record);
    auto status = retrying([&] { return systemCalls_.statusAt(framesDirectoryDescriptor_, name); });
    if (!status.ok()) throwSystem("fstatat(final)", status.error);
    removeChecked(name, identityOf(status.value));
}

void TurboFrameStore::removeIfPresent(const TurboFrameRecord& record) {
    std::lock_guard lock(mutex_);
    const std::string name = validatedFinalName(record);
    auto status = retrying([&] { return systemCalls_.statusAt(framesDirectoryDescriptor_, name); });
    if (!status.ok()) {
        if (status.error == ENOENT) return;
        throwSystem("fstatat(final)", status.error);
    }
    removeChecked(name, identityOf(status.value));
}

std::vector<std::string> TurboFrameStore::listFolder(const char* openOperation, const char* readOperation) {
    for (;;) {
        auto opened = retrying([&] {
            return systemCalls_.openAt(framesDirectoryDescriptor_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
        });
        if (!opened.ok()) throwSystem(openOperation, opened.error);
        auto names = systemCalls_.readDirectory(opened.value);  // consumes the descriptor
        if (names.error == EINTR) continue;
        if (!names.ok()) throwSystem(readOperation, names.error);
        return std::move(names.value);
    }
}

void TurboFrameStore::reconcileLocked(const std::vector<std::string>& referencedRelativePaths) {
    std::set<std::string> referenced;
    for (const auto& path : referencedRelativePaths) {
        auto name = finalName(path);
        if (!name) throw Error(Error::Case::pathMismatch);
        referenced.insert(*name);
    }
    for (const auto& name : listFolder("openat(directory reconciliation)", "readdir(directory reconciliation)")) {
        if (!frameID(name) || referenced.count(name)) continue;
        auto status = retrying([&] { return systemCalls_.statusAt(framesDirectoryDescriptor_, name); });
        if (!status.ok()) {
            if (status.error == ENOENT) continue;
            throwSystem("fstatat(orphan)", status.error);
        }
        if (!status.value.isRegularFile()) continue;
        removeChecked(name, identityOf(status.value));
    }
}

void TurboFrameStore::reconcilePublishedFrames(const std::vector<std::string>& referencedRelativePaths) {
    std::lock_guard lock(mutex_);
    reconcileLocked(referencedRelativePaths);
}

void TurboFrameStore::removeStalePartialsLocked(double olderThan) {
    const int32_t dir = framesDirectoryDescriptor_;
    for (const auto& name : listFolder("openat(directory scan)", "readdir(directory)")) {
        if (!isPartialName(name) && !isRecoveryName(name)) continue;
        auto status = retrying([&] { return systemCalls_.statusAt(dir, name); });
        if (!status.ok()) {
            if (status.error == ENOENT) continue;
            throwSystem("fstatat(partial)", status.error);
        }
        if (!status.value.isRegularFile() || !(status.value.modifiedAt() < olderThan)) continue;

        auto opened = retrying([&] { return systemCalls_.openAt(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0); });
        if (!opened.ok()) {
            if (opened.error == ENOENT) continue;
            throwSystem("openat(stale candidate)", opened.error);
        }
        const int32_t fd = opened.value;
        // A writer still publishing holds the lock, in this process or another.
        auto locked = retrying([&] { return systemCalls_.lock(fd, LOCK_EX | LOCK_NB); });
        if (!locked.ok()) {
            systemCalls_.close(fd);
            if (locked.error == EWOULDBLOCK) continue;
            throwSystem("flock(stale candidate)", locked.error);
        }
        auto held = retrying([&] { return systemCalls_.status(fd); });
        if (!held.ok()) {
            systemCalls_.close(fd);
            throwSystem("fstat(stale candidate)", held.error);
        }
        if (held.value.isRegularFile() && identityOf(held.value) == identityOf(status.value) &&
            held.value.modifiedAt() < olderThan) {
            try {
                removeChecked(name, identityOf(held.value));
            } catch (...) {
                systemCalls_.close(fd);
                throw;
            }
        }
        auto closed = systemCalls_.close(fd);
        if (!closed.ok()) throwSystem("close(stale candidate)", closed.error);
    }
}

void TurboFrameStore::removeStalePartials(double olderThan) {
    std::lock_guard lock(mutex_);
    removeStalePartialsLocked(olderThan);
}

void TurboFrameStore::reconcileAtBatchOpening(const std::vector<std::string>& referencedRelativePaths, double now) {
    std::lock_guard lock(mutex_);
    reconcileLocked(referencedRelativePaths);
    removeStalePartialsLocked(now - staleFileAgeSeconds);
}

}  // namespace zintaro
