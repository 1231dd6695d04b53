#pragma once
// Where a collection run stands, as the engines report it and the operator sees it.

#include <string>

namespace zintaro {

// Where a collection run stands, as shown to the operator.
struct CollectionState {
    enum class Kind { idle, preparing, calibrating, running, paused, waitingForMirror, waitingForUser, completed, failed };
    Kind kind = Kind::idle;
    std::string message;  // only for failed

    static CollectionState idle() { return {Kind::idle, {}}; }
    static CollectionState preparing() { return {Kind::preparing, {}}; }
    static CollectionState calibrating() { return {Kind::calibrating, {}}; }
    static CollectionState running() { return {Kind::running, {}}; }
    static CollectionState paused() { return {Kind::paused, {}}; }
    static CollectionState waitingForMirror() { return {Kind::waitingForMirror, {}}; }
    static CollectionState waitingForUser() { return {Kind::waitingForUser, {}}; }
    static CollectionState completed() { return {Kind::completed, {}}; }
    static CollectionState failed(std::string message) { return {Kind::failed, std::move(message)}; }

    bool is(Kind k) const { return kind == k; }
    bool operator==(const CollectionState& other) const {
        return kind == other.kind && (kind != Kind::failed || message == other.message);
    }
};
const char* caseName(CollectionState::Kind kind);

}  // namespace zintaro
