#pragma once
// Scrolls the primary rail back to its top, chooses the first primary category there that the
// operator wants collected, clicks it unless it is already selected, and confirms on new still
// frames that the app shows it.

#include <memory>

#include "navigation/NavigationController.hpp"
#include "preparation/PreparationRecords.hpp"
#include "preparation/ScreenCaptureStillFrameCapturer.hpp"
#include "storage/CollectionSettings.hpp"
#include "support/Clock.hpp"

namespace zintaro {

struct FirstCategorySelector {
    static constexpr int kConfirmationPolls = 12;
    static constexpr double kPollPause = 0.12;
    static constexpr int kRailTopScrolls = 24;
    static constexpr int kStillRailReadings = 2;

    CategorySelectionVerifier verifier;
    PrimaryCategoryFilterPolicy categoryFilterPolicy;

    // Cancelling the calling task revokes every permit of the authorization.
    FirstCategorySelection select(const CapturedFrame& initialFrame, const CategoryFrameAnalysis& initialAnalysis,
                                  const WindowDescriptor& window, CategoryFrameAnalyzing& analyzer,
                                  StillFrameCapturing& capture, NavigationDriving& navigation,
                                  const std::shared_ptr<NavigationAuthorization>& authorization, Clock& clock) const;

private:
    FirstCategorySelection selectWithPermit(const CapturedFrame& initialFrame, const CategoryFrameAnalysis& initialAnalysis,
                                            const WindowDescriptor& window, CategoryFrameAnalyzing& analyzer,
                                            StillFrameCapturing& capture, NavigationDriving& navigation,
                                            const NavigationPermit& permit, Clock& clock) const;
};

}  // namespace zintaro
