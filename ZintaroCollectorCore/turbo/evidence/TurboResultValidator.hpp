#pragma once
// Proves a recognised turbo card again from stored facts alone (evidence, frame records,
// placements, category proof, stored picture) and re-parses it with the standard engine's
// product parser; only what passes becomes the committed draft. Decodes no frame, reads no
// file, consults no clock. Stateless apart from its parser; safe to share.

#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "recognition/ProductFieldParser.hpp"
#include "turbo/evidence/TurboResultValidating.hpp"

namespace zintaro {

class TurboResultValidator final : public TurboResultValidating {
public:
    TurboResultValidator();
    explicit TurboResultValidator(std::shared_ptr<const ProductDraftParsing> parser);

    using TurboResultValidating::validate;
    TurboValidatedProduct validate(const TurboRecognizedCard& recognized, const TurboCardEvidence& evidence,
                                   const TurboCategoryBatch& batch, const TurboCategoryProof& categoryProof,
                                   const std::unordered_map<Uuid, TurboFrameRecord>& frameRecords,
                                   const std::unordered_map<Uuid, TurboFramePlacement>& framePlacements,
                                   const StoredProductImage& storedImage,
                                   const TurboCoverageEvidence* rescanProof) const override;

    // The checks both halves of validation share. A frame set aside as ambiguous has no place in
    // the list; it can still show which category was selected (entry and end evidence).
    static void validateFrameRecord(const TurboFrameRecord& record, const Uuid& dictionaryKey,
                                    const TurboCategoryBatch& batch, bool setAsideAllowed = false);
    static bool contains(const TurboPixelRect& outer, const TurboPixelRect& inner);
    static bool hasIndependentPair(const std::vector<TurboTextSourceEvidence>& sources);
    // "¥", whole units, ".", two digits.
    static std::string priceText(int64_t cents);
    // The lines the parser re-reads: proven name, current price, regular price, sales.
    static RecognizedCard parserCard(const TurboRecognizedCard& recognized, const TurboFieldConsensusProof& nameProof);

private:
    std::shared_ptr<const ProductDraftParsing> parser_;
};

}  // namespace zintaro
