#pragma once
// The ledger of input the collector posted. X events carry no field for a sender's tag, so
// every event the collector posts is written down before it is sent; the input listener
// treats an observed press that matches an entry as the collector's own and every other as
// the operator's.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "support/Geometry.hpp"

namespace zintaro {

// The own-event tag handed to the input monitor; the listener reports a press that matches
// the ledger with this value in its user-data field.
inline constexpr int64_t kOwnEventTag = 0x5A494E54;

struct PostedInputEvent {
    enum class Kind { motion, buttonPress, buttonRelease };
    Kind kind = Kind::motion;
    int button = 0;  // 0 for motion
    Point location;  // root coordinates
    double postedAtMonotonic = 0;
    bool operator==(const PostedInputEvent&) const = default;
};

class OwnEventLedger {
public:
    // How long an entry can match, and how far (in pixels, each axis) the observed pointer
    // may lie from the posted position.
    static constexpr double kMatchWindowSeconds = 1.5;
    static constexpr double kPositionTolerance = 3.0;

    void record(const PostedInputEvent& event);

    // Each listener judges every posted press once, independently of other listeners.
    int addConsumer();
    // Whether a press of `button` observed at `location` (monotonic time `now`) is one the
    // collector posted. A press matches when a recent press of that button, not yet used
    // by this consumer, was posted near `location`; the oldest such unused press is then
    // used up, since presses arrive in the order they were posted (the pointer may already
    // have moved on to the next posted position when the listener reads it).
    bool consumePress(int consumer, int button, Point location, double now);

    std::vector<PostedInputEvent> entries() const;
    void clear();

    // The operator's hand on the pointer, as the collector's posting finds it: a pointer that
    // stands elsewhere than where the collector last put it was moved by someone else. Noted
    // when the pointer is found on a new pixel; the collector's next motion forgets the pixel.
    static constexpr double kTrackedPostSeconds = 10;
    void notePointer(Point location, double now);
    // When the operator was last found to have moved the pointer (monotonic seconds).
    std::optional<double> lastOperatorPointerMotion() const;

private:
    bool isCollectorsPointerLocked(Point location, double now) const;

    struct Entry {
        PostedInputEvent event;
        uint64_t usedBy = 0;  // one bit per consumer
    };
    mutable std::mutex mutex_;
    std::deque<Entry> entries_;
    int nextConsumer_ = 0;
    std::optional<Point> operatorPointer_;
    std::optional<double> operatorPointerMovedAt_;
};

double monotonicSeconds();

}  // namespace zintaro
