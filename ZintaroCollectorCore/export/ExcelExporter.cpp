#include "export/ExcelExporter.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <set>
#include <system_error>
#include <typeinfo>

#include "export/ExportFileSupport.hpp"
#include "platform/ProcessLauncher.hpp"
#include "support/Text.hpp"
#include "support/Uuid.hpp"

namespace zintaro {

namespace fs = std::filesystem;
using exportsupport::FileDescriptor;

// MARK: - Errors

ExcelExporterError::ExcelExporterError(Case c, std::string detail) : case_(c), detail_(std::move(detail)) {
    describe();
}

ExcelExporterError ExcelExporterError::invalidConfidence(double value) {
    ExcelExporterError e(Case::invalidConfidence, {});
    e.value_ = value;
    e.describe();
    return e;
}

ExcelExporterError ExcelExporterError::commandFailed(std::string executable, int32_t status, std::string output) {
    ExcelExporterError e(Case::commandFailed, std::move(executable));
    e.status_ = status;
    e.output_ = std::move(output);
    e.describe();
    return e;
}

ExcelExporterError ExcelExporterError::cleanupFailed(std::string primary, std::vector<std::string> failures) {
    ExcelExporterError e(Case::cleanupFailed, std::move(primary));
    e.failures_ = std::move(failures);
    e.describe();
    return e;
}

const char* ExcelExporterError::caseName() const {
    switch (case_) {
        case Case::invalidImagesRoot: return "invalidImagesRoot";
        case Case::invalidDestination: return "invalidDestination";
        case Case::invalidImagePath: return "invalidImagePath";
        case Case::imageMissingOrNotRegular: return "imageMissingOrNotRegular";
        case Case::invalidEmbeddedImage: return "invalidEmbeddedImage";
        case Case::invalidConfidence: return "invalidConfidence";
        case Case::commandFailed: return "commandFailed";
        case Case::atomicReplacementFailed: return "atomicReplacementFailed";
        case Case::cleanupFailed: return "cleanupFailed";
    }
    return "unknown";
}

void ExcelExporterError::describe() {
    switch (case_) {
        case Case::invalidImagesRoot: description_ = "图片根目录无效：" + detail_; break;
        case Case::invalidDestination: description_ = "导出位置无效：" + detail_; break;
        case Case::invalidImagePath: description_ = "商品图片路径无效：" + detail_; break;
        case Case::imageMissingOrNotRegular: description_ = "商品图片不存在或不是普通文件：" + detail_; break;
        case Case::invalidEmbeddedImage: description_ = "商品图片无法解码或转换为 PNG：" + detail_; break;
        case Case::invalidConfidence: description_ = "识别置信度不是有限数值：" + ExcelExporter::decimalText(value_); break;
        case Case::commandFailed:
            description_ = detail_ + " 执行失败（" + std::to_string(status_) + "）：" + output_;
            break;
        case Case::atomicReplacementFailed: description_ = "无法原子替换工作簿：" + detail_; break;
        case Case::cleanupFailed: {
            // The view model already puts "导出失败：" in front of every export error, so this
            // text must not start with it again.
            description_ = detail_ + "；暂存清理失败：";
            for (size_t i = 0; i < failures_.size(); ++i) description_ += (i ? "；" : "") + failures_[i];
            break;
        }
    }
}

namespace {
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}
}  // namespace

std::string ExcelExporterError::debugDescription() const {
    std::string out = std::string("ExcelExporterError.") + caseName() + "(";
    switch (case_) {
        case Case::invalidConfidence: out += ExcelExporter::decimalText(value_); break;
        case Case::commandFailed:
            out += "executable: " + quoted(detail_) + ", status: " + std::to_string(status_) + ", output: " + quoted(output_);
            break;
        case Case::cleanupFailed: {
            out += "primary: " + quoted(detail_) + ", failures: [";
            for (size_t i = 0; i < failures_.size(); ++i) out += (i ? ", " : "") + quoted(failures_[i]);
            out += "]";
            break;
        }
        default: out += quoted(detail_); break;
    }
    return out + ")";
}

namespace {

// The developer's text of any error: type, case and details.
std::string debuggingText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const ExcelExporterError& e) {
        return e.debugDescription();
    } catch (const std::system_error& e) {
        return std::string("std::system_error(") + e.code().category().name() + ":" + std::to_string(e.code().value()) +
               "): " + e.what();
    } catch (const std::exception& e) {
        return std::string(typeid(e).name()) + ": " + e.what();
    } catch (...) {
        return "unknown error";
    }
}

std::string plainDescription(const std::exception& e) { return e.what(); }

[[noreturn]] void throwErrno(int error, const std::string& what) {
    throw std::system_error(error ? error : EIO, std::generic_category(), what);
}

bool linksUnsupported(int error) {
    return error == EPERM || error == EOPNOTSUPP || error == ENOTSUP || error == EMLINK || error == EXDEV ||
           error == ENOSYS;
}

// A safe open never follows a symbolic link in its last component, and does not block on
// a FIFO planted where a file is expected.
constexpr int kDirectoryOpen = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
constexpr int kSafeDirectoryOpen = kDirectoryOpen | O_NOFOLLOW;
constexpr int kSafeFileOpen = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

// Installs `bytes` as `name` in a folder whose file system has no hard links: written under a
// hidden temporary name and renamed into place without replacing anything there. Answers
// whether this call made the entry.
bool copyImageIfMissing(const std::string& name, const std::string& bytes, int directory) {
    const std::string temporary = std::string(ExcelExporter::stagingPrefix) + Uuid::random().uppercaseString() + ".tmp";
    FileDescriptor fd(::openat(directory, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.valid()) throwErrno(errno, "cannot copy picture " + name + " into " + ExcelExporter::imagesFolderName);
    auto discard = [&](int error) {
        fd.reset();
        ::unlinkat(directory, temporary.c_str(), 0);
        throwErrno(error, "cannot copy picture " + name + " into " + ExcelExporter::imagesFolderName);
    };
    size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            discard(errno);
        }
        written += static_cast<size_t>(n);
    }
    if (::fsync(fd.get()) != 0) discard(errno);
    if (::close(fd.release()) != 0) discard(errno);

    if (::renameat2(directory, temporary.c_str(), directory, name.c_str(), RENAME_NOREPLACE) == 0) return true;
    int error = errno;
    if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP) {
        // No exclusive rename here: check first; an export racing in between writes the
        // same content-addressed bytes, which the read-back confirms.
        struct stat info {};
        if (::fstatat(directory, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
            error = EEXIST;
        } else if (::renameat(directory, temporary.c_str(), directory, name.c_str()) == 0) {
            return true;
        } else {
            error = errno;
        }
    }
    ::unlinkat(directory, temporary.c_str(), 0);
    if (error == EEXIST) return false;
    throwErrno(error, "cannot copy picture " + name + " into " + ExcelExporter::imagesFolderName);
}

// A relative destination is taken from the current folder once, at the start: the zip tool
// later runs inside the package root.
fs::path absoluteStandardized(const fs::path& destination) {
    return destination.empty() ? destination : fs::absolute(destination).lexically_normal();
}

}  // namespace

// MARK: - Running the zip tools

std::string ProcessRunner::run(const std::string& executable, const std::vector<std::string>& arguments,
                               const std::optional<fs::path>& currentDirectory) const {
    ProcessResult result = ProcessLauncher::run(executable, arguments, currentDirectory);
    if (result.exitedNormally && result.status == 0) return result.output;
    throw ExcelExporterError::commandFailed(executable, result.status, exportsupport::replacingInvalidUtf8(result.output));
}

// MARK: - Export

ExcelExporter::ExcelExporter(double threshold)
    : lowConfidenceThreshold(threshold),
      beforeImageTraversal([](const std::string&) {}),
      afterDestinationImagesOpen([] {}),
      stagingRemover(&ExcelExporter::removeStagingItem),
      imageLinker([](int from, const std::string& name, int to) {
          return ::linkat(from, name.c_str(), to, name.c_str(), 0) == 0 ? 0 : errno;
      }) {
    if (!std::isfinite(threshold)) throw std::invalid_argument("the low-confidence threshold must be finite");
}

fs::path ExcelExporter::exportWorkbook(const std::vector<ExportRow>& rows, const fs::path& imagesRoot,
                                       const fs::path& destination) const {
    const fs::path standardized = absoluteStandardized(destination);
    const fs::path parent = standardized.parent_path();
    const fs::path finalImages = parent / imagesFolderName;

    validateDestination(destination, parent, finalImages);
    FileDescriptor parentDescriptor(openExportParent(parent));
    joinExportsInFolder(parentDescriptor.get(), parent);

    const std::string base = std::string(stagingPrefix) + Uuid::random().uppercaseString();
    const std::string packageName = base + "-ooxml", workbookName = base + ".xlsx", imagesName = base + "-images";
    const fs::path packageRoot = parent / packageName;
    const fs::path candidateWorkbook = parent / workbookName;
    const fs::path candidateImages = parent / imagesName;
    const std::vector<fs::path> stagingItems{packageRoot, candidateWorkbook, candidateImages};

    try {
        for (const auto& name : {packageName, imagesName}) {
            if (::mkdirat(parentDescriptor.get(), name.c_str(), 0755) != 0)
                throwErrno(errno, "cannot create " + (parent / name).string());
        }

        const auto portableImagePaths = copyImages(rows, imagesRoot, candidateImages);

        std::set<std::string> uniqueNames;
        for (const auto& portable : portableImagePaths) uniqueNames.insert(portable.substr(portable.rfind('/') + 1));
        const std::vector<std::string> imageNames(uniqueNames.begin(), uniqueNames.end());

        writePackage(rows, portableImagePaths, candidateImages, packageRoot);
        createArchive(packageRoot, candidateWorkbook, !rows.empty());
        ProcessRunner().run(unzipExecutable, {"-t", "-q", candidateWorkbook.string()});
        stagingRemover(packageRoot);

        DestinationImagesHandle handle = openOrCreateDestinationImages(parentDescriptor.get());
        FileDescriptor destinationImages(handle.descriptor);
        afterDestinationImagesOpen();

        {
            FileDescriptor candidateDirectory(openDirectory(imagesName, parentDescriptor.get(), candidateImages.string()));
            for (const auto& name : imageNames)
                installImageIfMissing(name, candidateDirectory.get(), destinationImages.get());
        }
        stagingRemover(candidateImages);
        verifyDestinationImages(handle, parentDescriptor.get());

        // The new workbook reaches the disk before it replaces the old one.
        {
            FileDescriptor workbook(::openat(parentDescriptor.get(), workbookName.c_str(), kSafeFileOpen));
            if (!workbook.valid() || ::fsync(workbook.get()) != 0)
                throwErrno(errno, "cannot flush " + candidateWorkbook.string());
        }
        atomicRename(workbookName, standardized.filename().string(), parentDescriptor.get());
        ::fsync(parentDescriptor.get());
        return destination;
    } catch (...) {
        // Every descriptor of the try block is closed by now.
        const std::exception_ptr primary = std::current_exception();
        auto failures = cleanupStaging(stagingItems);
        if (failures.empty()) throw;
        throw ExcelExporterError::cleanupFailed(debuggingText(primary), std::move(failures));
    }
}

void ExcelExporter::validateDestination(const fs::path& destination, const fs::path& parent,
                                        const fs::path& finalImages) const {
    const fs::path standardized = absoluteStandardized(destination);
    const std::string last = standardized.filename().string();
    struct stat info {};
    bool parentIsFolder = ::stat(parent.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    bool isPictureFolder = standardized == finalImages.lexically_normal();
    bool isFolder = ::stat(standardized.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    // A path ending in "/", "." or ".." names no file to write.
    bool namesNoFile = last.empty() || last == "." || last == "..";
    if (!parentIsFolder || isPictureFolder || isFolder || namesNoFile)
        throw ExcelExporterError::invalidDestination(destination.string());
}

int ExcelExporter::openExportParent(const fs::path& parent) const {
    FileDescriptor fd(::open(parent.c_str(), kDirectoryOpen));
    struct stat info {};
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISDIR(info.st_mode))
        throw ExcelExporterError::invalidDestination(parent.string());
    return fd.release();
}

int ExcelExporter::openRootDescriptor(const fs::path& imagesRoot) const {
    FileDescriptor fd(::open(imagesRoot.c_str(), kDirectoryOpen));
    struct stat info {};
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISDIR(info.st_mode))
        throw ExcelExporterError::invalidImagesRoot(imagesRoot.string());
    return fd.release();
}

std::vector<std::string> ExcelExporter::copyImages(const std::vector<ExportRow>& rows, const fs::path& imagesRoot,
                                                   const fs::path& candidateImages) const {
    std::vector<std::string> portable;
    if (rows.empty()) return portable;
    FileDescriptor root(openRootDescriptor(imagesRoot));
    portable.reserve(rows.size());
    std::set<std::string> written;
    for (const auto& row : rows) {
        const std::string& relativePath = row.imageRelativePath;
        const auto components = validatedImageComponents(relativePath);
        beforeImageTraversal(relativePath);
        const std::string bytes = readImageData(components, relativePath, root.get());

        std::string name = exportsupport::sha256Hex(bytes);
        const std::string extension = fs::path(components.back()).extension().string();
        if (extension.size() > 1) name += "." + text::lowercased(extension.substr(1));

        if (!written.count(name)) {
            struct stat info {};
            const fs::path target = candidateImages / name;
            if (::lstat(target.c_str(), &info) != 0) exportsupport::writeStagingFile(target, bytes);
            written.insert(name);
        }
        portable.push_back(std::string(imagesFolderName) + "/" + name);
    }
    return portable;
}

std::vector<std::string> ExcelExporter::validatedImageComponents(const std::string& relativePath) const {
    if (relativePath.empty() || relativePath.front() == '/' || relativePath.front() == '~')
        throw ExcelExporterError::invalidImagePath(relativePath);
    std::vector<std::string> components;
    size_t start = 0;
    for (;;) {
        size_t slash = relativePath.find('/', start);
        components.push_back(relativePath.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    for (const auto& piece : components) {
        if (piece.empty() || piece == "." || piece == ".." || piece.find('\0') != std::string::npos)
            throw ExcelExporterError::invalidImagePath(relativePath);
    }
    return components;
}

std::string ExcelExporter::readImageData(const std::vector<std::string>& components, const std::string& relativePath,
                                         int rootDescriptor) const {
    std::vector<FileDescriptor> walk;  // closed in reverse order of opening
    walk.reserve(components.size());
    auto closeWalk = [&] {
        while (!walk.empty()) walk.pop_back();
    };
    int current = rootDescriptor;
    try {
        for (size_t i = 0; i + 1 < components.size(); ++i) {
            FileDescriptor next(::openat(current, components[i].c_str(), kSafeDirectoryOpen));
            if (!next.valid()) throw ExcelExporterError::imageMissingOrNotRegular(relativePath);
            current = next.get();
            walk.push_back(std::move(next));
        }
        FileDescriptor file(::openat(current, components.back().c_str(), kSafeFileOpen));
        struct stat info {};
        if (!file.valid() || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
            throw ExcelExporterError::imageMissingOrNotRegular(relativePath);
        std::string bytes = exportsupport::readAll(file.get(), "picture " + relativePath);
        file.reset();
        closeWalk();
        return bytes;
    } catch (...) {
        closeWalk();
        throw;
    }
}

void ExcelExporter::createArchive(const fs::path& packageRoot, const fs::path& candidateWorkbook,
                                  bool includesMedia) const {
    std::vector<std::string> arguments{"-X", "-q", "-r", candidateWorkbook.string()};
    for (const auto& entry : archiveEntries()) arguments.push_back(entry);
    if (includesMedia) {
        for (const char* folder : {"xl/drawings", "xl/media", "xl/worksheets/_rels"}) arguments.push_back(folder);
    }
    ProcessRunner().run(zipExecutable, arguments, packageRoot);
}

ExcelExporter::DestinationImagesHandle ExcelExporter::openOrCreateDestinationImages(int parentDescriptor) const {
    if (::mkdirat(parentDescriptor, imagesFolderName, 0755) != 0 && errno != EEXIST)
        throwErrno(errno, std::string("cannot create ") + imagesFolderName);
    FileDescriptor fd(::openat(parentDescriptor, imagesFolderName, kSafeDirectoryOpen));
    struct stat info {};
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISDIR(info.st_mode))
        throw ExcelExporterError::invalidDestination(imagesFolderName);
    DestinationImagesHandle handle;
    handle.device = info.st_dev;
    handle.inode = info.st_ino;
    handle.descriptor = fd.release();
    return handle;
}

int ExcelExporter::openDirectory(const std::string& name, int relativeTo, const std::string& errorPath) const {
    int fd = ::openat(relativeTo, name.c_str(), kSafeDirectoryOpen);
    if (fd < 0) throw ExcelExporterError::invalidDestination(errorPath);
    return fd;
}

void ExcelExporter::installImageIfMissing(const std::string& name, int candidateDirectoryDescriptor,
                                          int destinationDirectoryDescriptor) const {
    const std::string candidate = readRegularFile(name, candidateDirectoryDescriptor);
    bool createdHere = false;
    int error = imageLinker(candidateDirectoryDescriptor, name, destinationDirectoryDescriptor);
    if (error == 0) {
        createdHere = true;
    } else if (error == EEXIST) {
        createdHere = false;
    } else if (linksUnsupported(error)) {
        // File systems without hard links (vfat, some network shares): copy instead.
        createdHere = copyImageIfMissing(name, candidate, destinationDirectoryDescriptor);
    } else {
        throwErrno(error, "cannot link picture " + name + " into " + imagesFolderName);
    }
    try {
        const std::string installed = readRegularFile(name, destinationDirectoryDescriptor);
        if (installed != candidate) throw ExcelExporterError::atomicReplacementFailed("同名商品图片内容不一致：" + name);
    } catch (...) {
        if (createdHere) ::unlinkat(destinationDirectoryDescriptor, name.c_str(), 0);
        throw;
    }
}

std::string ExcelExporter::readRegularFile(const std::string& name, int directoryDescriptor) const {
    FileDescriptor fd(::openat(directoryDescriptor, name.c_str(), kSafeFileOpen));
    struct stat info {};
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        throw ExcelExporterError::atomicReplacementFailed("商品图片不是安全的普通文件：" + name);
    return exportsupport::readAll(fd.get(), "picture " + name);
}

void ExcelExporter::verifyDestinationImages(const DestinationImagesHandle& handle, int parentDescriptor) const {
    FileDescriptor fd(::openat(parentDescriptor, imagesFolderName, kSafeDirectoryOpen));
    struct stat info {};
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_dev != handle.device ||
        info.st_ino != handle.inode)
        throw ExcelExporterError::invalidDestination(imagesFolderName);
}

void ExcelExporter::atomicRename(const std::string& candidateName, const std::string& destinationName,
                                 int parentDescriptor) const {
    if (::renameat(parentDescriptor, candidateName.c_str(), parentDescriptor, destinationName.c_str()) != 0)
        throw ExcelExporterError::atomicReplacementFailed(std::generic_category().message(errno));
}

// Every export holds a shared lock on its folder while it runs (released when the folder's
// descriptor closes, also when the process is killed). An export that gets the lock alone
// knows no other export is under way there, so every staging item it finds was left by a killed
// one and goes. Without locks on this file system, leftovers are kept.
void ExcelExporter::joinExportsInFolder(int parentDescriptor, const fs::path& parent) const {
    if (::flock(parentDescriptor, LOCK_EX | LOCK_NB) == 0) removeLeftoverStaging(parentDescriptor, parent);
    while (::flock(parentDescriptor, LOCK_SH) != 0 && errno == EINTR) {
    }
}

void ExcelExporter::removeLeftoverStaging(int parentDescriptor, const fs::path& parent) const {
    const std::string prefix = stagingPrefix;
    auto stagingNames = [&](int folder) {
        std::vector<std::string> names;
        const int descriptor = ::openat(folder, ".", kDirectoryOpen);
        if (descriptor < 0) return names;
        DIR* listing = ::fdopendir(descriptor);
        if (!listing) {
            ::close(descriptor);
            return names;
        }
        while (const dirent* entry = ::readdir(listing))
            if (std::string_view(entry->d_name).starts_with(prefix)) names.emplace_back(entry->d_name);
        ::closedir(listing);
        return names;
    };
    for (const auto& name : stagingNames(parentDescriptor)) {
        try {
            stagingRemover(parent / name);
        } catch (const std::exception& e) {
            std::cerr << "cannot remove an earlier export's " << (parent / name).string() << ": " << e.what() << "\n";
        }
    }
    // Pictures copied into the picture folder under a temporary name; never through a link.
    FileDescriptor pictures(::openat(parentDescriptor, imagesFolderName, kSafeDirectoryOpen));
    if (!pictures.valid()) return;
    for (const auto& name : stagingNames(pictures.get())) ::unlinkat(pictures.get(), name.c_str(), 0);
}

std::vector<std::string> ExcelExporter::cleanupStaging(const std::vector<fs::path>& stagingItems) const {
    std::vector<std::string> failures;
    for (const auto& item : stagingItems) {
        struct stat info {};
        if (::lstat(item.c_str(), &info) != 0) continue;
        try {
            stagingRemover(item);
        } catch (const std::exception& e) {
            failures.push_back(item.string() + ": " + plainDescription(e));
        } catch (...) {
            failures.push_back(item.string() + ": unknown error");
        }
    }
    return failures;
}

void ExcelExporter::removeStagingItem(const fs::path& item) {
    std::error_code ignored;
    if (!fs::exists(fs::symlink_status(item, ignored))) return;
    fs::remove_all(item);
}

}  // namespace zintaro
