#pragma once
// The one error type of the consensus recogniser. Matched by case and payload, never by text.

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "recognition/OCRContactSheetBuilder.hpp"
#include "support/Uuid.hpp"
#include "turbo/model/TurboCollectionModels.hpp"

namespace zintaro {

// One conflicted field with its two initial readings.
struct TurboConflictContext {
    TurboOCRField field = TurboOCRField::name;
    std::vector<TurboFieldAttempt> attempts;
    bool operator==(const TurboConflictContext&) const = default;
};

// Why reading the third frame for a conflict failed.
struct TurboConflictResolutionFailureReason {
    enum class Kind { contactSheet, missingRawFrame, invalidRawFrame, invalidSourceCrop, ocrFailed };
    Kind kind = Kind::ocrFailed;
    std::optional<OCRContactSheetError> contactSheetError;  // contactSheet only
    bool operator==(const TurboConflictResolutionFailureReason&) const = default;
};

class TurboConsensusError : public std::exception {
public:
    enum class Case {
        batchInvalidated,
        missingFrameRecord,
        wrongBatch,
        frameTimestampMismatch,
        missingRawFrame,
        invalidRawFrame,
        invalidSourceCrop,
        missingFastField,
        missingRequiredField,
        fieldConflict,
        conflictResolutionFailed,
        contactSheet,
        invalidEvidence,
        insufficientIndependentSources,
        invalidCategoryProof,
        ocrFailed
    };

    static TurboConsensusError batchInvalidated(Uuid batchID) { return withID(Case::batchInvalidated, batchID); }
    static TurboConsensusError missingFrameRecord(Uuid frameID) { return withID(Case::missingFrameRecord, frameID); }
    static TurboConsensusError wrongBatch(Uuid expected, Uuid actual);
    static TurboConsensusError frameTimestampMismatch(Uuid frameID) { return withID(Case::frameTimestampMismatch, frameID); }
    static TurboConsensusError missingRawFrame(Uuid frameID) { return withID(Case::missingRawFrame, frameID); }
    static TurboConsensusError invalidRawFrame(Uuid frameID) { return withID(Case::invalidRawFrame, frameID); }
    static TurboConsensusError invalidSourceCrop(Uuid frameID) { return withID(Case::invalidSourceCrop, frameID); }
    static TurboConsensusError missingFastField(TurboOCRField field, Uuid frameID);
    static TurboConsensusError missingRequiredField(TurboOCRField field, std::vector<TurboFieldAttempt> attempts);
    static TurboConsensusError fieldConflict(TurboOCRField field, std::vector<TurboFieldAttempt> attempts);
    static TurboConsensusError conflictResolutionFailed(std::vector<TurboConflictContext> contexts, Uuid thirdFrameID,
                                                        TurboConflictResolutionFailureReason reason);
    static TurboConsensusError contactSheet(OCRContactSheetError error);
    static TurboConsensusError invalidEvidence() { return TurboConsensusError(Case::invalidEvidence); }
    static TurboConsensusError insufficientIndependentSources() {
        return TurboConsensusError(Case::insufficientIndependentSources);
    }
    static TurboConsensusError invalidCategoryProof() { return TurboConsensusError(Case::invalidCategoryProof); }
    static TurboConsensusError ocrFailed() { return TurboConsensusError(Case::ocrFailed); }

    Case kind() const { return kind_; }
    // The batch, frame or expected batch of the cases that carry one.
    const std::optional<Uuid>& identifier() const { return identifier_; }
    const std::optional<Uuid>& actual() const { return actual_; }
    const std::optional<TurboOCRField>& field() const { return field_; }
    const std::vector<TurboFieldAttempt>& attempts() const { return attempts_; }
    const std::vector<TurboConflictContext>& contexts() const { return contexts_; }
    const std::optional<TurboConflictResolutionFailureReason>& reason() const { return reason_; }
    const std::optional<OCRContactSheetError>& contactSheetError() const { return sheetError_; }

    static const char* caseName(Case kind);
    const char* what() const noexcept override { return caseName(kind_); }
    // What the operator reads of a card given up on this error, in Chinese; the log keeps
    // the case.
    std::string description() const;
    // The one for a card given up on any other error.
    static const char* genericDescription();
    bool operator==(const TurboConsensusError& other) const;

private:
    explicit TurboConsensusError(Case kind) : kind_(kind) {}
    static TurboConsensusError withID(Case kind, Uuid id) {
        TurboConsensusError e(kind);
        e.identifier_ = id;
        return e;
    }

    Case kind_;
    std::optional<Uuid> identifier_;
    std::optional<Uuid> actual_;
    std::optional<TurboOCRField> field_;
    std::vector<TurboFieldAttempt> attempts_;
    std::vector<TurboConflictContext> contexts_;
    std::optional<TurboConflictResolutionFailureReason> reason_;
    std::optional<OCRContactSheetError> sheetError_;
};

}  // namespace zintaro
