#pragma once
// The only translation between stored-frame pixels and a category batch's logical axis,
// the clamp that keeps the scan watermark above every card not yet seen whole, and the
// geometry tests of stored card evidence. All pure functions.

#include <stdexcept>
#include <vector>

#include "storage/CollectionModels.hpp"
#include "support/Geometry.hpp"
#include "turbo/model/TurboCollectionModels.hpp"

namespace zintaro {

class TurboCoordinateError : public std::exception {
public:
    enum class Case {
        invalidFrameGeometry,
        invalidCalibration,
        listViewportOutsideContent,
        geometryChangedWithinBatch,
        logicalRectOutsidePlacement,
        pixelArithmeticOverflow
    };
    explicit TurboCoordinateError(Case kind) : kind_(kind) {}
    Case kind() const { return kind_; }
    static const char* caseName(Case kind);
    static const char* description(Case kind);  // what the operator reads
    const char* what() const noexcept override { return description(kind_); }
    bool operator==(const TurboCoordinateError& other) const { return kind_ == other.kind_; }

private:
    Case kind_;
};

class TurboCoordinateMapper {
public:
    // The calibrated list region in frame pixels, widened outward to whole pixels.
    TurboPixelRect sourceListRect(int64_t frameWidth, int64_t frameHeight, const Rect& contentRect,
                                  double scaleFactor, const NormalizedRect& listRegion) const;
    // A pixel rectangle inside the frame's list onto the batch's logical axis.
    Rect logicalRect(const TurboPixelRect& rect, const TurboFramePlacement& placement,
                     const TurboFrameRecord& frame) const;
    // A logical rectangle inside the placement back to frame pixels, widened outward.
    TurboPixelRect sourceRect(const Rect& logicalRect, const TurboFramePlacement& placement,
                              const TurboFrameRecord& frame) const;
};

struct TurboSafeWatermarkPolicy {
    // Never past the top of a card that has not been seen whole; a non-finite or negative
    // proposal gives 0.
    static double clamp(double proposed, const std::vector<TurboCardObservation>& observations);
};

class TurboEvidenceGeometryError : public std::exception {
public:
    enum class Case { missingPlacement, invalidPlacement, invalidSourceCrop };
    TurboEvidenceGeometryError(Case kind, Uuid frameID) : kind_(kind), frameID_(frameID) {}
    Case kind() const { return kind_; }
    const Uuid& frameID() const { return frameID_; }
    static const char* caseName(Case kind);
    const char* what() const noexcept override { return caseName(kind_); }
    bool operator==(const TurboEvidenceGeometryError& other) const {
        return kind_ == other.kind_ && frameID_ == other.frameID_;
    }

private:
    Case kind_;
    Uuid frameID_;
};

struct TurboCardEvidenceGeometryValidator {
    static constexpr double edgeTolerance = 2.0;
    static constexpr double minimumIntersectionOverUnion = 0.45;
    static constexpr double logicalBound = 4194304.0;

    static bool logicalRectsMatch(const Rect& a, const Rect& b, double edgeTolerance,
                                  double minimumIntersectionOverUnion);
    static bool validLogicalRect(const Rect& rect);
    // Throws invalidSourceCrop unless the image crop is its card crop's standard picture.
    static void validateStandardImage(const TurboImageEvidence& image, const TurboFrameRecord& frame);
};

}  // namespace zintaro
