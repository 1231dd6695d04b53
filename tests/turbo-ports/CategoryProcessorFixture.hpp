#pragma once

// The category processor over fake ports, shared by its tests.

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "PortFakes.hpp"
#include "turbo/ports/TurboListEndBandReader.hpp"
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

// A band reader: whether a band shows the list's end marker, from the frame's scripted
// reading; the headings its bands show, scripted per frame and answered in turn.
class ScriptedBand final : public TurboListEndBandReading {
public:
    explicit ScriptedBand(std::shared_ptr<FakeScreenReader> reader) : reader_(std::move(reader)) {}
    bool showsListEnd(const CapturedFrame& frame, const NormalizedRect& band) override {
        bands.push_back(band);
        if (fails) throw std::runtime_error("band not read");
        return reader_->readings.at(frame.id).bottomMarker;
    }
    std::optional<std::string> sectionHeading(const CapturedFrame& frame, const NormalizedRect& band) override {
        headingBands.push_back(band);
        auto found = headings.find(frame.id);
        if (found == headings.end() || found->second.empty()) return std::nullopt;
        const auto heading = found->second.front();
        found->second.pop_front();
        return heading;
    }
    std::vector<NormalizedRect> bands;
    std::vector<NormalizedRect> headingBands;
    std::map<Uuid, std::deque<std::optional<std::string>>> headings;  // answers per frame, in turn
    bool fails = false;

private:
    std::shared_ptr<FakeScreenReader> reader_;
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
