#pragma once
// The data-root layout: every file location of the system is derived here.

#include <filesystem>

#include "support/Uuid.hpp"

namespace zintaro {

struct AppPaths {
    std::filesystem::path root;

    static constexpr const char* applicationDirectoryName = "Zintaro商品自动采集器";
    static constexpr const char* taskDirectoryName = "runs";

    explicit AppPaths(std::filesystem::path root) : root(std::move(root)) {}
    // $XDG_DATA_HOME (default ~/.local/share)/"Zintaro商品自动采集器"; not created here.
    static AppPaths production();
    // The user's data folder ($XDG_DATA_HOME or ~/.local/share), the stand-in for
    // Application Support.
    static std::filesystem::path applicationSupportDirectory();

    std::filesystem::path databaseURL() const { return root / "collection.sqlite3"; }
    std::filesystem::path calibrationURL() const { return root / "calibration.json"; }
    std::filesystem::path imagesDirectoryURL() const { return root / "images"; }
    std::filesystem::path imageTaskDirectory(const Uuid& runID) const {
        return root / taskDirectoryName / runID.uppercaseString();
    }
    std::filesystem::path imagesDirectoryURL(const Uuid& runID) const { return imageTaskDirectory(runID) / "images"; }
    std::filesystem::path turboDirectoryURL(const Uuid& runID) const { return imageTaskDirectory(runID) / "turbo"; }
    std::filesystem::path turboFramesDirectoryURL(const Uuid& runID) const {
        return turboDirectoryURL(runID) / "frames";
    }
    bool operator==(const AppPaths&) const = default;
};

}  // namespace zintaro
