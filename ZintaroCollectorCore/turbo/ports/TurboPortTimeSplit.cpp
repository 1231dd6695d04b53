#include "turbo/ports/TurboPortTimeSplit.hpp"

#include <cstdio>

namespace zintaro {

TurboPortTimeSplit::Measurement::Measurement(TurboPortTimeSplit* split, Work work)
    : split_(split), work_(work), started_(std::chrono::steady_clock::now()) {}

TurboPortTimeSplit::Measurement::~Measurement() {
    if (!split_) return;
    split_->add(work_, std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count());
}

void TurboPortTimeSplit::add(Work work, double seconds) {
    const auto index = static_cast<size_t>(work);
    std::lock_guard lock(mutex_);
    seconds_[index] += seconds;
    ++calls_[index];
}

const char* TurboPortTimeSplit::name(Work work) {
    switch (work) {
        case Work::screenReading: return "screen_reading";
        case Work::railReading: return "rail_reading";
        case Work::scanStatus: return "scan_status";
        case Work::listEndBand: return "list_end_band";
        case Work::frameAnalysis: return "frame_analysis";
        case Work::stationaryProof: return "stationary_proof";
        case Work::rescan: return "rescan";
        case Work::navigation: return "navigation";
        case Work::frameStorage: return "frame_storage";
        case Work::cardRecognition: return "card_recognition";
        case Work::commit: return "commit";
    }
    return "other";
}

std::map<std::string, std::string> TurboPortTimeSplit::details() const {
    std::map<std::string, std::string> result;
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < workCount; ++i) {
        const std::string key = name(static_cast<Work>(i));
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f", seconds_[i]);
        result[key + "_s"] = seconds;
        result[key + "_n"] = std::to_string(calls_[i]);
    }
    return result;
}

}  // namespace zintaro
