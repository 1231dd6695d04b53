#pragma once
// The single gate through which the system acts on the mirrored phone: every click and scroll
// is checked against the mirroring window, the caller's permit and the pause that follows a
// failed category confirmation, and then posted with the own-event tag.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "navigation/NavigationAuthorization.hpp"
#include "navigation/NavigationEventPosting.hpp"
#include "platform/CapturedFrame.hpp"
#include "support/Clock.hpp"

namespace zintaro {

// What engines and run preparation may ask of navigation. Every operation blocks, throws
// NavigationControllerError and is checked against `permit` for `targetPID`.
class NavigationDriving {
public:
    virtual ~NavigationDriving() = default;
    virtual void selectCategory(Point at, int32_t targetPID, const NavigationPermit& permit) = 0;
    virtual void selectTopmost(Point at, int32_t targetPID, const NavigationPermit& permit) {
        selectCategory(at, targetPID, permit);
    }
    virtual void scrollToTop(Point at, int32_t targetPID, const NavigationPermit& permit) {
        selectCategory(at, targetPID, permit);
    }
    virtual void scrollList(int32_t delta, Point listCenter, int32_t targetPID, const NavigationPermit& permit) = 0;
    virtual void dismissProductDetail(Point at, int32_t targetPID, const NavigationPermit& permit) {
        selectCategory(at, targetPID, permit);
    }
    virtual void revealCollapsedHeader(int32_t delta, Point listCenter, int32_t targetPID,
                                       const NavigationPermit& permit) {
        scrollList(delta, listCenter, targetPID, permit);
    }
    virtual void scrollCategoryRail(int32_t delta, Point railCenter, int32_t targetPID, const NavigationPermit& permit) {
        scrollList(delta, railCenter, targetPID, permit);
    }
    virtual void scrollSecondaryCategoryRail(int32_t delta, Point railCenter, int32_t targetPID,
                                             const NavigationPermit& permit) {
        scrollList(delta, railCenter, targetPID, permit);
    }
};

class NavigationController final : public NavigationDriving {
public:
    // Carried by every event this system posts, so the input monitor can tell them from the
    // operator's.
    static constexpr int64_t eventTag = 0x5A494E54;

    using Confirmation = std::function<CategoryConfirmationEvidence()>;

    NavigationController(WindowDescriptor window, std::shared_ptr<NavigationEventPosting> eventPoster,
                         std::shared_ptr<Clock> clock = SystemClock::shared());

    void selectCategory(Point at, int32_t targetPID, const NavigationPermit& permit) override;
    void scrollToTop(Point at, int32_t targetPID, const NavigationPermit& permit) override;
    void selectTopmost(Point at, int32_t targetPID, const NavigationPermit& permit) override;

    // Clicks the target unless it was confirmed before, then confirms the selection. A
    // confirmation that throws or does not convince pauses all navigation.
    CategorySelectionOutcome selectCategory(const CategoryTarget& target, int32_t targetPID,
                                            const NavigationPermit& permit, const Confirmation& confirmation);
    // The same, clicking even a category already visited.
    CategorySelectionOutcome reselectCategoryForRecovery(const CategoryTarget& target, int32_t targetPID,
                                                         const NavigationPermit& permit,
                                                         const Confirmation& confirmation);
    void restoreVisitedCategory(std::string_view identity);
    void resumeAfterConfirmationFailure();

    void scrollList(int32_t delta, Point listCenter, int32_t targetPID, const NavigationPermit& permit) override;
    // Ten small steps back so that a collapsed header shows again.
    void revealCollapsedHeader(int32_t delta, Point listCenter, int32_t targetPID,
                               const NavigationPermit& permit) override;
    void scrollCategoryRail(int32_t delta, Point railCenter, int32_t targetPID, const NavigationPermit& permit) override;
    // Without the direction check, so that recovery may scroll the primary rail back.
    void scrollCategoryRailForRecovery(int32_t delta, Point railCenter, int32_t targetPID,
                                       const NavigationPermit& permit);
    void scrollSecondaryCategoryRail(int32_t delta, Point railCenter, int32_t targetPID,
                                     const NavigationPermit& permit) override;

    const WindowDescriptor& window() const { return window_; }
    std::set<std::string> visitedCategoryIdentities() const;
    bool isPausedAfterConfirmationFailure() const;

private:
    // The traversal controllers share this component's private state.
    friend class CategoryTraversalController;
    friend class HierarchicalCategoryTraversalController;
    // Run preparation validates, marks visited paths and pauses after a failed confirmation.
    friend class ProductionRunBuilder;

    void validate(int32_t targetPID) const;
    void setPausedAfterConfirmationFailure(bool paused);
    void insertVisitedIdentity(std::string_view identity);

    bool insideWindow(Point p) const;
    void guardedClick(Point at, int32_t targetPID, const NavigationPermit& permit, bool topmost);
    void guardedVerticalScroll(int32_t delta, Point centre, int32_t targetPID, const NavigationPermit& permit);
    void raise(int32_t targetPID);
    CategorySelectionOutcome select(const CategoryTarget& target, int32_t targetPID, const NavigationPermit& permit,
                                    const Confirmation& confirmation, bool refuseVisited);

    const WindowDescriptor window_;
    const std::shared_ptr<NavigationEventPosting> eventPoster_;
    const std::shared_ptr<Clock> clock_;

    mutable std::mutex mutex_;
    std::set<std::string> visitedCategoryIdentities_;
    bool pausedAfterConfirmationFailure_ = false;
};

}  // namespace zintaro
