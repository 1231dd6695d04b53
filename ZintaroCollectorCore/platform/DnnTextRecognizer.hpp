#pragma once
// The on-device text recogniser: a text detection network finds the separate text runs of
// an image, a recognition network reads each run, and CTC decoding over the character list
// turns the network output into text with a confidence from the character probabilities.
// Both networks run in OpenCV DNN on a pool of worker threads (DnnWorkerPool) that share the
// network instances, each serving one call at a time: the detector (DnnTextDetector), the
// line reader (CtcLineReader, lines of one width in batches) and the crop clean-up
// (TextCropCleanup). It returns lines only; what a line may mean is the caller's business.

#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "platform/OCRRequestPerforming.hpp"
#include "support/BgraImage.hpp"

namespace zintaro {

class DnnTextRecognizerError : public std::exception {
public:
    enum class Case { modelMissing, modelCorrupt, invalidImage, inferenceFailed };
    DnnTextRecognizerError(Case c, std::string detail);
    Case errorCase() const { return case_; }
    const char* caseName() const;
    const std::string& detail() const { return detail_; }
    // Chinese description followed by the detail.
    const char* what() const noexcept override { return description_.c_str(); }

private:
    Case case_;
    std::string detail_;
    std::string description_;
};

struct DnnTextRecognizerOptions {
    std::string modelDirectory;  // det.onnx, rec_<width>.onnx, keys.txt
    int workerCount = 0;         // 0, or more than the processors it may run on: one per such processor
    // Threads OpenCV may use inside one network call (a process-wide OpenCV setting, applied
    // when the engine is made; 0 leaves it alone). The workers already run networks side by
    // side, so more than 2 inner threads mostly burns CPU.
    int innerThreads = 0;
};

class DnnTextRecognizer : public OCRRequestPerforming {
public:
    explicit DnnTextRecognizer(DnnTextRecognizerOptions options);
    ~DnnTextRecognizer() override;
    DnnTextRecognizer(const DnnTextRecognizer&) = delete;
    DnnTextRecognizer& operator=(const DnnTextRecognizer&) = delete;

    // Where the set-up step installs the models: $ZINTARO_OCR_MODEL_DIR, else the first of
    // $XDG_DATA_HOME/zintaro/ocr-models (default ~/.local/share/…) and
    // /usr/local/share/zintaro/ocr-models that holds a model.
    static std::string defaultModelDirectory();

    // Throws DnnTextRecognizerError; CancellationError when the calling task is cancelled.
    std::vector<OCRTextObservation> perform(const BgraImage& image, const OCRRequestParameters& parameters) const override;

    // Loads the detection network and one instance of every recognition width, so the first
    // request pays little extra.
    void warmUp() const;
    // Warms up on the first call only.
    void prepare() const override;
    int workerCount() const;
    // What the engine holds: recognition network instances, and the input pixels of the idle
    // detection instances (never more than idleDetectionPixelBound(), none of them larger
    // than largestIdleDetectionInput()). The detection instances in memory, idle and in use,
    // never cover more than detectionPixelBound() at once, unless one input alone is larger.
    int recognitionNetworkCount() const;
    std::size_t idleDetectionPixels() const;
    std::size_t peakDetectionPixels() const;
    static std::size_t idleDetectionPixelBound();
    static std::size_t detectionPixelBound();
    static std::size_t largestIdleDetectionInput();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zintaro
