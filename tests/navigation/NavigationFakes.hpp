#pragma once
// A poster that records what it would post, holding the permit's lock as a real one does.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "navigation/NavigationController.hpp"

namespace zintaro::testing {

inline constexpr int32_t kPID = 4242;
inline const Rect kWindowFrame{0, 0, 1000, 1000};

inline WindowDescriptor mirroringWindow() {
    return WindowDescriptor{77, kPID, kMirroringBundleIdentifier, "iPhone", true, kWindowFrame};
}

struct PostedEvent {
    enum class Kind { click, topmostClick, scroll, topmostScroll, horizontalScroll };
    Kind kind;
    Point at;
    int32_t delta = 0;
    int64_t userData = 0;
    double time = 0;  // monotonic time of the clock given to the poster, if any
    bool operator==(const PostedEvent&) const = default;
};

class RecordingPoster : public NavigationEventPosting {
public:
    explicit RecordingPoster(std::shared_ptr<Clock> clock = nullptr) : clock_(std::move(clock)) {}

    void raiseWindow(uint32_t windowID, int32_t targetPID, const Rect& expectedFrame, const std::string& title) override {
        {
            std::lock_guard lock(mutex_);
            ++raises;
        }
        if (onRaise) onRaise();
    }
    void postClick(Point at, int32_t pid, int64_t userData, const NavigationPermit& permit) override {
        post(PostedEvent::Kind::click, at, 0, pid, userData, permit);
    }
    void postTopmostClick(Point at, int32_t pid, int64_t userData, const NavigationPermit& permit) override {
        post(PostedEvent::Kind::topmostClick, at, 0, pid, userData, permit);
    }
    void postScroll(int32_t delta, Point at, int32_t pid, int64_t userData, const NavigationPermit& permit) override {
        post(PostedEvent::Kind::scroll, at, delta, pid, userData, permit);
    }
    void postHorizontalScroll(int32_t delta, Point at, int32_t pid, int64_t userData,
                              const NavigationPermit& permit) override {
        post(PostedEvent::Kind::horizontalScroll, at, delta, pid, userData, permit);
    }

    std::vector<PostedEvent> posted() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    int raiseCount() const {
        std::lock_guard lock(mutex_);
        return raises;
    }

    std::function<void()> onRaise;
    // Runs while the permit's lock is held, after the event is recorded.
    std::function<void(const PostedEvent&)> whilePosting;
    // Runs once the lock is released again.
    std::function<void(const PostedEvent&)> afterPosting;

protected:
    void post(PostedEvent::Kind kind, Point at, int32_t delta, int32_t pid, int64_t userData,
              const NavigationPermit& permit) {
        PostedEvent event{kind, at, delta, userData, clock_ ? clock_->monotonicNow() : 0};
        {
            NavigationAuthorization::PostingLock hold(permit, pid);
            {
                std::lock_guard lock(mutex_);
                events_.push_back(event);
            }
            if (whilePosting) whilePosting(event);
        }
        if (afterPosting) afterPosting(event);
    }

    std::shared_ptr<Clock> clock_;
    mutable std::mutex mutex_;
    std::vector<PostedEvent> events_;
    int raises = 0;
};

class RecordingTopmostPoster final : public RecordingPoster, public TopmostScrollPosting {
public:
    using RecordingPoster::RecordingPoster;
    void postTopmostScroll(int32_t delta, Point at, int32_t pid, int64_t userData,
                           const NavigationPermit& permit) override {
        post(PostedEvent::Kind::topmostScroll, at, delta, pid, userData, permit);
    }
};

// Runs `body` and answers the error case it threw, or nothing.
template <class F>
std::optional<NavigationControllerError::Case> errorOf(F&& body) {
    try {
        body();
    } catch (const NavigationControllerError& e) {
        return e.errorCase();
    }
    return std::nullopt;
}

}  // namespace zintaro::testing
