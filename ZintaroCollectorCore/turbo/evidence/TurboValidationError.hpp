#pragma once
// The result validator's one error type: which check failed and the frame, field or
// category evidence it names. Matched by case and payload, never by text.

#include <exception>
#include <optional>

#include "recognition/ProductFieldParser.hpp"
#include "support/Uuid.hpp"
#include "turbo/model/TurboCollectionModels.hpp"

namespace zintaro {

class TurboValidationError : public std::exception {
public:
    enum class Case {
        // with a frame identifier
        missingFrameRecord,
        missingFramePlacement,
        invalidFrameRecord,
        invalidFramePlacement,
        wrongBatch,
        frameNotCovered,
        timestampMismatch,
        invalidSourceCrop,
        // with a field
        missingRequiredFieldProof,
        duplicateFieldProof,
        invalidFieldProof,
        insufficientIndependentFieldEvidence,
        // with a category evidence identifier
        invalidCategoryEvidence,
        // with the parser's error
        parser,
        // with a field
        finalOptionalFieldMismatch,
        // without payload
        incompleteCoverage,
        incompleteCard,
        invalidCardIdentity,
        insufficientTextSources,
        missingImageEvidence,
        placeholderImage,
        invalidStoredImage,
        storedImageSourceMismatch,
        categoryConflict,
        missingCategoryEntry,
        missingCategoryEnd,
        invalidCategoryReference,
        invalidCategoryScope,
        parserFailed,
        finalNameMismatch,
        finalPriceMismatch
    };

    // Cases without payload.
    explicit TurboValidationError(Case kind) : kind_(kind) {}
    // Frame and category-evidence cases.
    TurboValidationError(Case kind, Uuid identifier) : kind_(kind), identifier_(identifier) {}
    // Field cases.
    TurboValidationError(Case kind, TurboOCRField field) : kind_(kind), field_(field) {}
    static TurboValidationError parserError(ProductFieldParserError::Case error) {
        TurboValidationError e(Case::parser);
        e.parserError_ = error;
        return e;
    }

    Case kind() const { return kind_; }
    const std::optional<Uuid>& identifier() const { return identifier_; }
    const std::optional<TurboOCRField>& field() const { return field_; }
    const std::optional<ProductFieldParserError::Case>& parserErrorCase() const { return parserError_; }
    static const char* caseName(Case kind);
    const char* what() const noexcept override { return caseName(kind_); }
    bool operator==(const TurboValidationError& other) const {
        return kind_ == other.kind_ && identifier_ == other.identifier_ && field_ == other.field_ &&
               parserError_ == other.parserError_;
    }

private:
    Case kind_;
    std::optional<Uuid> identifier_;
    std::optional<TurboOCRField> field_;
    std::optional<ProductFieldParserError::Case> parserError_;
};

}  // namespace zintaro
