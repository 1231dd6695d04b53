#pragma once
// Reads one window's pixels into BGRA images. Uses a shared-memory image when the server
// offers one (one copy per frame), and the window's composite pixmap when the Composite
// extension is there, so a covered or partly off-screen window still reads correctly.

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <cstdint>
#include <memory>

#include "platform/X11Display.hpp"
#include "support/BgraImage.hpp"
#include "support/PixelBufferPool.hpp"

namespace zintaro {

class X11WindowCapturer {
public:
    enum class Outcome { captured, windowGone, notViewable, failed };
    struct Result {
        Outcome status = Outcome::failed;
        BgraImage image;
        Rect frame;  // root coordinates at the time of the capture
    };

    // Opens its own connection; throws X11Error when no display answers.
    explicit X11WindowCapturer(uint32_t windowID);
    ~X11WindowCapturer();
    X11WindowCapturer(const X11WindowCapturer&) = delete;
    X11WindowCapturer& operator=(const X11WindowCapturer&) = delete;

    Result capture();
    bool usesSharedMemory() const { return shmAvailable_; }
    bool usesComposite() const { return compositeAvailable_; }

private:
    bool ensureSharedImage(Visual* visual, int depth, int width, int height);
    void releaseSharedImage();
    void releasePixmap();
    bool readInto(Drawable drawable, Visual* visual, int depth, int width, int height, BgraImage& out);

    X11Connection connection_;
    Window window_;
    bool shmAvailable_ = false;
    bool compositeAvailable_ = false;
    bool redirected_ = false;
    Pixmap pixmap_ = 0;
    int pixmapWidth_ = 0, pixmapHeight_ = 0;
    XImage* shmImage_ = nullptr;
    XShmSegmentInfo shmInfo_{};
    int shmDepth_ = 0;
    // Frames live on in the capture's consumers for a moment; a few buffers cover that.
    std::shared_ptr<PixelBufferPool> buffers_ = PixelBufferPool::make(4);
};

}  // namespace zintaro
