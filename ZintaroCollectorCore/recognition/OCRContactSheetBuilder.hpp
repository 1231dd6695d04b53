#pragma once
// Stacks many small text crops of stored frames into tall contact sheets, so that one
// recogniser request reads a whole batch, and maps every line read on a sheet back to the one
// crop it belongs to. Crops are copied pixel for pixel, left-aligned, top to bottom in request
// order, with white rows between them. Pure: no state between calls, no file work.

#include <cstdint>
#include <exception>
#include <optional>
#include <vector>

#include "recognition/ContactSheetRecords.hpp"
#include "storage/CollectionModels.hpp"
#include "support/BgraImage.hpp"
#include "support/Uuid.hpp"

namespace zintaro {

class OCRContactSheetError : public std::exception {
public:
    enum class Case {
        invalidSourceBounds,
        sourceCropOutsideBounds,
        cropExceedsMaximumHeight,
        invalidConfiguration,
        pixelArithmeticOverflow,
        imageCreationFailed,
        invalidRecognitionGeometry,
        unmappedRecognition,
        ambiguousRecognition
    };
    explicit OCRContactSheetError(Case c, std::optional<Uuid> frameID = std::nullopt) : case_(c), frameID_(frameID) {}
    Case errorCase() const { return case_; }
    // The offending request's frame, for the first three cases.
    const std::optional<Uuid>& frameID() const { return frameID_; }
    const char* caseName() const;
    const char* what() const noexcept override { return caseName(); }
    bool operator==(const OCRContactSheetError& o) const { return case_ == o.case_ && frameID_ == o.frameID_; }

private:
    Case case_;
    std::optional<Uuid> frameID_;
};

struct OCRContactSheetRequest {
    Uuid cardID;
    TurboContactSheetScope scope;
    Uuid sourceFrameID;
    BgraImage sourceImage;                // the whole stored frame
    TurboPixelRect sourcePixelRect;       // the crop, pixels of sourceImage
    TurboPixelRect allowedSourceBounds;   // the crop must stay inside, e.g. the card
};

struct OCRContactSheetMappedLine {
    OCRContactSheetMapping mapping;
    TurboPixelRect sourcePixelRect;  // the line in pixels of the source frame
    RecognizedLine localLine;        // box in unit coordinates of the crop
    bool operator==(const OCRContactSheetMappedLine&) const = default;
};

struct OCRContactSheetBuilder {
    static constexpr int64_t productionMaximumHeight = 8192;
    static constexpr int64_t productionSpacing = 16;

    int64_t maximumHeight = productionMaximumHeight;
    int64_t spacing = productionSpacing;  // white rows between two crops
    TurboAutoreleaseBoundary autoreleaseBoundary;  // told of each sheet rendering

    OCRContactSheetBuilder(int64_t maximumHeight, int64_t spacing) : maximumHeight(maximumHeight), spacing(spacing) {}

    // Sheets in request order; any error ends the build with no sheet returned.
    // Throws OCRContactSheetError.
    std::vector<OCRContactSheet> build(const std::vector<OCRContactSheetRequest>& requests) const;

    // A line read on `sheet` (box in unit coordinates of the sheet) assigned to its crop.
    // Throws OCRContactSheetError.
    OCRContactSheetMappedLine map(const RecognizedLine& line, const OCRContactSheet& sheet) const;
};

}  // namespace zintaro
