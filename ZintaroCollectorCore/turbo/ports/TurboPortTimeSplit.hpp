#pragma once
// Where a turbo run's time goes, as busy seconds and calls per kind of work done through the
// production ports. Workers run side by side, so the busy seconds of all kinds together may
// exceed the run's wall time. Thread-safe; a diagnostic only, never an input of a decision.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace zintaro {

class TurboPortTimeSplit {
public:
    enum class Work {
        screenReading,    // whole-screen readings of stored frames (list end, section bounds)
        railReading,      // category rail readings of stationary proofs
        scanStatus,       // the list-end check of one frame, its reading included
        listEndBand,      // band readings: under a frame's last card for the list's end, a heading for a section's
        frameAnalysis,    // registration and card geometry of one frame
        stationaryProof,  // entry, end and rescan proofs, their rail readings included
        rescan,           // rescan planning, anchoring and validation
        navigation,       // scroll requests and category advances
        frameStorage,     // raw frame files written and removed
        cardRecognition,  // consensus readings of card evidence
        commit,           // products committed to the collection store; stays the last kind
    };
    static constexpr size_t workCount = static_cast<size_t>(Work::commit) + 1;

    class Measurement {
    public:
        Measurement(TurboPortTimeSplit* split, Work work);
        ~Measurement();
        Measurement(const Measurement&) = delete;
        Measurement& operator=(const Measurement&) = delete;

    private:
        TurboPortTimeSplit* split_;
        Work work_;
        std::chrono::steady_clock::time_point started_;
    };

    void add(Work work, double seconds);
    // "<name>_s" (busy seconds, one decimal) and "<name>_n" (calls) for every kind of work.
    std::map<std::string, std::string> details() const;
    static const char* name(Work work);

private:
    mutable std::mutex mutex_;
    std::array<double, workCount> seconds_{};
    std::array<int64_t, workCount> calls_{};
};

// Times one call when a split is given; nothing otherwise.
inline TurboPortTimeSplit::Measurement measure(TurboPortTimeSplit* split, TurboPortTimeSplit::Work work) {
    return TurboPortTimeSplit::Measurement(split, work);
}

}  // namespace zintaro
