#pragma once
// Where a turbo frame's raw file lies inside its run folder, and how much disk the frames take.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "turbo/model/TurboFramePersisting.hpp"

namespace zintaro {

class TurboFileSystemDiskUsageProvider : public TurboDiskUsageProviding {
public:
    uint64_t diskUsageBytes(const std::filesystem::path& canonicalDataRootURL, const Uuid& runID,
                            const std::vector<std::string>& relativePaths) override;
};

// Resolves a frame's run-relative path inside the run folder "runs/<RUN UUID>" of the data
// root; anything that could leave it throws invalidRelativePath with the path unchanged. A file
// that does not exist (a frame already let go) resolves all the same; its callers find it missing.
struct TurboFramePathResolver {
    static std::filesystem::path fileURL(const std::filesystem::path& canonicalDataRootURL, const Uuid& runID,
                                         const std::string& relativePath);
    // Tests only: called with each existing component right after it was looked at, so a test
    // can remove a file in the window another thread may.
    static inline std::function<void(const std::filesystem::path&)> afterLookingAt;
};

}  // namespace zintaro
