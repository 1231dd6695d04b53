#pragma once
// The engines' screen-reading port and the record of one recognised screen.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/CapturedFrame.hpp"
#include "recognition/CategoryRecords.hpp"
#include "recognition/PageClassifier.hpp"
#include "storage/CollectionModels.hpp"

namespace zintaro {

enum class ProductParseFailureDisposition { unresolved, intentionallyIgnored };
const char* caseName(ProductParseFailureDisposition disposition);

struct ProductParseFailure {
    int cardIndex = 0;  // index of the card in the screen's card list
    std::string reason;
    ProductParseFailureDisposition disposition = ProductParseFailureDisposition::unresolved;
    bool operator==(const ProductParseFailure&) const = default;
};

// A section heading read in the list: the section it starts and where it stands.
struct SectionHeadingOnScreen {
    std::string category;  // storage label
    double centerY = 0;    // normalized, in the frame
    bool operator==(const SectionHeadingOnScreen&) const = default;
};

struct RecognizedScreen {
    PageEvidence evidence;
    std::vector<ProductDraft> products;
    uint64_t frameHash = 0;
    bool hasBottomMarker = false;
    std::optional<ConfirmedCategory> confirmedCategory;
    bool confirmedCategoryTransition = false;
    std::vector<ProductParseFailure> parseFailures;
    std::vector<SectionHeadingOnScreen> sectionHeadings;  // top to bottom
    // A heading that no chip on screen names and no earlier screen of this primary showed: a frame
    // caught mid-repaint can garble a heading, so the standard engine reads such a screen again
    // before it files anything under it.
    bool headingReadOnce = false;
    bool operator==(const RecognizedScreen&) const = default;
};

class ScreenRecognizing {
public:
    virtual ~ScreenRecognizing() = default;
    // `category` is the storage label of the category being collected. Blocking; throws.
    virtual RecognizedScreen recognize(const CapturedFrame& frame, const std::string& category) = 0;
};

}  // namespace zintaro
