#pragma once
// Readers that add the time of every reading to the run's time split and otherwise pass
// through: the whole-screen and rail readings of stored frames, and the card recognitions.

#include <memory>
#include <stdexcept>

#include "recognition/CategoryFrameAnalysis.hpp"
#include "recognition/ScreenRecognizing.hpp"
#include "turbo/model/TurboCollectionModels.hpp"
#include "turbo/ports/TurboPortTimeSplit.hpp"

namespace zintaro {

template <class Reader>
class TurboTimedScreenReader final : public ScreenRecognizing,
                                     public CategoryFrameAnalyzing,
                                     public SecondaryCategoryFrameAnalyzing {
public:
    TurboTimedScreenReader(std::shared_ptr<Reader> reader, std::shared_ptr<TurboPortTimeSplit> split)
        : reader_(std::move(reader)), split_(std::move(split)) {
        if (!reader_) throw std::invalid_argument("timed screen reader: no reader");
    }
    RecognizedScreen recognize(const CapturedFrame& frame, const std::string& category) override {
        const auto timed = measure(split_.get(), TurboPortTimeSplit::Work::screenReading);
        return reader_->recognize(frame, category);
    }
    CategoryFrameAnalysis analyzeCategories(const CapturedFrame& frame) override {
        const auto timed = measure(split_.get(), TurboPortTimeSplit::Work::railReading);
        return reader_->analyzeCategories(frame);
    }
    CategoryFrameAnalysis analyzeSecondaryCategories(const CapturedFrame& frame) override {
        const auto timed = measure(split_.get(), TurboPortTimeSplit::Work::railReading);
        return reader_->analyzeSecondaryCategories(frame);
    }
    std::optional<CategoryFrameAnalysis> analyzeSecondaryChipRow(const CapturedFrame& frame) override {
        const auto timed = measure(split_.get(), TurboPortTimeSplit::Work::railReading);
        return reader_->analyzeSecondaryChipRow(frame);
    }

private:
    const std::shared_ptr<Reader> reader_;
    const std::shared_ptr<TurboPortTimeSplit> split_;
};

class TurboTimedConsensusRecognizer final : public TurboConsensusRecognizing {
public:
    TurboTimedConsensusRecognizer(std::shared_ptr<TurboConsensusRecognizing> recognizer,
                                  std::shared_ptr<TurboPortTimeSplit> split)
        : recognizer_(std::move(recognizer)), split_(std::move(split)) {
        if (!recognizer_) throw std::invalid_argument("timed consensus recognizer: no recognizer");
    }
    TurboRecognizedCard recognize(const TurboCardEvidence& evidence,
                                  const std::unordered_map<Uuid, TurboFrameRecord>& frameRecords,
                                  const TurboCategoryProof& categoryProof, TurboFrameLoading& frameLoader) override {
        const auto timed = measure(split_.get(), TurboPortTimeSplit::Work::cardRecognition);
        return recognizer_->recognize(evidence, frameRecords, categoryProof, frameLoader);
    }

private:
    const std::shared_ptr<TurboConsensusRecognizing> recognizer_;
    const std::shared_ptr<TurboPortTimeSplit> split_;
};

}  // namespace zintaro
