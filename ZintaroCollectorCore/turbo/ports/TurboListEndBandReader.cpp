#include "turbo/ports/TurboListEndBandReader.hpp"

#include "recognition/ScreenReadingText.hpp"

namespace zintaro {

TurboListEndBandReader::TurboListEndBandReader(OCRService ocr, std::shared_ptr<TurboPortTimeSplit> split)
    : ocr_(std::move(ocr)), split_(std::move(split)) {}

bool TurboListEndBandReader::showsListEnd(const CapturedFrame& frame, const NormalizedRect& band) {
    const auto timed = measure(split_.get(), TurboPortTimeSplit::Work::listEndBand);
    std::string text;
    for (const auto& line : ocr_.recognize(frame, {{RecognizedLineRole::other, band}})) text += line.text + "\n";
    return screentext::showsListEnd(text);
}

}  // namespace zintaro
