#pragma once
// What the tests of the per-frame step share: a screen offered to the engine, counted log
// texts, and a category's end reached.

#include <algorithm>
#include <string>
#include <vector>

#include "PipelineFakes.hpp"

namespace zintaro::testing {

inline void offer(CollectionPipeline& engine, Rig& rig, RecognizedScreen screen, double scale = 1.0) {
    {
        std::lock_guard lock(rig.recognizer->mutex);
        rig.recognizer->next = std::move(screen);
    }
    engine.processOneStableFrame(frameAt(rig.clock->now(), 0x0F0F0F0F0F0F0F0Full, scale));
}

inline int count(const std::vector<std::string>& texts, const std::string& prefix) {
    return static_cast<int>(std::count_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.rfind(prefix, 0) == 0; }));
}

// Two screens without new products, the end marker visible: the category is done.
inline void reachCategoryEnd(CollectionPipeline& engine, Rig& rig, uint64_t firstHash = 0x1111) {
    offer(engine, rig, listScreen({}, firstHash, std::nullopt, true));
    offer(engine, rig, listScreen({}, ~firstHash, std::nullopt, true));
}

}  // namespace zintaro::testing
