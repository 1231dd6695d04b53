#pragma once
// Small fixtures for the export tests: a scratch folder, WebP pictures made on the spot,
// rows, and reading parts back out of a written workbook.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webp/encode.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "export/ExcelExporter.hpp"
#include "platform/ProcessLauncher.hpp"
#include "support/AtomicFile.hpp"
#include "support/Uuid.hpp"

namespace zintaro::testing {

namespace fs = std::filesystem;

struct Rgb {
    uint8_t r, g, b;
};

// A lossless WebP of one colour, with a darker frame so that a scaled rendering still shows
// its outline; `alpha` adds a transparent corner.
inline std::string makeWebP(int width, int height, Rgb colour, bool alpha = false) {
    const int channels = alpha ? 4 : 3;
    std::vector<uint8_t> pixels(static_cast<size_t>(width * height * channels));
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &pixels[static_cast<size_t>((y * width + x) * channels)];
            bool frame = x < 2 || y < 2 || x >= width - 2 || y >= height - 2;
            p[0] = frame ? colour.r / 2 : colour.r;
            p[1] = frame ? colour.g / 2 : colour.g;
            p[2] = frame ? colour.b / 2 : colour.b;
            if (alpha) p[3] = (x < width / 4 && y < height / 4) ? 0 : 255;
        }
    }
    uint8_t* out = nullptr;
    size_t size = alpha ? WebPEncodeLosslessRGBA(pixels.data(), width, height, width * 4, &out)
                        : WebPEncodeLosslessRGB(pixels.data(), width, height, width * 3, &out);
    std::string bytes(reinterpret_cast<char*>(out), size);
    WebPFree(out);
    return bytes;
}

inline void writeFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string readFile(const fs::path& path) { return readWholeFile(path); }

// A scratch folder holding a run folder (the images root) and an export folder.
class ExportScratch {
public:
    ExportScratch() {
        root = fs::temp_directory_path() / ("zintaro-export-test-" + Uuid::random().uppercaseString());
        runFolder = root / "runs" / "RUN";
        exportFolder = root / "out";
        fs::create_directories(runFolder / "images");
        fs::create_directories(exportFolder);
    }
    ~ExportScratch() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    // Stores a picture as the collector does: "images/<sha256>.webp"; answers the relative path.
    std::string storePicture(const std::string& bytes, const std::string& name) const {
        writeFile(runFolder / "images" / name, bytes);
        return "images/" + name;
    }

    // Names in the export folder that start with the staging prefix.
    std::vector<std::string> stagingLeftovers() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(exportFolder)) {
            auto name = entry.path().filename().string();
            if (name.rfind(".", 0) == 0) names.push_back(entry.path().string());
        }
        return names;
    }

    fs::path root, runFolder, exportFolder;
};

inline ExportRow makeRow(const std::string& imageRelativePath, double confidence = 0.95) {
    ExportRow row;
    row.runID = Uuid::random();
    row.productID = Uuid::random();
    row.storeName = "测试门店";
    row.category = "热销 > 饮料";
    row.productName = "可口可乐 330ml";
    row.regularPriceCents = 350;
    row.activityPriceCents = 299;
    row.salesCount = 120;
    row.salesRaw = "月售120";
    row.imageRelativePath = imageRelativePath;
    row.capturedAt = 1709622489.75;  // 2024-03-05T07:08:09.75Z
    row.confidence = confidence;
    return row;
}

// One part of a written workbook, read with the system unzip tool.
inline std::string readPart(const fs::path& workbook, const std::string& part) {
    // unzip reads member names as patterns; brackets must be escaped.
    std::string pattern;
    for (char c : part) {
        if (c == '[' || c == ']') pattern.push_back('\\');
        pattern.push_back(c);
    }
    auto result = ProcessLauncher::run("/usr/bin/unzip", {"-p", workbook.string(), pattern});
    EXPECT_EQ(result.status, 0) << part << ": " << result.output;
    return result.output;
}

// The entry names of a written workbook, in archive order.
inline std::vector<std::string> archiveNames(const fs::path& workbook) {
    auto result = ProcessLauncher::run("/usr/bin/unzip", {"-Z1", workbook.string()});
    EXPECT_EQ(result.status, 0) << result.output;
    std::vector<std::string> names;
    size_t start = 0;
    while (start < result.output.size()) {
        size_t end = result.output.find('\n', start);
        if (end == std::string::npos) end = result.output.size();
        if (end > start) names.push_back(result.output.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

}  // namespace zintaro::testing
