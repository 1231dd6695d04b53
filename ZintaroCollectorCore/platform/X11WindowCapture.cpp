#include "platform/X11WindowCapture.hpp"

#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstring>
#include <vector>

namespace zintaro {

namespace {

// Copies rows into a compact BGRA buffer. Depth-24 pixels have no alpha: it is set opaque.
BgraImage copyPixels(const XImage* image, int width, int height, int depth, PixelBufferPool& buffers) {
    const size_t rowBytes = static_cast<size_t>(width) * 4;
    auto pixels = buffers.acquire(rowBytes * height);
    for (int y = 0; y < height; ++y) {
        const auto* source = reinterpret_cast<const uint8_t*>(image->data) + static_cast<size_t>(y) * image->bytes_per_line;
        uint8_t* target = pixels->data() + y * rowBytes;
        if (depth == 32) {
            std::memcpy(target, source, rowBytes);
        } else {
            const auto* in = reinterpret_cast<const uint32_t*>(source);
            auto* out = reinterpret_cast<uint32_t*>(target);
            for (int x = 0; x < width; ++x) out[x] = in[x] | 0xFF000000u;
        }
    }
    return BgraImage(width, height, rowBytes, std::move(pixels));
}

}  // namespace

X11WindowCapturer::X11WindowCapturer(uint32_t windowID) : window_(windowID) {
    Display* display = connection_.display();
    shmAvailable_ = XShmQueryExtension(display);
    int eventBase = 0, errorBase = 0, major = 0, minor = 2;
    compositeAvailable_ = XCompositeQueryExtension(display, &eventBase, &errorBase) &&
                          XCompositeQueryVersion(display, &major, &minor) && (major > 0 || minor >= 2);
    if (compositeAvailable_) {
        // Automatic redirection keeps the window drawn on screen as before and gives it a
        // pixmap of its own that stays current while the window is covered.
        X11ErrorTrap trap(display);
        XCompositeRedirectWindow(display, window_, CompositeRedirectAutomatic);
        redirected_ = trap.sync() == 0;
    }
}

X11WindowCapturer::~X11WindowCapturer() {
    Display* display = connection_.display();
    X11ErrorTrap trap(display);
    releasePixmap();
    releaseSharedImage();
    if (redirected_) XCompositeUnredirectWindow(display, window_, CompositeRedirectAutomatic);
    trap.sync();
}

void X11WindowCapturer::releasePixmap() {
    if (pixmap_) XFreePixmap(connection_.display(), pixmap_);
    pixmap_ = 0;
    pixmapWidth_ = pixmapHeight_ = 0;
}

void X11WindowCapturer::releaseSharedImage() {
    if (!shmImage_) return;
    XShmDetach(connection_.display(), &shmInfo_);
    XSync(connection_.display(), False);
    shmImage_->data = nullptr;
    XDestroyImage(shmImage_);
    shmdt(shmInfo_.shmaddr);
    shmImage_ = nullptr;
    shmInfo_ = {};
}

bool X11WindowCapturer::ensureSharedImage(Visual* visual, int depth, int width, int height) {
    if (shmImage_ && shmImage_->width == width && shmImage_->height == height && shmDepth_ == depth) return true;
    releaseSharedImage();
    Display* display = connection_.display();
    XImage* image = XShmCreateImage(display, visual, depth, ZPixmap, nullptr, &shmInfo_, width, height);
    if (!image) return false;
    const int id = shmget(IPC_PRIVATE, static_cast<size_t>(image->bytes_per_line) * height, IPC_CREAT | 0600);
    if (id < 0) {
        XDestroyImage(image);
        return false;
    }
    shmInfo_.shmid = id;
    shmInfo_.shmaddr = image->data = static_cast<char*>(shmat(id, nullptr, 0));
    shmInfo_.readOnly = False;
    X11ErrorTrap trap(display);
    const bool attached = XShmAttach(display, &shmInfo_) && trap.sync() == 0;
    shmctl(id, IPC_RMID, nullptr);  // freed once both sides detach
    if (!attached) {
        shmdt(shmInfo_.shmaddr);
        image->data = nullptr;
        XDestroyImage(image);
        shmInfo_ = {};
        shmAvailable_ = false;  // e.g. a remote server: fall back to plain reads for good
        return false;
    }
    shmImage_ = image;
    shmDepth_ = depth;
    return true;
}

bool X11WindowCapturer::readInto(Drawable drawable, Visual* visual, int depth, int width, int height, BgraImage& out) {
    Display* display = connection_.display();
    X11ErrorTrap trap(display);
    if (shmAvailable_ && ensureSharedImage(visual, depth, width, height)) {
        if (XShmGetImage(display, drawable, shmImage_, 0, 0, AllPlanes) && trap.sync() == 0 &&
            shmImage_->bits_per_pixel == 32) {
            out = copyPixels(shmImage_, width, height, depth, *buffers_);
            return true;
        }
        return false;
    }
    XImage* image = XGetImage(display, drawable, 0, 0, width, height, AllPlanes, ZPixmap);
    const bool ok = image && trap.sync() == 0 && image->bits_per_pixel == 32;
    if (ok) out = copyPixels(image, width, height, depth, *buffers_);
    if (image) XDestroyImage(image);
    return ok;
}

X11WindowCapturer::Result X11WindowCapturer::capture() {
    Display* display = connection_.display();
    Result result;
    XWindowAttributes attributes{};
    {
        X11ErrorTrap trap(display);
        int x = 0, y = 0;
        Window child = 0;
        if (!XGetWindowAttributes(display, window_, &attributes) ||
            !XTranslateCoordinates(display, window_, attributes.root, 0, 0, &x, &y, &child) || trap.sync() != 0) {
            result.status = Outcome::windowGone;
            return result;
        }
        result.frame = Rect{double(x), double(y), double(attributes.width), double(attributes.height)};
    }
    if (attributes.map_state != IsViewable) {
        releasePixmap();  // a remapped window gets a new pixmap
        result.status = Outcome::notViewable;
        return result;
    }
    const int width = attributes.width, height = attributes.height;
    if (redirected_ && (pixmap_ == 0 || pixmapWidth_ != width || pixmapHeight_ != height)) {
        releasePixmap();
        X11ErrorTrap trap(display);
        Pixmap named = XCompositeNameWindowPixmap(display, window_);
        if (trap.sync() == 0) {
            pixmap_ = named;
            pixmapWidth_ = width;
            pixmapHeight_ = height;
        }
    }
    if (pixmap_ && readInto(pixmap_, attributes.visual, attributes.depth, width, height, result.image)) {
        result.status = Outcome::captured;
        return result;
    }
    releasePixmap();
    if (readInto(window_, attributes.visual, attributes.depth, width, height, result.image)) {
        result.status = Outcome::captured;
        return result;
    }
    // The window may have vanished between the two requests.
    X11ErrorTrap trap(display);
    result.status = XGetWindowAttributes(display, window_, &attributes) && trap.sync() == 0 ? Outcome::failed
                                                                                              : Outcome::windowGone;
    return result;
}

}  // namespace zintaro
