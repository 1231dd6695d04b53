#pragma once
// Keeps every product card's picture of a run as a lossy WebP file named by the SHA-256 of its
// own bytes, so equal pictures share one file and a written file never changes, and gives
// each picture a 64-bit difference hash that travels with the product as its fingerprint.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/CapturedFrame.hpp"
#include "storage/AppPaths.hpp"
#include "storage/CollectionModels.hpp"
#include "support/BgraImage.hpp"
#include "support/Uuid.hpp"

namespace zintaro {

class ProductImageServiceError : public std::exception {
public:
    enum class Case { invalidImage, invalidCropRegion, webPEncodingFailed, contentAddressCollision };
    explicit ProductImageServiceError(Case c) : case_(c) {}
    Case errorCase() const { return case_; }
    const char* caseName() const;
    const char* what() const noexcept override { return caseName(); }
    bool operator==(const ProductImageServiceError& o) const { return case_ == o.case_; }

private:
    Case case_;
};

// The picture folder cannot take a picture (a full or read-only volume, a file where a folder
// belongs, no permission): every later picture would fail the same way, so the run must stop.
// Still a std::system_error with the file system's code; its text is the operator's, naming
// the folder, and the file system's own message is kept as `detail`.
class ProductImageStorageError : public std::system_error {
public:
    ProductImageStorageError(std::error_code code, std::filesystem::path folder, std::string detail);
    const std::filesystem::path& folder() const { return folder_; }
    const std::string& detail() const { return detail_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    std::filesystem::path folder_;
    std::string detail_;
    std::string description_;
};

struct WebPEncodingConfiguration {
    float quality = 95;   // 0...100
    int method = 1;       // 0 (fastest) ... 6
    int threadLevel = 1;  // 0: one thread; otherwise the encoder may use threads

    static WebPEncodingConfiguration production() { return {95, 1, 1}; }
    bool operator==(const WebPEncodingConfiguration&) const = default;
};

// The picture-storing port of the screen recogniser.
class ProductImageStoring {
public:
    virtual ~ProductImageStoring() = default;
    // Throws ProductImageServiceError for a picture that cannot be made from its pixels, or a
    // std::system_error (ProductImageStorageError from the production store) when the picture
    // folder cannot take it.
    virtual StoredProductImage store(const CapturedFrame& frame, const NormalizedRect& region) const = 0;
};

// For readings whose products are never kept (the turbo engine reads whole screens only to
// find a list's end and its sections): a card's picture region is checked as the picture
// service checks it, so the same cards read as products, but nothing is encoded or written.
// The answer has no path and no fingerprint, only the frame as its source.
class ProductImageRegionCheck final : public ProductImageStoring {
public:
    // ProductImageServiceError(invalidCropRegion) for a region that gives no whole crop.
    StoredProductImage store(const CapturedFrame& frame, const NormalizedRect& region) const override;
};

class ProductImageService final : public ProductImageStoring {
public:
    static constexpr float productionQuality = 95;

    AppPaths paths;  // only `root` is used: the folder relative picture paths are relative to
    WebPEncodingConfiguration configuration;

    ProductImageService(AppPaths paths, float quality);
    ProductImageService(const std::filesystem::path& root, float quality);
    ProductImageService(AppPaths paths, WebPEncodingConfiguration configuration);
    ProductImageService(const std::filesystem::path& root, WebPEncodingConfiguration configuration);

    // Crops the frame's image to the region and stores the crop with the frame as its source.
    StoredProductImage store(const CapturedFrame& frame, const NormalizedRect& region) const override;
    // Encodes, names, writes (unless the same bytes are already there) and hashes a picture.
    // Pixels are premultiplied BGRA; the picture is flattened over opaque white. Throws
    // ProductImageServiceError; file system failures become ProductImageStorageError, and a
    // failure before the write leaves nothing behind.
    StoredProductImage store(const BgraImage& image, const Uuid& sourceCaptureID) const;

    std::filesystem::path absoluteURL(std::string_view relativePath) const { return paths.root / relativePath; }

    // The frame's pixels under a unit region. ProductImageServiceError(invalidCropRegion) when
    // they are not a whole crop of at least one pixel.
    static BgraImage regionCrop(const CapturedFrame& frame, const NormalizedRect& region);
    // Whole pixels covering a unit region: edges clamped to the image, near edges rounded down,
    // far edges up. Empty at the origin for an image without pixels. Never fails.
    static PixelRect pixelCropRect(const NormalizedRect& region, int imageWidth, int imageHeight);
    // 64 lowercase hexadecimal digits of the SHA-256 of the bytes.
    static std::string contentAddress(std::string_view bytes);
    // The encoder's version: major, minor and revision, 8 bits each.
    static int encoderVersion();

private:
    // Lossy WebP bytes of the picture over white. Throws ProductImageServiceError.
    std::string encodeWebP(const BgraImage& image) const;
    // Rows of a 9 × 8 grey reduction, top to bottom; a bit is 1 when the left pixel of a
    // neighbouring pair is strictly brighter. The top row's first pair is bit 63.
    static uint64_t differenceHash(const BgraImage& image);
};

}  // namespace zintaro
