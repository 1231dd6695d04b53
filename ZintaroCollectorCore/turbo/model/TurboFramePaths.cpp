#include "turbo/model/TurboFramePaths.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <utility>
#include <system_error>
#include <vector>

namespace zintaro {

namespace fs = std::filesystem;
using E = TurboRepositoryError;

fs::path TurboFramePathResolver::fileURL(const fs::path& canonicalDataRootURL, const Uuid& runID,
                                         const std::string& relativePath) {
    auto refuse = [&] { return E::invalidRelativePath(relativePath); };
    if (relativePath.empty() || relativePath.front() == '/' || relativePath.find('\\') != std::string::npos)
        throw refuse();
    std::vector<std::string> pieces;
    size_t start = 0;
    while (true) {
        size_t slash = relativePath.find('/', start);
        std::string piece = relativePath.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (piece.empty() || piece == "." || piece == "..") throw refuse();
        pieces.push_back(std::move(piece));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    std::error_code error;
    fs::path runFolder =
        fs::weakly_canonical((canonicalDataRootURL / "runs" / runID.uppercaseString()).lexically_normal(), error);
    if (error) throw refuse();
    std::string root = canonicalDataRootURL.string();
    if (!root.ends_with('/')) root += '/';
    if (!runFolder.string().starts_with(root)) throw refuse();
    const std::string inside = runFolder.string() + "/";

    // Each existing component is looked at once, without following it: a frame removed by
    // another thread meanwhile is then a missing file, never a path taken for unsafe. Only a
    // link is resolved, and it must stay in the run folder (a dangling one cannot be checked).
    fs::path file = runFolder;
    bool missing = false;
    for (const auto& piece : pieces) {
        file /= piece;
        if (missing) continue;
        struct stat status {};
        if (::lstat(file.c_str(), &status) != 0) {
            if (errno != ENOENT && errno != ENOTDIR) throw refuse();
            missing = true;
            continue;
        }
        if (afterLookingAt) afterLookingAt(file);
        if (!S_ISLNK(status.st_mode)) continue;
        file = fs::canonical(file, error);
        if (error || !file.string().starts_with(inside)) throw refuse();
    }
    if (!file.string().starts_with(inside)) throw refuse();
    return file;
}

uint64_t TurboFileSystemDiskUsageProvider::diskUsageBytes(const fs::path& canonicalDataRootURL, const Uuid& runID,
                                                          const std::vector<std::string>& relativePaths) {
    uint64_t total = 0;
    for (const auto& relativePath : relativePaths) {
        fs::path file = TurboFramePathResolver::fileURL(canonicalDataRootURL, runID, relativePath);
        struct stat status {};
        if (::stat(file.c_str(), &status) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) continue;
            throw fs::filesystem_error("stat", file, std::error_code(errno, std::generic_category()));
        }
        if (!S_ISREG(status.st_mode) || status.st_size < 0) continue;
        uint64_t size = static_cast<uint64_t>(status.st_size);
        if (total > std::numeric_limits<uint64_t>::max() - size) throw E::invalidEvidence("TurboFrameDiskBytes");
        total += size;
    }
    return total;
}

}  // namespace zintaro
