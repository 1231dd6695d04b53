#pragma once
// Sharpness and blank-screen flags of a frame's list region: a motion-blurred frame, the
// app's blank loading screen and a black (interrupted) mirror must not count as coverage.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "turbo/model/TurboCapturedFrame.hpp"
#include "turbo/model/TurboCollectionModels.hpp"

namespace zintaro {

struct FrameQualityBaseline {
    double edgeEnergy = 0;
    int64_t analyzedPixelWidth = 0;
    int64_t analyzedPixelHeight = 0;
    bool operator==(const FrameQualityBaseline&) const = default;
};

struct FrameQualityAssessment {
    double sharpnessRatio = 0;
    bool isLoadingCandidate = false;
    bool isMirrorInterrupted = false;

    static constexpr double minimumSharpnessRatio = 0.85;
    bool qualifiesForCoverage() const {
        return sharpnessRatio >= minimumSharpnessRatio && !isLoadingCandidate && !isMirrorInterrupted;
    }
    bool operator==(const FrameQualityAssessment&) const = default;
};

class FrameQualityAnalyzerError : public std::exception {
public:
    enum class Case {
        pixelBufferLockFailed,
        accelerateFailure,
        invalidListRegion,
        invalidBaseline,
        unsupportedPixelFormat,
        invalidPixelBuffer
    };
    explicit FrameQualityAnalyzerError(Case kind, int64_t code = 0) : kind_(kind), code_(code) {}
    Case kind() const { return kind_; }
    int64_t code() const { return code_; }
    const char* caseName() const noexcept;  // for logs
    const char* what() const noexcept override;
    bool operator==(const FrameQualityAnalyzerError& o) const { return kind_ == o.kind_ && code_ == o.code_; }

private:
    Case kind_;
    int64_t code_;
};

// One measurement: the baseline figures and the frame's own flags.
struct FrameQualityMeasurement {
    FrameQualityBaseline baseline;
    bool isLoadingCandidate = false;
    bool isMirrorInterrupted = false;
};

class FrameQualityAnalyzing {
public:
    virtual ~FrameQualityAnalyzing() = default;
    virtual FrameQualityBaseline baseline(const TurboCapturedFrame& frame, const TurboPixelRect& sourceListRect) = 0;
    virtual FrameQualityAssessment assess(const TurboCapturedFrame& frame, const FrameQualityBaseline& baseline,
                                          const TurboPixelRect& sourceListRect) = 0;
};

// Copies share their scratch buffers; measurements from several threads take turns.
class FrameQualityAnalyzer final : public FrameQualityAnalyzing {
public:
    static constexpr int analyzedMaximumSide = 256;

    FrameQualityAnalyzer();

    FrameQualityBaseline baseline(const TurboCapturedFrame& frame, const TurboPixelRect& sourceListRect) override;
    FrameQualityAssessment assess(const TurboCapturedFrame& frame, const FrameQualityBaseline& baseline,
                                  const TurboPixelRect& sourceListRect) override;
    FrameQualityMeasurement measure(const BgraImage& image, const TurboPixelRect& sourceListRect);
    // The frame's ratio against the baseline, with the frame's own flags.
    static FrameQualityAssessment assessment(const FrameQualityMeasurement& frame, const FrameQualityBaseline& baseline);

    int64_t scaleInvocationCount() const;

private:
    struct Scratch;
    std::shared_ptr<Scratch> scratch_;
};

// The baseline of one category batch. A frame that shows the loading screen, a black mirror
// or (nearly) no edges cannot be the reference: the first frame that passes those absolute
// checks becomes the baseline, and frames before it are judged without one (ratio 0, so
// they never qualify).
class FrameQualityBatchBaseline {
public:
    explicit FrameQualityBatchBaseline(FrameQualityAnalyzer analyzer = FrameQualityAnalyzer());

    // Edge energy (mean squared luma gradient) below which a frame cannot be the reference.
    static constexpr double minimumReferenceEdgeEnergy = 1.0;

    FrameQualityAssessment assess(const TurboCapturedFrame& frame, const TurboPixelRect& sourceListRect);
    std::optional<FrameQualityBaseline> current() const;

private:
    FrameQualityAnalyzer analyzer_;
    mutable std::mutex mutex_;
    std::optional<FrameQualityBaseline> baseline_;
};

}  // namespace zintaro
