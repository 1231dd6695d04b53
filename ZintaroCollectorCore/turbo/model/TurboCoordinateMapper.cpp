#include "turbo/model/TurboCoordinateMapper.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "turbo/model/TurboStandardCardGeometry.hpp"

namespace zintaro {

const char* TurboCoordinateError::caseName(Case kind) {
    switch (kind) {
        case Case::invalidFrameGeometry: return "invalidFrameGeometry";
        case Case::invalidCalibration: return "invalidCalibration";
        case Case::listViewportOutsideContent: return "listViewportOutsideContent";
        case Case::geometryChangedWithinBatch: return "geometryChangedWithinBatch";
        case Case::logicalRectOutsidePlacement: return "logicalRectOutsidePlacement";
        case Case::pixelArithmeticOverflow: return "pixelArithmeticOverflow";
    }
    return "invalidFrameGeometry";
}

const char* TurboEvidenceGeometryError::caseName(Case kind) {
    switch (kind) {
        case Case::missingPlacement: return "missingPlacement";
        case Case::invalidPlacement: return "invalidPlacement";
        case Case::invalidSourceCrop: return "invalidSourceCrop";
    }
    return "missingPlacement";
}

const char* TurboCoordinateError::description(Case kind) {
    switch (kind) {
        case Case::invalidFrameGeometry: return "镜像画面的尺寸无效";
        case Case::invalidCalibration: return "校准的区域无效，请重新校准";
        case Case::listViewportOutsideContent: return "校准的商品列表区域超出了镜像画面，请重新校准";
        case Case::geometryChangedWithinBatch: return "镜像窗口或商品列表的位置在采集中发生了变化，请重新校准";
        case Case::logicalRectOutsidePlacement: return "商品卡片超出了画面在列表中的位置";
        case Case::pixelArithmeticOverflow: return "画面坐标换算溢出";
    }
    return "画面坐标换算出错";
}

namespace {

using E = TurboCoordinateError::Case;

[[noreturn]] void fail(E kind) { throw TurboCoordinateError(kind); }

bool finite(std::initializer_list<double> values) {
    return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

int64_t add(int64_t a, int64_t b) {
    int64_t out = 0;
    if (__builtin_add_overflow(a, b, &out)) fail(E::pixelArithmeticOverflow);
    return out;
}

int64_t subtract(int64_t a, int64_t b) {
    int64_t out = 0;
    if (__builtin_sub_overflow(a, b, &out)) fail(E::pixelArithmeticOverflow);
    return out;
}

// A rounded double as a 64-bit integer: -2^63 <= v < 2^63.
int64_t toInteger(double rounded) {
    if (!(rounded >= -9223372036854775808.0 && rounded < 9223372036854775808.0)) fail(E::pixelArithmeticOverflow);
    return static_cast<int64_t>(rounded);
}

// Whole pixels covering the span from (left, top) to (right, bottom): edges widened outward.
TurboPixelRect widenedOutward(double left, double top, double right, double bottom) {
    int64_t x = toInteger(std::floor(left)), y = toInteger(std::floor(top));
    return {x, y, subtract(toInteger(std::ceil(right)), x), subtract(toInteger(std::ceil(bottom)), y)};
}

// Pixels covered by a rectangle of points, widened outward.
TurboPixelRect pixelRect(const Rect& r, double scale, E invalidError) {
    if (!finite({r.x, r.y, r.width, r.height, r.x + r.width, r.y + r.height}) || r.x < 0 || r.y < 0 ||
        !(r.width > 0) || !(r.height > 0) || !std::isfinite(scale) || !(scale > 0))
        fail(invalidError);
    double minX = r.x * scale, minY = r.y * scale, maxX = (r.x + r.width) * scale, maxY = (r.y + r.height) * scale;
    if (!finite({minX, minY, maxX, maxY})) fail(E::pixelArithmeticOverflow);
    if (minX >= maxX || minY >= maxY) fail(invalidError);
    TurboPixelRect out = widenedOutward(minX, minY, maxX, maxY);
    if (out.width < 1 || out.height < 1) fail(invalidError);
    return out;
}

// Shared edges count as inside.
bool contains(const TurboPixelRect& outer, const TurboPixelRect& inner) {
    int64_t outerRight = add(outer.x, outer.width), outerBottom = add(outer.y, outer.height);
    int64_t innerRight = add(inner.x, inner.width), innerBottom = add(inner.y, inner.height);
    return inner.x >= outer.x && inner.y >= outer.y && inner.width > 0 && inner.height > 0 &&
           innerRight <= outerRight && innerBottom <= outerBottom;
}

bool insideFrame(const TurboPixelRect& r, int64_t width, int64_t height) {
    return r.x >= 0 && r.y >= 0 && add(r.x, r.width) <= width && add(r.y, r.height) <= height;
}

// The frame's stored list rectangle, once the frame and its placement are shown to agree.
TurboPixelRect validate(const TurboFrameRecord& frame, const TurboFramePlacement& placement) {
    if (placement.frameID != frame.id || placement.batchID != frame.batchID) fail(E::invalidFrameGeometry);
    if (frame.width < 1 || frame.height < 1) fail(E::invalidFrameGeometry);
    TurboPixelRect content = pixelRect(frame.contentRect, frame.scaleFactor, E::invalidFrameGeometry);
    if (content.width < 1 || content.height < 1 || !insideFrame(content, frame.width, frame.height))
        fail(E::invalidFrameGeometry);
    const TurboPixelRect& list = frame.sourceListRect;
    if (list.x < 0 || list.y < 0 || list.width <= 0 || list.height <= 0 ||
        !insideFrame(list, frame.width, frame.height) || !contains(content, list))
        fail(E::invalidFrameGeometry);
    if (!std::isfinite(placement.originY) || placement.originY < 0) fail(E::invalidFrameGeometry);
    if (!std::isfinite(placement.height) || placement.height != static_cast<double>(list.height))
        fail(E::invalidFrameGeometry);
    return list;
}

}  // namespace

TurboPixelRect TurboCoordinateMapper::sourceListRect(int64_t frameWidth, int64_t frameHeight,
                                                     const Rect& contentRect, double scaleFactor,
                                                     const NormalizedRect& region) const {
    if (frameWidth < 1 || frameHeight < 1) fail(E::invalidFrameGeometry);
    TurboPixelRect content = pixelRect(contentRect, scaleFactor, E::invalidFrameGeometry);
    if (content.x < 0 || content.y < 0 || content.width < 1 || content.height < 1 ||
        add(content.x, content.width) > frameWidth || add(content.y, content.height) > frameHeight)
        fail(E::invalidFrameGeometry);

    if (!finite({region.x, region.y, region.width, region.height, region.x + region.width,
                 region.y + region.height}) ||
        region.x < 0 || region.y < 0 || !(region.width > 0) || !(region.height > 0) ||
        region.x + region.width > 1 || region.y + region.height > 1)
        fail(E::invalidCalibration);

    // Scaled by the frame's pixel size, not by the content rectangle.
    double w = static_cast<double>(frameWidth), h = static_cast<double>(frameHeight);
    double left = region.x * w, top = region.y * h;
    double right = (region.x + region.width) * w, bottom = (region.y + region.height) * h;
    if (!finite({left, top, right, bottom})) fail(E::pixelArithmeticOverflow);
    if (left >= right || top >= bottom) fail(E::invalidCalibration);

    TurboPixelRect list = widenedOutward(left, top, right, bottom);
    if (list.width < 1 || list.height < 1) fail(E::invalidCalibration);
    if (list.x < 0 || list.y < 0 || add(list.x, list.width) > frameWidth || add(list.y, list.height) > frameHeight)
        fail(E::invalidCalibration);
    if (!contains(content, list)) fail(E::listViewportOutsideContent);
    return list;
}

Rect TurboCoordinateMapper::logicalRect(const TurboPixelRect& rect, const TurboFramePlacement& placement,
                                        const TurboFrameRecord& frame) const {
    TurboPixelRect list = validate(frame, placement);
    if (!contains(list, rect)) fail(E::logicalRectOutsidePlacement);
    double y = placement.originY + static_cast<double>(subtract(rect.y, list.y));
    if (!std::isfinite(y)) fail(E::pixelArithmeticOverflow);
    return Rect{static_cast<double>(subtract(rect.x, list.x)), y, static_cast<double>(rect.width),
                static_cast<double>(rect.height)};
}

TurboPixelRect TurboCoordinateMapper::sourceRect(const Rect& r, const TurboFramePlacement& placement,
                                                 const TurboFrameRecord& frame) const {
    TurboPixelRect list = validate(frame, placement);
    double originY = placement.originY;
    double viewportBottom = originY + placement.height;
    if (!finite({r.x, r.y, r.width, r.height, r.x + r.width, r.y + r.height, viewportBottom}) || r.x < 0 ||
        r.y < originY || !(r.width > 0) || !(r.height > 0) || r.x + r.width > static_cast<double>(list.width) ||
        r.y + r.height > viewportBottom)
        fail(E::logicalRectOutsidePlacement);

    double listX = static_cast<double>(list.x), listY = static_cast<double>(list.y);
    double left = r.x + listX, top = (r.y - originY) + listY;
    double right = (r.x + r.width) + listX, bottom = ((r.y + r.height) - originY) + listY;
    if (!finite({left, top, right, bottom})) fail(E::pixelArithmeticOverflow);
    if (left >= right || top >= bottom) fail(E::logicalRectOutsidePlacement);

    TurboPixelRect out = widenedOutward(left, top, right, bottom);
    if (out.width < 1 || out.height < 1) fail(E::logicalRectOutsidePlacement);
    if (!contains(list, out)) fail(E::logicalRectOutsidePlacement);
    return out;
}

double TurboSafeWatermarkPolicy::clamp(double proposed, const std::vector<TurboCardObservation>& observations) {
    if (!std::isfinite(proposed) || proposed < 0) return 0;
    double smallest = std::numeric_limits<double>::infinity();
    bool any = false;
    for (const auto& observation : observations) {
        if (observation.isComplete) continue;
        double top = observation.logicalRect.minY();
        if (!std::isfinite(top)) continue;
        smallest = std::min(smallest, top);
        any = true;
    }
    if (!any) return proposed;
    double limit = std::max(0.0, smallest);
    return limit < proposed ? limit : proposed;
}

bool TurboCardEvidenceGeometryValidator::validLogicalRect(const Rect& rect) {
    Rect s = rect.standardized();
    double maxX = s.x + s.width, maxY = s.y + s.height;
    return finite({s.x, s.y, s.width, s.height, maxX, maxY}) && s.x >= 0 && s.y >= 0 && s.width > 0 &&
           s.height > 0 && maxX <= logicalBound && maxY <= logicalBound;
}

bool TurboCardEvidenceGeometryValidator::logicalRectsMatch(const Rect& a, const Rect& b, double tolerance,
                                                           double minimumIoU) {
    if (!validLogicalRect(a) || !validLogicalRect(b)) return false;
    if (std::fabs(a.minX() - b.minX()) > tolerance || std::fabs(a.minY() - b.minY()) > tolerance ||
        std::fabs(a.maxX() - b.maxX()) > tolerance || std::fabs(a.maxY() - b.maxY()) > tolerance)
        return false;
    Rect overlap = a.intersection(b);
    if (!(overlap.width > 0) || !(overlap.height > 0)) return false;
    double areaA = a.absWidth() * a.absHeight(), areaB = b.absWidth() * b.absHeight();
    double intersection = overlap.width * overlap.height;
    if (!finite({areaA, areaB, intersection})) return false;
    double unionArea = areaA + areaB - intersection;
    if (!std::isfinite(unionArea) || !(unionArea > 0)) return false;
    return intersection / unionArea >= minimumIoU;
}

void TurboCardEvidenceGeometryValidator::validateStandardImage(const TurboImageEvidence& image,
                                                               const TurboFrameRecord& frame) {
    auto geometry = TurboStandardCardGeometry::derive(frame.sourceListRect, image.cardCropRect, std::nullopt);
    if (!geometry || geometry->imageRect != image.cropRect)
        throw TurboEvidenceGeometryError(TurboEvidenceGeometryError::Case::invalidSourceCrop, image.frameID);
}

}  // namespace zintaro
