#pragma once
// Finds the text runs of an image with the text detection network: the network's text
// probability map is thresholded, each kernel scored and grown back to its run's box, and the
// boxes are put in reading order.

#include <opencv2/dnn.hpp>

#include <condition_variable>
#include <cstddef>
#include <functional>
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
    // The instances in memory, idle or in use, cover at most pixelBound input pixels in all (an
    // input larger than that alone runs alone); the idle ones at most idlePixels, each for an
    // input of at most largestIdleInput pixels.
    DnnTextDetector(std::string modelPath, std::size_t pixelBound, std::size_t idlePixels, std::size_t largestIdleInput);

    // Text run boxes in pixels of the image, rows top to bottom, each row left to right.
    std::vector<cv::Rect2d> detect(const cv::Mat& bgr, const TextDetectionSettings& settings);
    // Reads the model once, so a damaged file fails early.
    void check() const;
    // Input pixels of the idle instances kept.
    std::size_t idlePixels() const;
    // The most input pixels that instances, idle and in use, covered at once.
    std::size_t peakPixels() const;
    // Called in detect() once the network's output is taken and its instance is back in the
    // pool, before the output is read: tests run another request on that instance there. Set
    // it before any request.
    void setOutputTakenHook(std::function<void()> hook) { outputTaken_ = std::move(hook); }

private:
    cv::dnn::Net acquire(cv::Size input);
    void release(cv::Size input, cv::dnn::Net net);
    std::size_t idlePixelsLocked() const;
    // Least recently used idle instances, until the idle ones are within their bound and all
    // instances in memory leave room for `needed`.
    std::vector<cv::dnn::Net> evictFor(std::size_t needed);

    std::string modelPath_;
    std::size_t pixelBound_;
    std::size_t idleBound_;
    std::size_t largestIdleInput_;
    mutable std::mutex mutex_;
    std::condition_variable released_;
    std::size_t busyPixels_ = 0;
    std::size_t peakPixels_ = 0;
    // OpenCV 4.6 computes some layer parameters of this network for the first input size it
    // sees and gets later sizes slightly wrong, so an instance serves one input size; screen
    // regions come in few sizes. Most recently used first.
    std::list<std::pair<cv::Size, cv::dnn::Net>> idle_;
    std::function<void()> outputTaken_;
};

}  // namespace zintaro
