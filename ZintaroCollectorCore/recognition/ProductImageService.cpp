#include "recognition/ProductImageService.hpp"
#include "support/Sha256.hpp"

#include <webp/encode.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "platform/ImageReduction.hpp"
#include "support/AtomicFile.hpp"

namespace zintaro {

const char* ProductImageServiceError::caseName() const {
    switch (case_) {
        case Case::invalidImage: return "invalidImage";
        case Case::invalidCropRegion: return "invalidCropRegion";
        case Case::webPEncodingFailed: return "webPEncodingFailed";
        case Case::contentAddressCollision: return "contentAddressCollision";
    }
    return "";
}

namespace {
using Error = ProductImageServiceError;

std::string storageReason(const std::error_code& code) {
    switch (code.value()) {
        case ENOSPC:
        case EDQUOT: return "磁盘空间不足";
        case EROFS: return "磁盘为只读";
        case EACCES:
        case EPERM: return "没有写入权限";
        case ENOTDIR:
        case EEXIST: return "路径上有文件占用了文件夹的位置";
        default: return "文件系统错误：" + code.message();
    }
}

WebPEncodingConfiguration withQuality(float quality) {
    auto configuration = WebPEncodingConfiguration::production();
    configuration.quality = quality;
    return configuration;
}

// A unit coordinate clamped into 0...1; not-a-number counts as 1.
double clampedUnit(double v) {
    if (std::isnan(v) || v >= 1) return 1;
    return v < 0 ? 0 : v;
}
}  // namespace

ProductImageStorageError::ProductImageStorageError(std::error_code code, std::filesystem::path folder, std::string detail)
    : std::system_error(code, detail), folder_(std::move(folder)), detail_(std::move(detail)),
      description_("无法保存商品图片（" + storageReason(code) + "），采集已停止：" + folder_.string()) {}

ProductImageService::ProductImageService(AppPaths paths, float quality)
    : paths(std::move(paths)), configuration(withQuality(quality)) {}
ProductImageService::ProductImageService(const std::filesystem::path& root, float quality)
    : paths(AppPaths(root)), configuration(withQuality(quality)) {}
ProductImageService::ProductImageService(AppPaths paths, WebPEncodingConfiguration configuration)
    : paths(std::move(paths)), configuration(configuration) {}
ProductImageService::ProductImageService(const std::filesystem::path& root, WebPEncodingConfiguration configuration)
    : paths(AppPaths(root)), configuration(configuration) {}

PixelRect ProductImageService::pixelCropRect(const NormalizedRect& region, int imageWidth, int imageHeight) {
    if (imageWidth < 1 || imageHeight < 1) return {};
    const double w = imageWidth, h = imageHeight;
    const double left = std::floor(clampedUnit(region.x) * w);
    const double top = std::floor(clampedUnit(region.y) * h);
    const double right = std::ceil(clampedUnit(region.x + region.width) * w);
    const double bottom = std::ceil(clampedUnit(region.y + region.height) * h);
    return PixelRect{static_cast<int>(left), static_cast<int>(top), static_cast<int>(std::max(0.0, right - left)),
                     static_cast<int>(std::max(0.0, bottom - top))};
}

std::string ProductImageService::contentAddress(std::string_view bytes) { return sha256Hex(bytes); }

int ProductImageService::encoderVersion() { return WebPGetEncoderVersion(); }

BgraImage ProductImageService::regionCrop(const CapturedFrame& frame, const NormalizedRect& region) {
    const auto rect = pixelCropRect(region, frame.image.width(), frame.image.height());
    if (rect.width <= 0 || rect.height <= 0) throw Error(Error::Case::invalidCropRegion);
    auto crop = frame.image.cropped(rect);
    if (crop.width() != rect.width || crop.height() != rect.height) throw Error(Error::Case::invalidCropRegion);
    return crop;
}

StoredProductImage ProductImageService::store(const CapturedFrame& frame, const NormalizedRect& region) const {
    return store(regionCrop(frame, region), frame.id);
}

StoredProductImage ProductImageRegionCheck::store(const CapturedFrame& frame, const NormalizedRect& region) const {
    ProductImageService::regionCrop(frame, region);
    return StoredProductImage{"", 0, frame.id};
}

StoredProductImage ProductImageService::store(const BgraImage& image, const Uuid& sourceCaptureID) const {
    const auto bytes = encodeWebP(image);
    const std::string relativePath = "images/" + contentAddress(bytes) + ".webp";
    const auto file = absoluteURL(relativePath);
    try {
        std::filesystem::create_directories(file.parent_path());

        std::error_code error;
        const bool exists = std::filesystem::exists(std::filesystem::symlink_status(file, error));
        if (error && error != std::errc::no_such_file_or_directory)
            throw std::filesystem::filesystem_error("cannot examine a picture file", file, error);
        if (exists) {
            // Same name, same bytes: reuse. Anything else must not be overwritten.
            if (readWholeFile(file) != bytes) throw Error(Error::Case::contentAddressCollision);
        } else {
            writeFileAtomically(file, bytes);
        }
    } catch (const std::system_error& e) {
        std::cerr << "picture store " << file.string() << ": " << e.what() << "\n";
        throw ProductImageStorageError(e.code(), file.parent_path(), e.what());
    }
    return StoredProductImage{relativePath, differenceHash(image), sourceCaptureID};
}

std::string ProductImageService::encodeWebP(const BgraImage& image) const {
    if (image.isEmpty() || image.data() == nullptr) throw Error(Error::Case::invalidImage);
    const int width = image.width(), height = image.height();
    if (width > WEBP_MAX_DIMENSION || height > WEBP_MAX_DIMENSION) throw Error(Error::Case::webPEncodingFailed);

    // Flatten the premultiplied pixels over opaque white, in RGBA order.
    const size_t stride = static_cast<size_t>(width) * 4;
    std::vector<uint8_t> rgba(stride * static_cast<size_t>(height));
    for (int y = 0; y < height; ++y) {
        const uint8_t* from = image.row(y);
        uint8_t* to = rgba.data() + stride * static_cast<size_t>(y);
        for (int x = 0; x < width; ++x, from += 4, to += 4) {
            const int transparency = 255 - from[3];
            to[0] = static_cast<uint8_t>(std::min(255, from[2] + transparency));
            to[1] = static_cast<uint8_t>(std::min(255, from[1] + transparency));
            to[2] = static_cast<uint8_t>(std::min(255, from[0] + transparency));
            to[3] = 255;
        }
    }

    WebPConfig config;
    if (!WebPConfigInit(&config)) throw Error(Error::Case::webPEncodingFailed);
    config.quality = configuration.quality;
    config.method = configuration.method;
    config.thread_level = configuration.threadLevel;
    if (!WebPValidateConfig(&config)) throw Error(Error::Case::webPEncodingFailed);

    WebPPicture picture;
    if (!WebPPictureInit(&picture)) throw Error(Error::Case::webPEncodingFailed);
    picture.width = width;
    picture.height = height;
    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = &writer;
    const bool encoded = WebPPictureImportRGBA(&picture, rgba.data(), static_cast<int>(stride)) &&
                         WebPEncode(&config, &picture) && writer.size > 0;
    std::string bytes;
    if (encoded) bytes.assign(reinterpret_cast<const char*>(writer.mem), writer.size);
    WebPMemoryWriterClear(&writer);
    WebPPictureFree(&picture);
    if (!encoded) throw Error(Error::Case::webPEncodingFailed);
    return bytes;
}

uint64_t ProductImageService::differenceHash(const BgraImage& image) {
    if (image.isEmpty() || image.data() == nullptr) throw Error(Error::Case::invalidImage);
    // Premultiplied colour over the black of an empty grey bitmap is the colour itself, so
    // alpha changes nothing; area averaging keeps the reduction free of aliasing.
    const std::vector<uint8_t> reduced = greyThumbnail(image, 9, 8);
    uint64_t hash = 0;
    for (int y = 0; y < 8; ++y) {
        const uint8_t* row = reduced.data() + y * 9;
        for (int x = 0; x < 8; ++x) hash = (hash << 1) | (row[x] > row[x + 1] ? 1u : 0u);
    }
    return hash;
}

}  // namespace zintaro
