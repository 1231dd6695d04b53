#pragma once
// The ledger of input the collector posted. X events carry no field for a sender's tag, so
// every event the collector posts is written down before it is sent; the input listener
// treats an observed press that matches an entry as the collector's own and every other as
// the operator's.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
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

    // The ledger every poster and listener of the process share by default.
    static std::shared_ptr<OwnEventLedger> shared();

    void record(const PostedInputEvent& event);
    // Whether a press of `button` observed at `location` at monotonic time `now` is one the
    // collector posted. Entries are not consumed: every listener of the process must see
    // the same answer.
    bool matchesPress(int button, Point location, double now) const;
    std::vector<PostedInputEvent> entries() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::deque<PostedInputEvent> entries_;
};

double monotonicSeconds();

}  // namespace zintaro
