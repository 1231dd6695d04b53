#pragma once
// The list-end check's reading of the band under a frame's last card: whether the marker the
// list shows under its last card is there. A band holds a line or two, read in a fraction of
// the time of the whole screen.

#include <memory>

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
};

class TurboListEndBandReader final : public TurboListEndBandReading {
public:
    // Reads at the level the whole-screen reading reads the list at; each reading is added to
    // the split when one is given.
    explicit TurboListEndBandReader(OCRService ocr, std::shared_ptr<TurboPortTimeSplit> split = nullptr);
    bool showsListEnd(const CapturedFrame& frame, const NormalizedRect& band) override;

private:
    const OCRService ocr_;
    const std::shared_ptr<TurboPortTimeSplit> split_;
};

}  // namespace zintaro
