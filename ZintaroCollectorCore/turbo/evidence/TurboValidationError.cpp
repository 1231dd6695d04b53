#include "turbo/evidence/TurboValidationError.hpp"

namespace zintaro {

const char* TurboValidationError::caseName(Case kind) {
    switch (kind) {
        case Case::missingFrameRecord: return "missingFrameRecord";
        case Case::missingFramePlacement: return "missingFramePlacement";
        case Case::invalidFrameRecord: return "invalidFrameRecord";
        case Case::invalidFramePlacement: return "invalidFramePlacement";
        case Case::wrongBatch: return "wrongBatch";
        case Case::frameNotCovered: return "frameNotCovered";
        case Case::timestampMismatch: return "timestampMismatch";
        case Case::invalidSourceCrop: return "invalidSourceCrop";
        case Case::missingRequiredFieldProof: return "missingRequiredFieldProof";
        case Case::duplicateFieldProof: return "duplicateFieldProof";
        case Case::invalidFieldProof: return "invalidFieldProof";
        case Case::insufficientIndependentFieldEvidence: return "insufficientIndependentFieldEvidence";
        case Case::invalidCategoryEvidence: return "invalidCategoryEvidence";
        case Case::parser: return "parser";
        case Case::finalOptionalFieldMismatch: return "finalOptionalFieldMismatch";
        case Case::incompleteCoverage: return "incompleteCoverage";
        case Case::incompleteCard: return "incompleteCard";
        case Case::invalidCardIdentity: return "invalidCardIdentity";
        case Case::insufficientTextSources: return "insufficientTextSources";
        case Case::missingImageEvidence: return "missingImageEvidence";
        case Case::placeholderImage: return "placeholderImage";
        case Case::invalidStoredImage: return "invalidStoredImage";
        case Case::storedImageSourceMismatch: return "storedImageSourceMismatch";
        case Case::categoryConflict: return "categoryConflict";
        case Case::missingCategoryEntry: return "missingCategoryEntry";
        case Case::missingCategoryEnd: return "missingCategoryEnd";
        case Case::invalidCategoryReference: return "invalidCategoryReference";
        case Case::invalidCategoryScope: return "invalidCategoryScope";
        case Case::parserFailed: return "parserFailed";
        case Case::finalNameMismatch: return "finalNameMismatch";
        case Case::finalPriceMismatch: return "finalPriceMismatch";
    }
    return "";
}

}  // namespace zintaro
