#include "pipeline/CollectionState.hpp"

namespace zintaro {

const char* caseName(CollectionState::Kind kind) {
    using K = CollectionState::Kind;
    switch (kind) {
        case K::idle: return "idle";
        case K::preparing: return "preparing";
        case K::calibrating: return "calibrating";
        case K::running: return "running";
        case K::paused: return "paused";
        case K::waitingForMirror: return "waitingForMirror";
        case K::waitingForUser: return "waitingForUser";
        case K::completed: return "completed";
        case K::failed: return "failed";
    }
    return "idle";
}

}  // namespace zintaro
