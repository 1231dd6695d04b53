#pragma once
// One leased card to commit, and what committing one recognised card carries.

#include <optional>
#include <unordered_map>

#include "storage/CollectionModels.hpp"
#include "storage/CollectionRepositoryProtocol.hpp"
#include "turbo/coordinator/TurboCollectionCoordinatorRecords.hpp"
#include "turbo/evidence/TurboResultValidating.hpp"
#include "turbo/model/TurboFramePersisting.hpp"

namespace zintaro {

struct TurboDurableCardWork {
    TurboCollectionBatchContext context;
    TurboPersistedCard card;  // the leased row: evidence, state, lease identifier
    TurboCategoryProof categoryProof;
    std::unordered_map<Uuid, TurboFrameRecord> frameRecords;
    std::unordered_map<Uuid, TurboFramePlacement> framePlacements;
    // The card's frames stored by an exact rescan, taken after the category's end was proven;
    // absent for a card of the continuous scan.
    std::optional<TurboCoverageEvidence> rescanProof;
};

struct TurboCommitRequest {
    TurboCollectionBatchContext context;
    TurboFrameAnalysis analysis;  // stands for the card's commit: its picture frame, commit segment
    TurboCardEvidence evidence;
    TurboCategoryProof categoryProof;
    TurboRecognizedCard recognizedCard;
    StoredProductImage storedImage;
    TurboValidatedProduct validatedProduct;
    ScreenCommit screenCommit;
    Uuid cardLeaseID;
};

}  // namespace zintaro
