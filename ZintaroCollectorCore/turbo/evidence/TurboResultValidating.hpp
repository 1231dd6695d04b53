#pragma once
// The last gate before a turbo card is committed: the recognised card proven again against
// its stored evidence, frame records, placements, category proof and stored picture.

#include <unordered_map>
#include <vector>

#include "storage/CollectionModels.hpp"
#include "support/Uuid.hpp"
#include "turbo/evidence/TurboValidationError.hpp"
#include "turbo/model/TurboCollectionModels.hpp"

namespace zintaro {

// A passed validation: the draft to commit, the distinct frames the card was read and
// pictured from (text sources in evidence order, then the image frame), the coverage.
class TurboValidatedProduct {
public:
    TurboValidatedProduct(ProductDraft draft, std::vector<Uuid> sourceFrameIDs, TurboCoverageEvidence coverage)
        : draft_(std::move(draft)), sourceFrameIDs_(std::move(sourceFrameIDs)), coverage_(std::move(coverage)) {}
    const ProductDraft& draft() const { return draft_; }
    const std::vector<Uuid>& sourceFrameIDs() const { return sourceFrameIDs_; }
    const TurboCoverageEvidence& coverage() const { return coverage_; }
    bool operator==(const TurboValidatedProduct&) const = default;

private:
    ProductDraft draft_;
    std::vector<Uuid> sourceFrameIDs_;
    TurboCoverageEvidence coverage_;
};

class TurboResultValidating {
public:
    virtual ~TurboResultValidating() = default;

    // `rescanProof`: for a card found by an exact rescan, the rescan's own stationary
    // coverage. Its frames are taken after the category's end was proven, so they are held to
    // the category's entry and to this proof instead of the entry-to-end window, and the
    // category proof may lack its end evidence. Null for every other card.
    // Throws TurboValidationError.
    virtual TurboValidatedProduct validate(const TurboRecognizedCard& recognized, const TurboCardEvidence& evidence,
                                           const TurboCategoryBatch& batch, const TurboCategoryProof& categoryProof,
                                           const std::unordered_map<Uuid, TurboFrameRecord>& frameRecords,
                                           const std::unordered_map<Uuid, TurboFramePlacement>& framePlacements,
                                           const StoredProductImage& storedImage,
                                           const TurboCoverageEvidence* rescanProof) const = 0;

    // A card of the continuous scan.
    TurboValidatedProduct validate(const TurboRecognizedCard& recognized, const TurboCardEvidence& evidence,
                                   const TurboCategoryBatch& batch, const TurboCategoryProof& categoryProof,
                                   const std::unordered_map<Uuid, TurboFrameRecord>& frameRecords,
                                   const std::unordered_map<Uuid, TurboFramePlacement>& framePlacements,
                                   const StoredProductImage& storedImage) const {
        return validate(recognized, evidence, batch, categoryProof, frameRecords, framePlacements, storedImage, nullptr);
    }
};

}  // namespace zintaro
