#include "turbo/ports/TurboListEndBandReader.hpp"

#include "recognition/LocalScreenRecognizer.hpp"
#include "recognition/ScreenReadingText.hpp"
#include "support/Text.hpp"

namespace zintaro {

TurboListEndBandReader::TurboListEndBandReader(OCRService ocr, std::shared_ptr<TurboPortTimeSplit> split)
    : ocr_(std::move(ocr)), split_(std::move(split)) {}

bool TurboListEndBandReader::showsListEnd(const CapturedFrame& frame, const NormalizedRect& band) {
    const auto timed = measure(split_.get(), TurboPortTimeSplit::Work::listEndBand);
    std::string text;
    for (const auto& line : ocr_.recognize(frame, {{RecognizedLineRole::other, band}})) text += line.text + "\n";
    return screentext::showsListEnd(text);
}

std::optional<std::string> TurboListEndBandReader::sectionHeading(const CapturedFrame& frame, const NormalizedRect& band) {
    const auto timed = measure(split_.get(), TurboPortTimeSplit::Work::listEndBand);
    std::vector<std::string> read;
    for (const auto& line : ocr_.recognize(frame, {{RecognizedLineRole::other, band}}))
        if (const std::string t = text::trimmed(line.text); !t.empty()) read.push_back(t);
    if (read.size() != 1 || !LocalScreenRecognizer::isSectionHeadingText(read.front())) return std::nullopt;
    return read.front();
}

}  // namespace zintaro
