#pragma once
// The vertical displacement between two successive frames' list crops, with how far it can
// be trusted. A positive offset d means the content moved up (the list scrolled forward):
// row y + d of the previous crop shows what row y of the current crop shows.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "support/BgraImage.hpp"
#include "turbo/model/TurboCollectionModels.hpp"

namespace zintaro {

struct FrameRegistrationResult {
    double verticalOffset = 0;
    double fastOffset = 0;
    double preciseOffset = 0;
    double reprojectionErrorPixels = 0;
    bool exactStationaryMatch = false;

    static constexpr double maximumDisagreement = 2.0;
    static constexpr double maximumReprojectionError = 2.0;
    bool isAccepted() const;
    bool operator==(const FrameRegistrationResult&) const = default;
};

class FrameRegistrationError : public std::exception {
public:
    enum class Case {
        accelerateFailure,
        invalidRegion,
        incompatibleImageGeometry,
        imageCropFailed,
        imageConversionFailed,
        fastEstimatorUnavailable,
        preciseEstimatorUnavailable,
        invalidFastEstimate,
        invalidPreciseEstimate,
        insufficientOverlap,
        ambiguousReprojection
    };
    explicit FrameRegistrationError(Case kind, int64_t code = 0) : kind_(kind), code_(code) {}
    Case kind() const { return kind_; }
    int64_t code() const { return code_; }
    const char* caseName() const noexcept;  // for logs
    const char* what() const noexcept override;
    bool operator==(const FrameRegistrationError& o) const { return kind_ == o.kind_ && code_ == o.code_; }

private:
    Case kind_;
    int64_t code_;
};

class FrameRegistering {
public:
    virtual ~FrameRegistering() = default;
    virtual FrameRegistrationResult registerFrames(const BgraImage& previous, const BgraImage& current,
                                                   const TurboPixelRect& sourceListRect) = 0;
};

// The arithmetic of the searches, fixed by the crop size (exposed for tests).
struct FrameRegistrationSearchPlan {
    static constexpr int columns = 96;
    // Rows of the fast search's grey images.
    static int64_t fastRows(int64_t cropWidth, int64_t cropHeight);
    // Largest shift leaving at least 35 % of `rows` overlapping (negative when none).
    static int64_t maximumShift(int64_t rows);
    struct Refinement {
        int64_t rows = 0;  // 0: no refinement (the coarse offset stands)
        int64_t first = 0, last = 0, centre = 0;
    };
    static Refinement refinement(int64_t cropWidth, int64_t cropHeight, double coarseOffset);
    struct Bands {
        int64_t firstShift = 0, lastShift = 0;
        int64_t firstRow = 0, endRow = 0;  // usable current rows [firstRow, endRow)
        int64_t bandHeight = 0;
        int64_t starts[3] = {0, 0, 0};
    };
    // Throws insufficientOverlap as the check would.
    static Bands bands(int64_t cropHeight, double preciseOffset);
    // Where band `index` is looked for, in order: its own start first, then half a band
    // further down and up in turn, staying within its third of the usable rows. A band that
    // shows no vertical structure (a smooth picture beside blank text) says nothing about the
    // shift, so the next place of its third is tried.
    static std::vector<int64_t> bandStarts(const Bands& bands, int index);
};

// How far the rows an offset says overlap show the same content at full resolution. The
// searches see the crops 96 columns wide, where the cards of one layout look alike: over a
// thin true overlap the best shift may be a card's height or a few away, on other products.
struct FrameOverlapAgreement {
    int texturedBands = 0;  // bands with structure in both crops
    int matchingBands = 0;  // of those, the ones showing the same pixels within a pixel's shift
    bool agrees() const { return texturedBands == 0 || matchingBands * 10 >= texturedBands * 9; }
};
FrameOverlapAgreement measureOverlapAgreement(const BgraImage& previous, const BgraImage& current,
                                              const TurboPixelRect& sourceListRect, double verticalOffset);

class FrameRegistrationService final : public FrameRegistering {
public:
    using Estimator = std::function<double(const BgraImage& previousCrop, const BgraImage& currentCrop)>;

    FrameRegistrationService();
    // Test seams: replace the fast search (and the exact test), or the platform measurement.
    FrameRegistrationService(Estimator fastEstimator, Estimator preciseEstimator);

    FrameRegistrationResult registerFrames(const BgraImage& previous, const BgraImage& current,
                                           const TurboPixelRect& sourceListRect) override;

private:
    struct Scratch;
    Estimator fast_;
    Estimator precise_;
    std::shared_ptr<Scratch> scratch_;
};

}  // namespace zintaro
