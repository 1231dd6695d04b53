#pragma once

// The category processor over fake ports, shared by its tests.

#include <memory>
#include <tuple>
#include <vector>

#include "PortFakes.hpp"
#include "turbo/ports/TurboProductionCategoryProcessor.hpp"

namespace zintaro::categorytest {

using namespace porttest;

using Reading = porttest::FakeScreenReader::Reading;

struct CategoryFixture {
    std::shared_ptr<FakePersistence> persistence = std::make_shared<FakePersistence>();
    std::shared_ptr<FakeFrameLoading> frames = std::make_shared<FakeFrameLoading>();
    std::shared_ptr<FakeScreenReader> reader = std::make_shared<FakeScreenReader>();
    TurboProductionCategoryProcessor processor{persistence, frames, reader, reader, reader, {0, 0.1, 0.25, 0.5}};
    CategoryFixture() { frames->distinctPixels = true; }

    // A stored frame and how it reads.
    TurboFrameRecord frame(int n, double time, uint64_t hash, Reading reading, bool loading = false) {
        auto record = frameRecord(n, at(time), hash);
        record.isLoadingCandidate = loading;
        reader->readings[record.id] = std::move(reading);
        return record;
    }
};

// Cards at the given tops and heights, whole or cut, from the list's top.
inline std::vector<TurboCardObservation> cardsAt(const std::vector<std::tuple<double, double, bool>>& cards) {
    std::vector<TurboCardObservation> out;
    for (const auto& [y, height, complete] : cards) {
        TurboCardObservation o;
        o.logicalRect = {0, y, 40, height};
        o.isComplete = complete;
        out.push_back(o);
    }
    return out;
}

}  // namespace zintaro::categorytest
