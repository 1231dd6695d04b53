#include "preparation/StoreIdentityResolver.hpp"

#include <cmath>
#include <stop_token>

#include "preparation/ProductionCompositionError.hpp"
#include "recognition/PageClassifier.hpp"
#include "support/Task.hpp"
#include "support/Text.hpp"

namespace zintaro {

namespace {
using PCE = ProductionCompositionError;

int64_t roundedHalfAway(double v) { return static_cast<int64_t>(std::round(v)); }

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}
}  // namespace

StoreIdentityResolution StoreIdentityResolver::resolve(const CapturedFrame& initialFrame) const {
    // Cancellation revokes every outstanding permit, this one included.
    auto revoker = authorization;
    std::stop_callback onCancel(Task::currentStopToken(), [revoker] { revoker->revoke(); });
    Task::checkCancellation();
    const NavigationPermit permit = authorization->makePermit();
    return resolveWithPermit(initialFrame, permit);
}

void StoreIdentityResolver::requirePermit(const NavigationPermit& permit) const {
    NavigationAuthorization::requireCurrent(permit, window.processID);
}

void StoreIdentityResolver::tap(Point at, const NavigationPermit& permit) const {
    Task::checkCancellation();
    navigation->selectCategory(at, window.processID, permit);
}

CapturedFrame StoreIdentityResolver::captureFreshFrame(const CapturedFrame& after, const NavigationPermit& permit) const {
    for (int i = 0; i < kCapturesPerFreshFrame; ++i) {
        Task::checkCancellation();
        CapturedFrame frame = capture->capture(window);
        requirePermit(permit);
        if (frame.capturedAtMonotonic > after.capturedAtMonotonic) return frame;
    }
    throw PCE(PCE::Case::freshFrameTimedOut);
}

StoreIdentityResolution StoreIdentityResolver::resolveWithPermit(const CapturedFrame& initialFrame,
                                                                 const NavigationPermit& permit) const {
    CapturedFrame current = initialFrame;
    Task::checkCancellation();
    if (auto merchant = recognizer->recognizeMerchantInfo(current)) {
        std::optional<std::string> name;
        if (merchant->storeName) name = safeVisibleStoreName(*merchant->storeName);
        return closeAndConfirmProductPage(current, merchant->closePoint, name, permit);
    }
    if (auto collapse = recognizer->analyzeSecondaryCategories(current).secondaryPanelCollapseTarget) {
        tap(*collapse, permit);
        current = captureFreshFrame(current, permit);
    }
    if (recognizer->hasReviewOverlay(current)) {
        if (auto tab = recognizer->locateAllProductsTab(current)) {
            tap(tab->tapPoint, permit);
            current = captureFreshFrame(current, permit);
        }
    }
    // A title of blanks is no title: tapping it would only open whatever lies there.
    if (auto title = recognizer->locateStoreTitle(current); title && !text::trimmed(title->storeName).empty())
        return resolveVisibleTitle(*title, current, permit);
    // A product's page (a person's click on a card, a takeover) shows no title: it is left
    // by its back control, as the engines leave it, and the store page read again.
    const PageKind page = PageClassifier().classify(recognizer->recognize(current, "").evidence);
    if (page.is(PageKind::Kind::productDetail)) {
        tap(page.closeTarget, permit);
        current = captureFreshFrame(current, permit);
        if (auto title = recognizer->locateStoreTitle(current); title && !text::trimmed(title->storeName).empty())
            return resolveVisibleTitle(*title, current, permit);
    }
    throw PCE(PCE::Case::storeNameUnrecognized);
}

StoreIdentityResolution StoreIdentityResolver::resolveVisibleTitle(const StoreTitleRecognition& title,
                                                                   const CapturedFrame& frame,
                                                                   const NavigationPermit& permit) const {
    const std::string trimmedName = text::trimmed(title.storeName);
    if (startsWith(trimmedName, kGroceryBrandPrefix)) return {frame, trimmedName};
    tap(title.tapPoint, permit);
    MerchantPollingResult poll = pollMerchantInfo(frame, permit);
    if (!poll.merchant) {
        Task::checkCancellation();
        requirePermit(permit);
        throw PCE::storeTitleTapUnconfirmed(title.storeName, roundedHalfAway(title.tapPoint.x),
                                            roundedHalfAway(title.tapPoint.y));
    }
    std::optional<std::string> name;
    if (poll.merchant->second.storeName) name = safeVisibleStoreName(*poll.merchant->second.storeName);
    return closeAndConfirmProductPage(poll.merchant->first, poll.merchant->second.closePoint, name, permit);
}

StoreIdentityResolver::MerchantPollingResult StoreIdentityResolver::pollMerchantInfo(const CapturedFrame& after,
                                                                                     const NavigationPermit& permit) const {
    const double deadline = clock->monotonicNow() + kPollTimeLimit;
    MerchantPollingResult result{after, std::nullopt};
    for (int i = 0; i < kPollIterations && clock->monotonicNow() < deadline; ++i) {
        result.latestFrame = captureFreshFrame(result.latestFrame, permit);
        Task::checkCancellation();
        requirePermit(permit);
        if (auto info = recognizer->recognizeMerchantInfo(result.latestFrame)) {
            if (info->storeName && safeVisibleStoreName(*info->storeName)) {
                result.merchant = std::make_pair(result.latestFrame, *info);
                return result;
            }
            result.merchant = std::make_pair(result.latestFrame, *info);
        }
        if (clock->monotonicNow() < deadline) clock->sleep(kPollPause);
    }
    return result;
}

StoreIdentityResolution StoreIdentityResolver::closeAndConfirmProductPage(const CapturedFrame& merchantFrame,
                                                                          Point closePoint,
                                                                          const std::optional<std::string>& storeName,
                                                                          const NavigationPermit& permit) const {
    tap(closePoint, permit);
    const double deadline = clock->monotonicNow() + kPollTimeLimit;
    CapturedFrame latest = merchantFrame;
    bool titleSeen = false;
    for (int i = 0; i < kPollIterations && clock->monotonicNow() < deadline; ++i) {
        latest = captureFreshFrame(latest, permit);
        Task::checkCancellation();
        requirePermit(permit);
        bool nextTitleSeen = false;
        if (!recognizer->recognizeMerchantInfo(latest)) {
            if (recognizer->locateStoreTitle(latest)) {
                if (titleSeen) {
                    Task::checkCancellation();
                    requirePermit(permit);
                    if (!storeName) throw PCE(PCE::Case::storeNameUnrecognized);
                    return {latest, *storeName};
                }
                nextTitleSeen = true;
            }
        }
        if (clock->monotonicNow() < deadline) clock->sleep(kPollPause);
        titleSeen = nextTitleSeen;
    }
    Task::checkCancellation();
    requirePermit(permit);
    throw PCE(PCE::Case::freshFrameTimedOut);
}

std::optional<std::string> StoreIdentityResolver::safeVisibleStoreName(std::string_view name) {
    const std::string trimmedName = text::trimmed(name);
    const std::vector<std::string> characters = text::graphemes(trimmedName);
    if (characters.size() < kShortestStoreName) return std::nullopt;
    for (const char* mark : {"…", "⋯", "..."})
        if (trimmedName.find(mark) != std::string::npos) return std::nullopt;
    const std::string& last = characters.back();
    if (last == "(" || last == "（" || last == "[" || last == "【") return std::nullopt;
    static const std::pair<const char*, const char*> pairs[] = {{"(", ")"}, {"（", "）"}, {"[", "]"}, {"【", "】"}};
    for (const auto& [open, close] : pairs) {
        size_t opens = 0, closes = 0;
        for (const std::string& c : characters) {
            if (c == open) ++opens;
            if (c == close) ++closes;
        }
        if (opens != closes) return std::nullopt;
    }
    return trimmedName;
}

}  // namespace zintaro
