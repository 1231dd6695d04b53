#include "turbo/ports/TurboProductionNavigationProcessor.hpp"

#include <algorithm>

#include "support/Text.hpp"
#include "turbo/ports/TurboPortBinding.hpp"

namespace zintaro {

TurboProductionNavigationProcessor::TurboProductionNavigationProcessor(
    std::shared_ptr<CategoryTraversing> categoryTraverser, std::shared_ptr<NavigationDriving> navigationDriver,
    std::shared_ptr<NavigationAuthorization> authorization, Point listCenter, int32_t targetPID,
    std::shared_ptr<Clock> clock)
    : categoryTraverser_(std::move(categoryTraverser)),
      navigationDriver_(std::move(navigationDriver)),
      authorization_(std::move(authorization)),
      listCenter_(listCenter),
      targetPID_(targetPID),
      clock_(std::move(clock)) {}

Point TurboProductionNavigationProcessor::listCenter(const Rect& windowFrame, const NormalizedRect& listRegion) {
    return {windowFrame.minX() + (listRegion.x + listRegion.width / 2) * windowFrame.width,
            windowFrame.minY() + (listRegion.y + listRegion.height / 2) * windowFrame.height};
}

CategoryPath TurboProductionNavigationProcessor::pathFromLabel(const std::string& label) {
    return CategoryPath::fromStorageLabel(label);
}

void TurboProductionNavigationProcessor::requestScroll(const TurboScrollDirective& directive,
                                                       const TurboCollectionBatchContext& context) {
    if (!directive.shouldScroll) return;
    const int32_t processID = context.run.window.processID;
    if (processID != targetPID_) throwInvalidLifecycleBinding();
    // Taken before the sleep, so a revocation during the sleep stops this step.
    const NavigationPermit permit = authorization_->makePermit();
    // The interval spaces the steps: time the loop already spent on the frame since the last
    // post counts towards it, so a busy loop does not wait it again on top.
    double wait = directive.interval.count();
    {
        std::lock_guard lock(paceMutex_);
        if (lastPostedAt_) wait = std::clamp(*lastPostedAt_ + wait - clock_->monotonicNow(), 0.0, wait);
    }
    clock_->sleep(wait);  // a cancelled task ends here with CancellationError
    // A pause or takeover during the sleep is a pause, not a failed run: nothing is posted.
    if (permit.generation != authorization_->generation()) return;
    try {
        navigationDriver_->scrollList(directive.delta, listCenter_, processID, permit);
        std::lock_guard lock(paceMutex_);
        lastPostedAt_ = clock_->monotonicNow();
    } catch (const NavigationControllerError& error) {
        // The same when the revocation came between that check and the post.
        if (error.errorCase() != NavigationControllerError::Case::authorizationRevoked ||
            permit.generation == authorization_->generation())
            throw;
    }
}

TurboCategoryNavigationResult TurboProductionNavigationProcessor::advanceNavigation(
    const TurboCollectionBatchContext& context) {
    const int32_t processID = context.run.window.processID;
    if (processID != targetPID_) throwInvalidLifecycleBinding();
    const NavigationPermit permit = authorization_->makePermit();
    const CategoryAdvance answer = categoryTraverser_->advance(context.batch.category.identity(), processID, permit);
    switch (answer.kind) {
        case CategoryAdvance::Kind::complete: return TurboCategoryNavigationResult::complete();
        case CategoryAdvance::Kind::paused: return TurboCategoryNavigationResult::paused();
        case CategoryAdvance::Kind::selected: break;
    }
    CategoryPath path = pathFromLabel(answer.target.label);
    if (path.primary.empty()) throwInvalidLifecycleBinding();
    return TurboCategoryNavigationResult::selected(std::move(path));
}

void TurboProductionNavigationProcessor::enterCategory(const TurboCollectionBatchContext& context) {
    const int32_t processID = context.run.window.processID;
    if (processID != targetPID_) throwInvalidLifecycleBinding();
    const CategoryPath& category = context.batch.category;
    categoryTraverser_->enterResumedCategory(ConfirmedCategory{category.identity(), category.storageLabel()}, processID,
                                             authorization_->makePermit());
}

void TurboProductionNavigationProcessor::revokeNavigation() noexcept { authorization_->revoke(); }

}  // namespace zintaro
