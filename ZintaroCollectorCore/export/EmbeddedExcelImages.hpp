#pragma once
// The pictures inside the workbook: each distinct stored picture (WebP) decoded once and
// re-encoded as PNG, since spreadsheet programs expect common formats, and one drawing
// anchor per row that fits the picture, centred, into a 96 by 96 pixel box over column D.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zintaro {

struct EmbeddedExcelMediaFile {
    std::string path;  // "xl/media/image<k>.png", relative to the package root
    std::string data;  // PNG bytes
    bool operator==(const EmbeddedExcelMediaFile&) const = default;
};

struct EmbeddedExcelPixelSize {
    int width = 0;
    int height = 0;
    bool operator==(const EmbeddedExcelPixelSize&) const = default;
};

struct EmbeddedExcelImagePackage {
    std::vector<EmbeddedExcelMediaFile> mediaFiles;     // one per distinct picture, in order of first use
    std::vector<std::string> drawingTargets;            // one per row: "../media/image<k>.png"
    std::vector<EmbeddedExcelPixelSize> pixelSizes;     // one per row: the decoded picture's size

    // "xl/drawings/drawing1.xml" and "xl/drawings/_rels/drawing1.xml.rels".
    std::string drawingXML() const;
    std::string drawingRelationshipsXML() const;

private:
    // Every distinct target with its relationship id, in order of first appearance.
    std::vector<std::pair<std::string, std::string>> relationshipIDsByTarget() const;
};

namespace EmbeddedExcelImages {

inline constexpr int64_t kBoxPixels = 96;
inline constexpr int64_t kEmuPerInch = 914400;  // one inch is 96 pixels

// Reads each row's picture from `candidateImages` by the last component of its portable
// path, de-duplicates by SHA-256 and converts. Throws ExcelExporterError invalidEmbeddedImage
// (naming the portable path) for bytes that are not a decodable WebP picture, and
// std::system_error when a picture cannot be read.
EmbeddedExcelImagePackage prepare(const std::vector<std::string>& portableImagePaths,
                                  const std::filesystem::path& candidateImages);

// Decodes WebP bytes and encodes the pixels as PNG (RGBA when the picture has alpha, else
// RGB). Answers false when either step fails.
bool convertWebPToPNG(const std::string& webp, std::string& png, int& width, int& height);

}  // namespace EmbeddedExcelImages

}  // namespace zintaro
