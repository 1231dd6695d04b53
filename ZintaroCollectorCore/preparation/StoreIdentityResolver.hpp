#pragma once
// Finds the name of the store the mirrored app shows by operating the app: read it on an open
// merchant page, or tap the store title, read it there, close the page and confirm that the
// product page is back.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "navigation/NavigationController.hpp"
#include "preparation/PreparationScreenReading.hpp"
#include "preparation/ScreenCaptureStillFrameCapturer.hpp"
#include "support/Clock.hpp"

namespace zintaro {

struct StoreIdentityResolution {
    CapturedFrame frame;
    std::string storeName;
};

class StoreIdentityResolver {
public:
    static constexpr double kPollTimeLimit = 20.0;
    static constexpr int kPollIterations = 20;
    static constexpr double kPollPause = 0.08;
    static constexpr int kCapturesPerFreshFrame = 4;
    static constexpr size_t kShortestStoreName = 3;
    static constexpr const char* kGroceryBrandPrefix = "Quenmart";

    WindowDescriptor window;
    std::shared_ptr<PreparationScreenReading> recognizer;
    std::shared_ptr<NavigationDriving> navigation;
    std::shared_ptr<StillFrameCapturing> capture;
    std::shared_ptr<NavigationAuthorization> authorization;
    std::shared_ptr<Clock> clock;

    // Cancelling the calling task revokes every permit of the authorization.
    StoreIdentityResolution resolve(const CapturedFrame& initialFrame) const;

    // A name as read on screen, when it looks complete; trimmed.
    static std::optional<std::string> safeVisibleStoreName(std::string_view name);

private:
    struct MerchantPollingResult {
        CapturedFrame latestFrame;
        std::optional<std::pair<CapturedFrame, MerchantInfoRecognition>> merchant;
    };

    StoreIdentityResolution resolveWithPermit(const CapturedFrame& initialFrame, const NavigationPermit& permit) const;
    StoreIdentityResolution resolveVisibleTitle(const StoreTitleRecognition& title, const CapturedFrame& frame,
                                                const NavigationPermit& permit) const;
    MerchantPollingResult pollMerchantInfo(const CapturedFrame& after, const NavigationPermit& permit) const;
    StoreIdentityResolution closeAndConfirmProductPage(const CapturedFrame& merchantFrame, Point closePoint,
                                                       const std::optional<std::string>& storeName,
                                                       const NavigationPermit& permit) const;
    CapturedFrame captureFreshFrame(const CapturedFrame& after, const NavigationPermit& permit) const;
    void requirePermit(const NavigationPermit& permit) const;
    void tap(Point at, const NavigationPermit& permit) const;
};

}  // namespace zintaro
