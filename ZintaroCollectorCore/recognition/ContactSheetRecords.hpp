#pragma once
// The records a contact sheet is built from and read back with: pixel rectangles of source
// frames and sheets, what a crop is read for, and where each crop sits on its sheet.

#include <cstdint>
#include <functional>
#include <vector>

#include "support/BgraImage.hpp"
#include "support/Geometry.hpp"
#include "support/Uuid.hpp"

namespace zintaro {

// A rectangle in pixels of a source frame or a contact sheet, origin top-left.
struct TurboPixelRect {
    int64_t x = 0, y = 0, width = 0, height = 0;
    bool operator==(const TurboPixelRect&) const = default;
};

enum class TurboOCRField { name, currentPrice, regularPrice, sales, promotion };

// What a contact-sheet crop is read for: one field of a card, or the card's whole text.
struct TurboContactSheetScope {
    enum class Kind { field, cardText };
    Kind kind = Kind::cardText;
    TurboOCRField fieldValue = TurboOCRField::name;  // field only

    static TurboContactSheetScope field(TurboOCRField f) { return {Kind::field, f}; }
    static TurboContactSheetScope cardText() { return {Kind::cardText, TurboOCRField::name}; }
    bool isField(TurboOCRField f) const { return kind == Kind::field && fieldValue == f; }
    bool operator==(const TurboContactSheetScope& o) const {
        return kind == o.kind && (kind == Kind::cardText || fieldValue == o.fieldValue);
    }
};

struct OCRContactSheetMapping {
    Uuid cardID;
    TurboContactSheetScope scope;
    Uuid sourceFrameID;
    TurboPixelRect sourcePixelRect;  // the crop in its source frame
    Rect destinationRect;            // the crop on the sheet, in whole pixels
    bool operator==(const OCRContactSheetMapping&) const = default;
};

struct OCRContactSheet {
    BgraImage image;
    std::vector<OCRContactSheetMapping> mappings;  // top to bottom
};

enum class TurboAutoreleaseUnit {
    framePayloadCopy,
    frameImageCreation,
    contactSheetStitch,
    consensusContactSheet,
    consensusOCR,
    consensusMapping
};

// Told before each unit of work whose temporary memory is released as a whole; callable from
// any thread.
struct TurboAutoreleaseBoundary {
    std::function<void(TurboAutoreleaseUnit)> observer;
};

}  // namespace zintaro
