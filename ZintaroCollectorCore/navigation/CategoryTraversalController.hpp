#pragma once
// The walk over one flat category rail: the next category not collected yet is clicked and
// confirmed; the rail is scrolled and read again when its visible part is used up.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "navigation/CategoryTraversing.hpp"
#include "navigation/NavigationController.hpp"

namespace zintaro {

class CategoryTraversalController final : public CategoryTraversing,
                                          public CategorySkipControlling,
                                          public CategoryRecoveryResuming {
public:
    using RefreshTargets = std::function<CategoryRailSnapshot()>;
    using Confirmation = std::function<CategoryConfirmationEvidence(const CategoryTarget&)>;

    // The rail is known completely.
    CategoryTraversalController(std::vector<CategoryTarget> completeTargets, const std::string& currentIdentity,
                                std::shared_ptr<NavigationController> navigation, Confirmation confirmation);
    // The rail is known as far as `snapshot` shows it; `refreshTargets` reads it after a scroll.
    CategoryTraversalController(CategoryRailSnapshot snapshot, const std::string& currentIdentity,
                                std::shared_ptr<NavigationController> navigation, RefreshTargets refreshTargets,
                                Confirmation confirmation);

    void updateTargets(std::vector<CategoryTarget> targets);

    CategoryAdvance advance(const std::string& after, int32_t targetPID, const NavigationPermit& permit) override;
    CategoryAdvance skip(const std::string& after, int32_t targetPID, const NavigationPermit& permit) override;
    void resumeAfterManualCheck() override;
    ConfirmedCategory recoverConfirmedCategory(const ConfirmedCategory& confirmed, int32_t targetPID,
                                               const NavigationPermit& permit) override;

    CategoryRailSnapshot snapshot() const;
    std::set<std::string> visitedIdentities() const;

private:
    static constexpr int kMaximumRailReadings = 32;

    // Only with mutex_ held.
    std::optional<CategoryTarget> nextUnvisited(const std::string& afterIdentity) const;

    mutable std::mutex mutex_;
    CategoryRailSnapshot snapshot_;
    std::set<std::string> visitedIdentities_;
    const std::shared_ptr<NavigationController> navigation_;
    const RefreshTargets refreshTargets_;
    const Confirmation confirmation_;
};

}  // namespace zintaro
