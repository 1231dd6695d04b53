#pragma once
// The turbo engine's hand on the phone outside rescans: the continuous list scroll steps the
// coordinator asks for and the move to the next category, each under a permit of the run's
// revocable navigation authorization.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "navigation/CategoryTraversing.hpp"
#include "navigation/NavigationAuthorization.hpp"
#include "navigation/NavigationController.hpp"
#include "storage/CategoryPath.hpp"
#include "support/Clock.hpp"
#include "support/Geometry.hpp"
#include "turbo/coordinator/TurboCollectionCoordinatorRecords.hpp"

namespace zintaro {

// The answer to a category advance: where the walk to the next category ended.
using TurboCategoryNavigationResult = TurboCategoryWalk;

class TurboProductionNavigationProcessing {
public:
    virtual ~TurboProductionNavigationProcessing() = default;
    virtual void requestScroll(const TurboScrollDirective& directive, const TurboCollectionBatchContext& context) = 0;
    virtual TurboCategoryNavigationResult advanceNavigation(const TurboCollectionBatchContext& after) = 0;
    // Selects the batch's category on the phone and sets the walk on it.
    virtual void enterCategory(const TurboCollectionBatchContext& context) = 0;
    virtual void revokeNavigation() noexcept = 0;
};

class TurboProductionNavigationProcessor final : public TurboProductionNavigationProcessing {
public:
    TurboProductionNavigationProcessor(std::shared_ptr<CategoryTraversing> categoryTraverser,
                                       std::shared_ptr<NavigationDriving> navigationDriver,
                                       std::shared_ptr<NavigationAuthorization> authorization, Point listCenter,
                                       int32_t targetPID, std::shared_ptr<Clock> clock = SystemClock::shared());

    // Waits until the directive's interval has passed since the step posted before (the whole
    // interval for the first), then posts its delta at the list centre. A revocation
    // (pause, takeover, recalibration) that arrives before the post cancels the step without
    // an error: the coordinator learns of the pause through its own state.
    void requestScroll(const TurboScrollDirective& directive, const TurboCollectionBatchContext& context) override;
    TurboCategoryNavigationResult advanceNavigation(const TurboCollectionBatchContext& after) override;
    // A category that cannot be found and confirmed fails with the walk's error.
    void enterCategory(const TurboCollectionBatchContext& context) override;
    void revokeNavigation() noexcept override;

    // The centre of the calibrated list region in the window's screen frame.
    static Point listCenter(const Rect& windowFrame, const NormalizedRect& listRegion);
    // "primary > secondary" (or a primary alone) as a category path.
    static CategoryPath pathFromLabel(const std::string& label);

private:
    const std::shared_ptr<CategoryTraversing> categoryTraverser_;
    const std::shared_ptr<NavigationDriving> navigationDriver_;
    const std::shared_ptr<NavigationAuthorization> authorization_;
    const Point listCenter_;
    const int32_t targetPID_;
    const std::shared_ptr<Clock> clock_;
    std::mutex paceMutex_;
    std::optional<double> lastPostedAt_;  // monotonic seconds
};

}  // namespace zintaro
