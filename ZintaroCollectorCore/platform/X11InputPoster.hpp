#pragma once
// Posting pointer input with XTest. Every posted event is written in the own-event ledger
// first (unless asked not to), so the input monitor can tell it from the operator's.

#include <memory>
#include <mutex>

#include "platform/OwnEventLedger.hpp"
#include "support/Geometry.hpp"

namespace zintaro {

class X11Connection;

// Posts clicks and pixel scrolls at root coordinates through XTest, on its own connection.
// Safe to use from several threads (one post at a time).
class X11InputPoster {
public:
    enum class Tagging { recorded, unrecorded };

    // Throws X11Error when no display answers or XTest is missing.
    explicit X11InputPoster(std::shared_ptr<OwnEventLedger> ledger);
    ~X11InputPoster();

    // Moves the pointer to `location`, presses and releases `button`. An unrecorded click
    // is one the operator's own would be indistinguishable from.
    void click(Point location, int button = 1, Tagging tagging = Tagging::recorded);
    // Scrolls by pixels at `location`: negative deltaY reveals what lies below (wheel down,
    // button 5), negative deltaX what lies to the right (button 7). Whole wheel steps of
    // kScrollPixelsPerWheelStep are posted; the remainder is carried to the next scroll on
    // the same axis. Answers the steps posted on each axis (signed like the deltas).
    struct Steps {
        int horizontal = 0, vertical = 0;
    };
    Steps scroll(Point location, double deltaX, double deltaY);
    void moveTo(Point location);

    // Wheel steps a pixel delta gives, updating the carried remainder.
    static int wheelSteps(double delta, double& carried);

private:
    void post(PostedInputEvent::Kind kind, int button, Point location, Tagging tagging);

    std::mutex mutex_;
    std::unique_ptr<X11Connection> connection_;
    std::shared_ptr<OwnEventLedger> ledger_;
    double carriedX_ = 0, carriedY_ = 0;
};

}  // namespace zintaro
