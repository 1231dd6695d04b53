#include "turbo/ports/TurboProductImageServiceAdapter.hpp"

#include "turbo/ports/TurboPortBinding.hpp"

namespace zintaro {

StoredProductImage TurboProductImageServiceAdapter::storeProductImage(
    const TurboCardEvidence& evidence, const std::unordered_map<Uuid, TurboFrameRecord>& frameRecords,
    TurboFrameLoading& frameLoader) {
    if (!evidence.image || evidence.image->batchID != evidence.batchID) throwInvalidLifecycleBinding();
    const auto found = frameRecords.find(evidence.image->frameID);
    if (found == frameRecords.end() || found->second.batchID != evidence.batchID) throwInvalidLifecycleBinding();
    const TurboFrameRecord& record = found->second;
    const BgraImage picture = frameLoader.load(record);

    // The picture's own crop, not the card's; checked whole, never clamped to the frame.
    const TurboPixelRect& rect = evidence.image->cropRect;
    const int64_t width = picture.width(), height = picture.height();
    if (rect.x < 0 || rect.y < 0 || rect.width < 1 || rect.height < 1 || rect.x > width - rect.width ||
        rect.y > height - rect.height)
        throw ProductImageServiceError(ProductImageServiceError::Case::invalidCropRegion);
    const PixelRect pixels{static_cast<int>(rect.x), static_cast<int>(rect.y), static_cast<int>(rect.width),
                           static_cast<int>(rect.height)};
    const BgraImage crop = picture.cropped(pixels);
    if (crop.width() != pixels.width || crop.height() != pixels.height)
        throw ProductImageServiceError(ProductImageServiceError::Case::invalidCropRegion);
    return service_.store(crop, record.id);
}

}  // namespace zintaro
