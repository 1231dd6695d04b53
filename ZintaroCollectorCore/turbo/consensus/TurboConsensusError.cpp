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

namespace {

const char* fieldText(TurboOCRField field) {
    switch (field) {
        case TurboOCRField::name: return "名称";
        case TurboOCRField::currentPrice: return "价格";
        case TurboOCRField::regularPrice: return "原价";
        case TurboOCRField::sales: return "销量";
        case TurboOCRField::promotion: return "促销信息";
    }
    return "文字";
}

}  // namespace

const char* TurboConsensusError::genericDescription() { return "商品卡片多次识别失败"; }

std::string TurboConsensusError::description() const {
    switch (kind_) {
        case Case::fieldConflict:
            if (field_) return std::string("商品卡片的") + fieldText(*field_) + "多次识别结果不一致";
            break;
        case Case::conflictResolutionFailed:
            if (!contexts_.empty())
                return std::string("商品卡片的") + fieldText(contexts_.front().field) + "多次识别结果不一致，再次识别失败";
            break;
        case Case::missingFastField:
        case Case::missingRequiredField:
            if (field_) return std::string("商品卡片上未能识别出") + fieldText(*field_);
            break;
        case Case::missingRawFrame:
        case Case::invalidRawFrame: return "商品卡片所在的画面已丢失或损坏";
        case Case::ocrFailed:
        case Case::contactSheet: return "商品卡片的文字识别失败";
        default: break;
    }
    return genericDescription();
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
