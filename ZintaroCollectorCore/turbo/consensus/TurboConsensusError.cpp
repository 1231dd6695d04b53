#include "turbo/consensus/TurboConsensusError.hpp"

namespace zintaro {

TurboConsensusError TurboConsensusError::wrongBatch(Uuid expected, Uuid actual) {
    TurboConsensusError e(Case::wrongBatch);
    e.identifier_ = expected;
    e.actual_ = actual;
    return e;
}

TurboConsensusError TurboConsensusError::missingFastField(TurboOCRField field, Uuid frameID) {
    TurboConsensusError e(Case::missingFastField);
    e.field_ = field;
    e.identifier_ = frameID;
    return e;
}

TurboConsensusError TurboConsensusError::missingRequiredField(TurboOCRField field, std::vector<TurboFieldAttempt> attempts) {
    TurboConsensusError e(Case::missingRequiredField);
    e.field_ = field;
    e.attempts_ = std::move(attempts);
    return e;
}

TurboConsensusError TurboConsensusError::fieldConflict(TurboOCRField field, std::vector<TurboFieldAttempt> attempts) {
    TurboConsensusError e(Case::fieldConflict);
    e.field_ = field;
    e.attempts_ = std::move(attempts);
    return e;
}

TurboConsensusError TurboConsensusError::conflictResolutionFailed(std::vector<TurboConflictContext> contexts,
                                                                  Uuid thirdFrameID,
                                                                  TurboConflictResolutionFailureReason reason) {
    TurboConsensusError e(Case::conflictResolutionFailed);
    e.contexts_ = std::move(contexts);
    e.identifier_ = thirdFrameID;
    e.reason_ = std::move(reason);
    return e;
}

TurboConsensusError TurboConsensusError::contactSheet(OCRContactSheetError error) {
    TurboConsensusError e(Case::contactSheet);
    e.sheetError_ = error;
    return e;
}

bool TurboConsensusError::operator==(const TurboConsensusError& o) const {
    return kind_ == o.kind_ && identifier_ == o.identifier_ && actual_ == o.actual_ && field_ == o.field_ &&
           attempts_ == o.attempts_ && contexts_ == o.contexts_ && reason_ == o.reason_ && sheetError_ == o.sheetError_;
}

const char* TurboConsensusError::caseName(Case kind) {
    switch (kind) {
        case Case::batchInvalidated: return "batchInvalidated";
        case Case::missingFrameRecord: return "missingFrameRecord";
        case Case::wrongBatch: return "wrongBatch";
        case Case::frameTimestampMismatch: return "frameTimestampMismatch";
        case Case::missingRawFrame: return "missingRawFrame";
        case Case::invalidRawFrame: return "invalidRawFrame";
        case Case::invalidSourceCrop: return "invalidSourceCrop";
        case Case::missingFastField: return "missingFastField";
        case Case::missingRequiredField: return "missingRequiredField";
        case Case::fieldConflict: return "fieldConflict";
        case Case::conflictResolutionFailed: return "conflictResolutionFailed";
        case Case::contactSheet: return "contactSheet";
        case Case::invalidEvidence: return "invalidEvidence";
        case Case::insufficientIndependentSources: return "insufficientIndependentSources";
        case Case::invalidCategoryProof: return "invalidCategoryProof";
        case Case::ocrFailed: return "ocrFailed";
    }
    return "unknown";
}

}  // namespace zintaro
