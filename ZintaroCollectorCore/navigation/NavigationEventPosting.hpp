#pragma once
// The poster the navigation controller drives: raising the mirroring window and posting
// clicks and pixel scrolls into it, each checked against a permit.

#include <cstdint>
#include <string>

#include "navigation/NavigationAuthorization.hpp"
#include "support/Geometry.hpp"

namespace zintaro {

class NavigationEventPosting {
public:
    virtual ~NavigationEventPosting() = default;
    virtual void raiseWindow(uint32_t windowID, int32_t targetPID, const Rect& expectedFrame,
                             const std::string& targetTitle) = 0;
    virtual void postClick(Point at, int32_t targetPID, int64_t userData, const NavigationPermit& permit) = 0;
    virtual void postTopmostClick(Point at, int32_t targetPID, int64_t userData, const NavigationPermit& permit) = 0;
    // Negative deltas scroll forward (down the list), positive back.
    virtual void postScroll(int32_t delta, Point at, int32_t targetPID, int64_t userData,
                            const NavigationPermit& permit) = 0;
    virtual void postHorizontalScroll(int32_t delta, Point at, int32_t targetPID, int64_t userData,
                                      const NavigationPermit& permit) = 0;
};

// Offered by posters that can scroll through the topmost route.
class TopmostScrollPosting {
public:
    virtual ~TopmostScrollPosting() = default;
    virtual void postTopmostScroll(int32_t delta, Point at, int32_t targetPID, int64_t userData,
                                   const NavigationPermit& permit) = 0;
};

}  // namespace zintaro
