#pragma once
// Reads single text lines with the recognition networks (one file per static input width,
// rec_<width>.onnx) and decodes their output by greedy CTC over the character list. Network
// instances are shared by all callers: an instance serves one call at a time, and a width
// gets at most a fixed number of instances, which bounds the memory whatever the workers.

#include <opencv2/dnn.hpp>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace zintaro {

struct LineReading {
    std::string text;
    double confidence = 0;
};

class CtcLineReader {
public:
    // Reads the character list and finds the widths; throws DnnTextRecognizerError.
    CtcLineReader(std::string modelDirectory, int instancesPerWidth);

    // The narrowest network width that holds the line at the network's height (the widest
    // when none does).
    int widthFor(const cv::Mat& bgrLine) const;
    // Every line must have widthFor() == width; they are read in turn on one instance.
    std::vector<LineReading> read(int width, const std::vector<cv::Mat>& bgrLines);
    // Makes every instance a width may have.
    void loadAll();
    int instancesPerWidth() const { return instancesPerWidth_; }
    // Instances made and not given up, of all widths.
    int instanceCount() const;

private:
    struct Decoded {
        int cls = 0;
        double probability = 0;          // of its width group, at the run's surest step
        double oneProbability = 0;       // of "一" at that step
        double digitOneProbability = 0;  // of "1" (either width) at that step
    };
    struct Instances {
        std::vector<cv::dnn::Net> idle;
        int made = 0;
    };

    void groupWidthVariants();
    LineReading decode(const float* steps, int stepCount, int classes) const;
    std::u32string inContext(std::vector<Decoded>& decoded) const;
    cv::dnn::Net acquire(int width);
    void release(int width, cv::dnn::Net net);

    std::string directory_;
    int instancesPerWidth_;
    std::vector<int> widths_;                // ascending
    std::vector<std::u32string> characters_;  // index 0 is the CTC blank
    // Classes that differ only in width (¥/￥, (/（ …): the network splits its belief between
    // them, so a character's probability is that of its whole group.
    std::vector<std::vector<int>> sameCharacter_;  // by class: the other classes of its group
    std::vector<int> fullWidthOf_;                 // by class: the full-width class, or -1
    std::vector<int> halfWidthOf_;                 // by class: the half-width class, or -1
    int oneClass_ = -1;                            // "一"
    int digitOneClass_ = -1;                       // "1"

    mutable std::mutex mutex_;
    std::condition_variable released_;
    std::map<int, Instances> instances_;
};

}  // namespace zintaro
