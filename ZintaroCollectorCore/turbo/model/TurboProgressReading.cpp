#include "turbo/model/TurboProgressReading.hpp"

namespace zintaro {

Json TurboDiagnosticsSnapshot::toJson() const {
    return Json{
        {"mirrorFramesPerSecond", mirrorFramesPerSecond},
        {"scrollPixelsPerSecond", scrollPixelsPerSecond},
        {"qualifiedFrameRatio", qualifiedFrameRatio},
        {"blurRejectCount", blurRejectCount},
        {"loadingRejectCount", loadingRejectCount},
        {"mirrorLossCount", mirrorLossCount},
        {"sameScreenSkipCount", sameScreenSkipCount},
        {"meanRegistrationErrorPixels", meanRegistrationErrorPixels},
        {"maximumRegistrationErrorPixels", maximumRegistrationErrorPixels},
        {"logicalMosaicHeight", logicalMosaicHeight},
        {"meanCoverageMultiplicity", meanCoverageMultiplicity},
        {"categoryCacheHitCount", categoryCacheHitCount},
        {"categoryCacheMissCount", categoryCacheMissCount},
        {"fastOCRRequestCount", fastOCRRequestCount},
        {"accurateOCRRequestCount", accurateOCRRequestCount},
        {"requiredFieldConsensusRatio", requiredFieldConsensusRatio},
        {"pendingFrameCount", pendingFrameCount},
        {"peakTemporaryDiskBytes", peakTemporaryDiskBytes},
    };
}

}  // namespace zintaro
