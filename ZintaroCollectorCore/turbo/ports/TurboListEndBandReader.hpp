#pragma once
// The list-end check's reading of a band of a frame: whether the band under its last card
// shows the marker the list shows there, or what section heading the gap between two cards
// shows. A band holds a line or two, read in a fraction of the time of the whole screen.

#include <memory>
#include <optional>
#include <string>

#include "platform/CapturedFrame.hpp"
#include "platform/NormalizedRect.hpp"
#include "recognition/OCRService.hpp"
#include "turbo/ports/TurboPortTimeSplit.hpp"

namespace zintaro {

class TurboListEndBandReading {
public:
    virtual ~TurboListEndBandReading() = default;
    // band: a unit rectangle of the frame's image.
    virtual bool showsListEnd(const CapturedFrame& frame, const NormalizedRect& band) = 0;
    // The band's one line when it reads as a section heading; nothing otherwise (no line,
    // several, or text no heading shows), and then the whole screen is read instead.
    virtual std::optional<std::string> sectionHeading(const CapturedFrame& frame, const NormalizedRect& band) {
        (void)frame, (void)band;
        return std::nullopt;
    }
};

class TurboListEndBandReader final : public TurboListEndBandReading {
public:
    // Reads at the level the whole-screen reading reads the list at; each reading is added to
    // the split when one is given.
    explicit TurboListEndBandReader(OCRService ocr, std::shared_ptr<TurboPortTimeSplit> split = nullptr);
    bool showsListEnd(const CapturedFrame& frame, const NormalizedRect& band) override;
    std::optional<std::string> sectionHeading(const CapturedFrame& frame, const NormalizedRect& band) override;

private:
    const OCRService ocr_;
    const std::shared_ptr<TurboPortTimeSplit> split_;
};

}  // namespace zintaro
