#include "platform/CapturedFrame.hpp"

#include <cmath>

namespace zintaro {

CapturedFrame::CapturedFrame(Uuid id_, BgraImage image_, double capturedAt_, Rect windowFrame_,
                             std::optional<Rect> contentRect_, double scaleFactor_, std::optional<Rect> screenRect_,
                             double capturedAtMonotonic_)
    : id(id_), image(std::move(image_)), capturedAt(capturedAt_), windowFrame(windowFrame_),
      capturedAtMonotonic(capturedAtMonotonic_) {
    scaleFactor = std::isfinite(scaleFactor_) && scaleFactor_ > 0 ? scaleFactor_ : 1.0;
    Rect bounds{0, 0, image.width() / scaleFactor, image.height() / scaleFactor};
    contentRect = bounds;
    if (contentRect_) {
        Rect clipped = contentRect_->intersection(bounds);
        if (clipped.width > 0 && clipped.height > 0) contentRect = clipped;
    }
    if (screenRect_ && screenRect_->width > 0 && screenRect_->height > 0) screenRect = screenRect_;
}

Point CapturedFrame::screenPoint(Point p, const Rect& t) const {
    const double x = p.x * image.width() / scaleFactor;
    const double y = p.y * image.height() / scaleFactor;
    const double u = (x - contentRect.minX()) / contentRect.absWidth();
    const double v = (y - contentRect.minY()) / contentRect.absHeight();
    return {t.minX() + u * t.absWidth(), t.minY() + v * t.absHeight()};
}

}  // namespace zintaro
