#pragma once
// Finds the text runs of an image with the text detection network: the network's text
// probability map is thresholded, each kernel scored and grown back to its run's box, and the
// boxes are put in reading order.

#include <opencv2/dnn.hpp>

#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zintaro {

struct TextDetectionSettings {
    double scale;    // small screen text is found more reliably when enlarged
    int maxSide;     // of the network's input
    int borderPixels;  // margin around the image so text at its edges is found
};

class DnnTextDetector {
public:
    // Idle network instances are kept while their inputs cover at most idlePixels in all, each
    // input at most largestIdleInput pixels.
    DnnTextDetector(std::string modelPath, std::size_t idlePixels, std::size_t largestIdleInput);

    // Text run boxes in pixels of the image, rows top to bottom, each row left to right.
    std::vector<cv::Rect2d> detect(const cv::Mat& bgr, const TextDetectionSettings& settings);
    // Reads the model once, so a damaged file fails early.
    void check() const;
    // Input pixels of the idle instances kept.
    std::size_t idlePixels() const;

private:
    cv::dnn::Net acquire(cv::Size input);
    void release(cv::Size input, cv::dnn::Net net);

    std::string modelPath_;
    std::size_t idlePixels_;
    std::size_t largestIdleInput_;
    mutable std::mutex mutex_;
    // OpenCV 4.6 computes some layer parameters of this network for the first input size it
    // sees and gets later sizes slightly wrong, so an instance serves one input size; screen
    // regions come in few sizes. Most recently used first.
    std::list<std::pair<cv::Size, cv::dnn::Net>> idle_;
};

}  // namespace zintaro
