#include "platform/X11InputPoster.hpp"

#include <X11/extensions/XTest.h>

#include <chrono>

#include "platform/X11Display.hpp"
#include <cmath>

#include "platform/InputConstants.hpp"

namespace zintaro {

X11InputPoster::X11InputPoster(std::shared_ptr<OwnEventLedger> ledger)
    : connection_(std::make_unique<X11Connection>()), ledger_(std::move(ledger)) {
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(connection_->display(), &event, &error, &major, &minor))
        throw X11Error("the X server has no XTEST extension");
}

X11InputPoster::~X11InputPoster() = default;

void X11InputPoster::post(PostedInputEvent::Kind kind, int button, Point location, Tagging tagging) {
    // Written down before it is sent, so a listener can never see it first.
    if (tagging == Tagging::recorded) ledger_->record({kind, button, location, monotonicSeconds()});
    Display* display = connection_->display();
    switch (kind) {
    case PostedInputEvent::Kind::motion:
        XTestFakeMotionEvent(display, -1, static_cast<int>(std::lround(location.x)),
                             static_cast<int>(std::lround(location.y)), CurrentTime);
        break;
    case PostedInputEvent::Kind::buttonPress:
        XTestFakeButtonEvent(display, static_cast<unsigned>(button), True, CurrentTime);
        break;
    case PostedInputEvent::Kind::buttonRelease:
        XTestFakeButtonEvent(display, static_cast<unsigned>(button), False, CurrentTime);
        break;
    }
}

void X11InputPoster::moveTo(Point location) {
    std::lock_guard lock(mutex_);
    post(PostedInputEvent::Kind::motion, 0, location, Tagging::recorded);
    XSync(connection_->display(), False);
}

void X11InputPoster::click(Point location, int button, Tagging tagging) {
    std::lock_guard lock(mutex_);
    post(PostedInputEvent::Kind::motion, 0, location, tagging);
    post(PostedInputEvent::Kind::buttonPress, button, location, tagging);
    post(PostedInputEvent::Kind::buttonRelease, button, location, tagging);
    XSync(connection_->display(), False);
}

int X11InputPoster::wheelSteps(double delta, double& carried) {
    if (!std::isfinite(delta)) return 0;
    carried += delta;
    const int steps = static_cast<int>(std::trunc(carried / kScrollPixelsPerWheelStep));
    carried -= static_cast<double>(steps) * kScrollPixelsPerWheelStep;
    return steps;
}

X11InputPoster::Steps X11InputPoster::scroll(Point location, double deltaX, double deltaY) {
    std::lock_guard lock(mutex_);
    Steps steps{wheelSteps(deltaX, carriedX_), wheelSteps(deltaY, carriedY_)};
    if (steps.horizontal == 0 && steps.vertical == 0) return steps;
    post(PostedInputEvent::Kind::motion, 0, location, Tagging::recorded);
    auto wheel = [&](int count, int negativeButton, int positiveButton) {
        const int button = count < 0 ? negativeButton : positiveButton;
        for (int i = 0; i < std::abs(count); ++i) {
            post(PostedInputEvent::Kind::buttonPress, button, location, Tagging::recorded);
            post(PostedInputEvent::Kind::buttonRelease, button, location, Tagging::recorded);
        }
    };
    wheel(steps.vertical, 5, 4);
    wheel(steps.horizontal, 7, 6);
    XSync(connection_->display(), False);
    return steps;
}

}  // namespace zintaro
