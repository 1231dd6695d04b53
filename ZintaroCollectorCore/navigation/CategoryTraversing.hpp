#pragma once
// How the engines walk a store's categories, whichever traversal controller does it.

#include <cstddef>
#include <cstdint>
#include <string>

#include "navigation/NavigationAuthorization.hpp"

namespace zintaro {

class CategoryTraversing {
public:
    virtual ~CategoryTraversing() = default;
    // `after`: the identity or label of the category just finished.
    virtual CategoryAdvance advance(const std::string& after, int32_t targetPID, const NavigationPermit& permit) = 0;
    // Brings the walk (and the phone's selection, where needed) in line with the category
    // the screen shows; answers the category the walk now stands on.
    virtual ConfirmedCategory recoverConfirmedCategory(const ConfirmedCategory& confirmed, int32_t targetPID,
                                                       const NavigationPermit& permit) = 0;
    // As recoverConfirmedCategory, for a category entered on purpose to go on with it: the
    // chips before it on its row were collected earlier in the run and are not walked again.
    virtual ConfirmedCategory enterResumedCategory(const ConfirmedCategory& category, int32_t targetPID,
                                                   const NavigationPermit& permit) {
        return recoverConfirmedCategory(category, targetPID, permit);
    }
    // Categories the walk saw (a chip, a panel entry) and went on from without collecting.
    virtual size_t leftOutCategoryCount() const { return 0; }
};

class CategorySkipControlling {
public:
    virtual ~CategorySkipControlling() = default;
    // As advance, passing over the category that would come next.
    virtual CategoryAdvance skip(const std::string& after, int32_t targetPID, const NavigationPermit& permit) = 0;
};

class CategoryRecoveryResuming {
public:
    virtual ~CategoryRecoveryResuming() = default;
    virtual void resumeAfterManualCheck() = 0;
};

}  // namespace zintaro
