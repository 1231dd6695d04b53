#include "recognition/OCRContactSheetBuilder.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>

namespace zintaro {

const char* OCRContactSheetError::caseName() const {
    switch (case_) {
        case Case::invalidSourceBounds: return "invalidSourceBounds";
        case Case::sourceCropOutsideBounds: return "sourceCropOutsideBounds";
        case Case::cropExceedsMaximumHeight: return "cropExceedsMaximumHeight";
        case Case::invalidConfiguration: return "invalidConfiguration";
        case Case::pixelArithmeticOverflow: return "pixelArithmeticOverflow";
        case Case::imageCreationFailed: return "imageCreationFailed";
        case Case::invalidRecognitionGeometry: return "invalidRecognitionGeometry";
        case Case::unmappedRecognition: return "unmappedRecognition";
        case Case::ambiguousRecognition: return "ambiguousRecognition";
    }
    return "";
}

namespace {

using Error = OCRContactSheetError;

int64_t checkedAdd(int64_t a, int64_t b) {
    int64_t out;
    if (__builtin_add_overflow(a, b, &out)) throw Error(Error::Case::pixelArithmeticOverflow);
    return out;
}
int64_t checkedMultiply(int64_t a, int64_t b) {
    int64_t out;
    if (__builtin_mul_overflow(a, b, &out)) throw Error(Error::Case::pixelArithmeticOverflow);
    return out;
}

bool isWellFormed(const TurboPixelRect& r) {
    int64_t ignored;
    return r.x >= 0 && r.y >= 0 && r.width > 0 && r.height > 0 && !__builtin_add_overflow(r.x, r.width, &ignored) &&
           !__builtin_add_overflow(r.y, r.height, &ignored);
}

// Shared edges count as inside.
bool contains(const TurboPixelRect& outer, const TurboPixelRect& inner) {
    if (!isWellFormed(outer) || !isWellFormed(inner)) return false;
    return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.width <= outer.x + outer.width &&
           inner.y + inner.height <= outer.y + outer.height;
}

void validate(const OCRContactSheetRequest& request) {
    const TurboPixelRect whole{0, 0, request.sourceImage.width(), request.sourceImage.height()};
    if (!contains(whole, request.allowedSourceBounds))
        throw Error(Error::Case::invalidSourceBounds, request.sourceFrameID);
    if (!contains(whole, request.sourcePixelRect) || !contains(request.allowedSourceBounds, request.sourcePixelRect))
        throw Error(Error::Case::sourceCropOutsideBounds, request.sourceFrameID);
}

OCRContactSheet makeSheet(const std::vector<const OCRContactSheetRequest*>& group, int64_t maximumHeight, int64_t spacing) {
    int64_t width = 0;
    int64_t height = 0;
    for (size_t i = 0; i < group.size(); ++i) {
        const auto& crop = group[i]->sourcePixelRect;
        width = std::max(width, crop.width);
        height = i == 0 ? crop.height : checkedAdd(checkedAdd(height, spacing), crop.height);
    }
    if (width < 1 || height < 1 || height > maximumHeight) throw Error(Error::Case::imageCreationFailed);
    if (width >= (int64_t{1} << 61)) throw Error(Error::Case::imageCreationFailed);
    const int64_t bytesPerRow = width * 4;
    const int64_t byteCount = checkedMultiply(bytesPerRow, height);
    if (width > INT_MAX / 4 || height > INT_MAX) throw Error(Error::Case::imageCreationFailed);

    std::vector<uint8_t> pixels;
    try {
        pixels.assign(static_cast<size_t>(byteCount), 255);
    } catch (const std::bad_alloc&) {
        throw Error(Error::Case::imageCreationFailed);
    }

    // Frames are already BGRA, so the source itself is the rendering every crop copies from.
    OCRContactSheet sheet;
    int64_t offset = 0;
    for (size_t i = 0; i < group.size(); ++i) {
        const auto& request = *group[i];
        const auto& crop = request.sourcePixelRect;
        if (i > 0) {
            const auto& previous = group[i - 1]->sourcePixelRect;
            offset = checkedAdd(checkedAdd(offset, previous.height), spacing);
        }
        const auto& source = request.sourceImage;
        if (source.isEmpty() || source.data() == nullptr) throw Error(Error::Case::imageCreationFailed);
        const size_t rowBytes = static_cast<size_t>(checkedMultiply(crop.width, 4));
        const size_t sourceColumn = static_cast<size_t>(checkedMultiply(crop.x, 4));
        for (int64_t r = 0; r < crop.height; ++r) {
            const int64_t destinationRow = checkedAdd(offset, r);
            const size_t destinationByte = static_cast<size_t>(checkedMultiply(destinationRow, bytesPerRow));
            const uint8_t* from = source.row(static_cast<int>(checkedAdd(crop.y, r))) + sourceColumn;
            std::memcpy(pixels.data() + destinationByte, from, rowBytes);
        }
        sheet.mappings.push_back(OCRContactSheetMapping{
            request.cardID, request.scope, request.sourceFrameID, crop,
            Rect{0, static_cast<double>(offset), static_cast<double>(crop.width), static_cast<double>(crop.height)}});
    }
    sheet.image = BgraImage(static_cast<int>(width), static_cast<int>(height), static_cast<size_t>(bytesPerRow), std::move(pixels));
    return sheet;
}

// A unit box of the sheet as whole pixels, allowing half a pixel of slack at the edges.
TurboPixelRect pixelRect(const NormalizedRect& box, int64_t width, int64_t height) {
    auto fail = [] { return Error(Error::Case::invalidRecognitionGeometry); };
    if (width < 1 || height < 1) throw fail();
    if (!std::isfinite(box.x) || !std::isfinite(box.y) || !std::isfinite(box.width) || !std::isfinite(box.height))
        throw fail();
    if (!(box.width > 0) || !(box.height > 0)) throw fail();
    const double right = box.x + box.width, bottom = box.y + box.height;
    if (!std::isfinite(right) || !std::isfinite(bottom)) throw fail();
    const double w = static_cast<double>(width), h = static_cast<double>(height);
    if (box.x < -0.5 / w || right > 1 + 0.5 / w || box.y < -0.5 / h || bottom > 1 + 0.5 / h) throw fail();
    const double l = std::clamp(box.x, 0.0, 1.0), r = std::clamp(right, 0.0, 1.0);
    const double t = std::clamp(box.y, 0.0, 1.0), b = std::clamp(bottom, 0.0, 1.0);
    if (!(l < r) || !(t < b)) throw fail();
    const auto left = static_cast<int64_t>(std::floor(l * w)), top = static_cast<int64_t>(std::floor(t * h));
    const auto rightEdge = static_cast<int64_t>(std::ceil(r * w)), bottomEdge = static_cast<int64_t>(std::ceil(b * h));
    if (rightEdge > width || bottomEdge > height || left >= rightEdge || top >= bottomEdge) throw fail();
    return {left, top, rightEdge - left, bottomEdge - top};
}

// A destination rectangle as whole pixels; a sheet whose mappings are not whole, finite
// 64-bit rectangles did not come from build() and is refused.
TurboPixelRect destinationPixels(const Rect& d) {
    constexpr double limit = 9223372036854775808.0;  // 2^63
    for (double v : {d.x, d.y, d.width, d.height})
        if (!std::isfinite(v) || v != std::floor(v) || v >= limit || v < -limit)
            throw Error(Error::Case::invalidRecognitionGeometry);
    TurboPixelRect r{static_cast<int64_t>(d.x), static_cast<int64_t>(d.y), static_cast<int64_t>(d.width),
                     static_cast<int64_t>(d.height)};
    if (!isWellFormed(r)) throw Error(Error::Case::invalidRecognitionGeometry);
    return r;
}

// The overlap of two well-formed rectangles, when it has a positive area.
std::optional<TurboPixelRect> pixelIntersection(const TurboPixelRect& a, const TurboPixelRect& b) {
    const int64_t left = std::max(a.x, b.x), top = std::max(a.y, b.y);
    const int64_t right = std::min(a.x + a.width, b.x + b.width), bottom = std::min(a.y + a.height, b.y + b.height);
    if (right <= left || bottom <= top || left < 0 || top < 0) return std::nullopt;
    return TurboPixelRect{left, top, right - left, bottom - top};
}

// Whether a line that pokes out of its only crop may be clipped to it. Small price crops get
// a looser rule: recognisers box short price text generously on one side.
bool canClipUniqueVisionSpill(const TurboPixelRect& line, const TurboPixelRect& destination, const TurboContactSheetScope& scope) {
    const int64_t minSide = std::min(destination.width, destination.height);
    const int64_t tolerance = std::clamp<int64_t>((minSide + 9) / 10, 1, 3);
    const long double centreX = line.x + line.width / 2.0L, centreY = line.y + line.height / 2.0L;
    const bool centreInside = centreX >= destination.x && centreX <= destination.x + destination.width &&
                              centreY >= destination.y && centreY <= destination.y + destination.height;
    const auto overlapRect = pixelIntersection(line, destination);
    const long double lineArea = static_cast<long double>(line.width) * line.height;
    if (!centreInside || !overlapRect || !(lineArea > 0)) return false;
    const long double overlap = static_cast<long double>(overlapRect->width) * overlapRect->height / lineArea;
    const int64_t spills[] = {
        std::max<int64_t>(0, destination.x - line.x),
        std::max<int64_t>(0, destination.y - line.y),
        std::max<int64_t>(0, (line.x + line.width) - (destination.x + destination.width)),
        std::max<int64_t>(0, (line.y + line.height) - (destination.y + destination.height)),
    };
    const int64_t largest = *std::max_element(std::begin(spills), std::end(spills));
    if (overlap >= 0.85L && largest <= tolerance) return true;
    const bool priceField = scope.isField(TurboOCRField::currentPrice) || scope.isField(TurboOCRField::regularPrice);
    const auto positive = std::count_if(std::begin(spills), std::end(spills), [](int64_t s) { return s > 0; });
    return priceField && minSide <= 13 && overlap >= 0.75L && positive == 1 && largest <= 4;
}

}  // namespace

std::vector<OCRContactSheet> OCRContactSheetBuilder::build(const std::vector<OCRContactSheetRequest>& requests) const {
    if (maximumHeight < 1 || spacing < 0) throw Error(Error::Case::invalidConfiguration);
    if (requests.empty()) return {};

    std::vector<std::vector<const OCRContactSheetRequest*>> groups;
    int64_t used = 0;
    for (const auto& request : requests) {
        validate(request);
        const int64_t cropHeight = request.sourcePixelRect.height;
        if (cropHeight > maximumHeight) throw Error(Error::Case::cropExceedsMaximumHeight, request.sourceFrameID);
        const bool empty = groups.empty() || groups.back().empty();
        const int64_t tentative = empty ? checkedAdd(used, cropHeight) : checkedAdd(checkedAdd(used, spacing), cropHeight);
        if (!empty && tentative > maximumHeight) {
            groups.push_back({&request});
            used = cropHeight;
        } else {
            if (groups.empty()) groups.emplace_back();
            groups.back().push_back(&request);
            used = tentative;
        }
    }

    std::vector<OCRContactSheet> sheets;
    sheets.reserve(groups.size());
    for (const auto& group : groups) {
        if (autoreleaseBoundary.observer) autoreleaseBoundary.observer(TurboAutoreleaseUnit::contactSheetStitch);
        sheets.push_back(makeSheet(group, maximumHeight, spacing));
    }
    return sheets;
}

OCRContactSheetMappedLine OCRContactSheetBuilder::map(const RecognizedLine& line, const OCRContactSheet& sheet) const {
    auto pixels = pixelRect(line.box, sheet.image.width(), sheet.image.height());

    std::vector<TurboPixelRect> destinations;
    destinations.reserve(sheet.mappings.size());
    for (const auto& mapping : sheet.mappings) destinations.push_back(destinationPixels(mapping.destinationRect));

    std::vector<size_t> containing;
    for (size_t i = 0; i < destinations.size(); ++i)
        if (contains(destinations[i], pixels)) containing.push_back(i);

    size_t owner = 0;
    if (containing.size() == 1) {
        owner = containing.front();
    } else {
        // Touching an edge without overlapping does not count as intersecting.
        std::vector<size_t> touched;
        for (size_t i = 0; i < destinations.size(); ++i)
            if (pixelIntersection(destinations[i], pixels)) touched.push_back(i);
        if (touched.empty()) throw Error(Error::Case::unmappedRecognition);
        if (touched.size() > 1) throw Error(Error::Case::ambiguousRecognition);
        owner = touched.front();
        const auto clipped = pixelIntersection(pixels, destinations[owner]);
        if (!canClipUniqueVisionSpill(pixels, destinations[owner], sheet.mappings[owner].scope) || !clipped)
            throw Error(Error::Case::ambiguousRecognition);
        pixels = *clipped;
    }

    const auto& mapping = sheet.mappings[owner];
    const auto& destination = destinations[owner];
    const int64_t dx = pixels.x - destination.x, dy = pixels.y - destination.y;
    const TurboPixelRect source{checkedAdd(mapping.sourcePixelRect.x, dx), checkedAdd(mapping.sourcePixelRect.y, dy), pixels.width,
                                pixels.height};
    if (!contains(mapping.sourcePixelRect, source)) throw Error(Error::Case::ambiguousRecognition);

    const double cropWidth = static_cast<double>(mapping.sourcePixelRect.width);
    const double cropHeight = static_cast<double>(mapping.sourcePixelRect.height);
    RecognizedLine local = line;
    local.box = NormalizedRect{static_cast<double>(dx) / cropWidth, static_cast<double>(dy) / cropHeight,
                               static_cast<double>(pixels.width) / cropWidth, static_cast<double>(pixels.height) / cropHeight};
    return OCRContactSheetMappedLine{mapping, source, local};
}

}  // namespace zintaro
