#pragma once
// The production way a card's picture is stored before its product is committed: the card's
// crop of its picture frame, content-addressed by the collection's picture service.

#include "recognition/ProductImageService.hpp"
#include "turbo/coordinator/TurboCollectionCoordinatingPorts.hpp"

namespace zintaro {

class TurboProductImageServiceAdapter final : public TurboProductImageStoring {
public:
    explicit TurboProductImageServiceAdapter(ProductImageService service) : service_(std::move(service)) {}

    // TurboCollectionError(invalidLifecycleBinding) for evidence without a picture or whose
    // picture frame is not among the batch's records; ProductImageServiceError(invalidCropRegion)
    // for a crop that is empty or leaves the frame.
    StoredProductImage storeProductImage(const TurboCardEvidence& evidence,
                                         const std::unordered_map<Uuid, TurboFrameRecord>& frameRecords,
                                         TurboFrameLoading& frameLoader) override;

private:
    const ProductImageService service_;
};

}  // namespace zintaro
