#pragma once
// Everything run preparation reads off the screen, as one port, so that preparation can be
// driven by a scripted screen in tests; the production form forwards to the recogniser.

#include <memory>

#include "recognition/CategoryFrameAnalysis.hpp"
#include "recognition/LocalScreenRecognizer.hpp"
#include "recognition/ScreenRecognizing.hpp"
#include "recognition/StoreIdentityRecognizing.hpp"

namespace zintaro {

class PreparationScreenReading : public ScreenRecognizing,
                                 public CategoryFrameAnalyzing,
                                 public SecondaryCategoryFrameAnalyzing,
                                 public StoreIdentityRecognizing {
public:
    // The primary rail of a store frame: content regions, then one accurate text pass over the
    // category region.
    virtual CategoryFrameAnalysis analyzeStorePrimaryRail(const CapturedFrame& frame) = 0;
};

class LocalPreparationScreenReader final : public PreparationScreenReading {
public:
    explicit LocalPreparationScreenReader(std::shared_ptr<LocalScreenRecognizer> recognizer)
        : recognizer_(std::move(recognizer)) {}

    const std::shared_ptr<LocalScreenRecognizer>& recognizer() const { return recognizer_; }

    RecognizedScreen recognize(const CapturedFrame& frame, const std::string& category) override {
        return recognizer_->recognize(frame, category);
    }
    CategoryFrameAnalysis analyzeCategories(const CapturedFrame& frame) override {
        return recognizer_->analyzeCategories(frame);
    }
    CategoryFrameAnalysis analyzeSecondaryCategories(const CapturedFrame& frame) override {
        return recognizer_->analyzeSecondaryCategories(frame);
    }
    std::optional<std::string> recognizeStoreName(const CapturedFrame& frame) override {
        return recognizer_->recognizeStoreName(frame);
    }
    bool hasMirrorInterruption(const CapturedFrame& frame) override { return recognizer_->hasMirrorInterruption(frame); }
    bool hasReviewOverlay(const CapturedFrame& frame) override { return recognizer_->hasReviewOverlay(frame); }
    std::optional<AllProductsTabRecognition> locateAllProductsTab(const CapturedFrame& frame) override {
        return recognizer_->locateAllProductsTab(frame);
    }
    std::optional<StoreTitleRecognition> locateStoreTitle(const CapturedFrame& frame) override {
        return recognizer_->locateStoreTitle(frame);
    }
    std::optional<MerchantInfoRecognition> recognizeMerchantInfo(const CapturedFrame& frame) override {
        return recognizer_->recognizeMerchantInfo(frame);
    }
    CategoryFrameAnalysis analyzeStorePrimaryRail(const CapturedFrame& frame) override {
        const AdaptiveContentRegions regions = recognizer_->contentRegions(frame);
        const std::vector<RecognizedLine> lines = recognizer_->ocr.recognizeAccurately(
            frame, {OCRSemanticRegion{RecognizedLineRole::other, regions.categoryRegion}});
        return recognizer_->analyzeCategoryLines(lines, frame, regions);
    }

private:
    std::shared_ptr<LocalScreenRecognizer> recognizer_;
};

}  // namespace zintaro
