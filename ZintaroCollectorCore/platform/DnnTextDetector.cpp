#include "platform/DnnTextDetector.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "platform/DnnNetworkFile.hpp"
#include "platform/DnnTextRecognizer.hpp"

namespace zintaro {

namespace {

constexpr float kBinaryThreshold = 0.3f;  // probability above which a pixel is text
constexpr double kBoxThreshold = 0.6;     // mean probability a text run needs
constexpr double kUnclipRatio = 1.5;      // grows the shrunk text kernel back to the text box
constexpr int kMaxCandidates = 1000;

int roundUp32(double v) { return std::max(32, static_cast<int>(std::lround(v / 32.0)) * 32); }

struct TextBox {
    cv::Rect2d rect;  // pixels of the image
};

// A thin kernel belongs to the text run it touches on the same row (flat characters such
// as "一" or "—" at the end of a run); alone it is a rule or an underline and is dropped.
void attachSlivers(std::vector<TextBox>& boxes, const std::vector<TextBox>& slivers) {
    for (const auto& sliver : slivers) {
        const double cy = sliver.rect.y + sliver.rect.height / 2;
        TextBox* nearest = nullptr;
        double nearestGap = 0;
        for (auto& box : boxes) {
            if (cy < box.rect.y || cy > box.rect.y + box.rect.height || sliver.rect.height > box.rect.height) continue;
            const double gap = std::max({0.0, sliver.rect.x - (box.rect.x + box.rect.width), box.rect.x - (sliver.rect.x + sliver.rect.width)});
            if (gap <= 0.5 * box.rect.height && (!nearest || gap < nearestGap)) {
                nearest = &box;
                nearestGap = gap;
            }
        }
        if (nearest) {
            // The sliver's own growth is tiny; the run's kernel was shrunk by about a third
            // of the run's height, so the character reaches that far beyond the sliver.
            const double grow = 0.3 * nearest->rect.height;
            cv::Rect2d reach(sliver.rect.x - grow, sliver.rect.y, sliver.rect.width + 2 * grow, sliver.rect.height);
            nearest->rect |= reach;
        }
    }
}

// The detector sometimes splits one run at a wide gap inside it (the space a full-width
// bracket carries, say). Boxes on the same row, of the same height, closer than half that
// height are one run; separate runs (two prices, neighbouring chips) stand further apart.
void joinSplitRuns(std::vector<TextBox>& boxes) {
    bool joined = true;
    while (joined) {
        joined = false;
        for (size_t a = 0; a < boxes.size() && !joined; ++a) {
            for (size_t b = 0; b < boxes.size() && !joined; ++b) {
                if (a == b) continue;
                const cv::Rect2d& l = boxes[a].rect;
                const cv::Rect2d& r = boxes[b].rect;
                if (l.x > r.x) continue;
                const double lower = std::min(l.height, r.height), higher = std::max(l.height, r.height);
                const double overlap = std::min(l.y + l.height, r.y + r.height) - std::max(l.y, r.y);
                const double gap = r.x - (l.x + l.width);
                if (lower < 0.75 * higher || overlap < 0.7 * lower || gap > 0.45 * higher) continue;
                boxes[a].rect |= r;
                boxes.erase(boxes.begin() + static_cast<long>(b));
                joined = true;
            }
        }
    }
}

// Rows from top to bottom (a box joins a row when its centre lies within the row's first
// box), each row from left to right.
std::vector<TextBox> inReadingOrder(std::vector<TextBox> boxes) {
    std::sort(boxes.begin(), boxes.end(), [](const TextBox& a, const TextBox& b) {
        return a.rect.y + a.rect.height / 2 < b.rect.y + b.rect.height / 2;
    });
    std::vector<TextBox> ordered;
    ordered.reserve(boxes.size());
    size_t rowStart = 0;
    while (rowStart < boxes.size()) {
        const cv::Rect2d& first = boxes[rowStart].rect;
        size_t rowEnd = rowStart + 1;
        while (rowEnd < boxes.size() && boxes[rowEnd].rect.y + boxes[rowEnd].rect.height / 2 <= first.y + first.height) ++rowEnd;
        std::sort(boxes.begin() + rowStart, boxes.begin() + rowEnd,
                  [](const TextBox& a, const TextBox& b) { return a.rect.x < b.rect.x; });
        ordered.insert(ordered.end(), boxes.begin() + rowStart, boxes.begin() + rowEnd);
        rowStart = rowEnd;
    }
    return ordered;
}

}  // namespace

DnnTextDetector::DnnTextDetector(std::string modelPath, std::size_t pixelBound, std::size_t idlePixels, std::size_t largestIdleInput)
    : modelPath_(std::move(modelPath)),
      pixelBound_(pixelBound),
      idleBound_(std::min(idlePixels, pixelBound)),
      largestIdleInput_(std::min(largestIdleInput, idleBound_)) {}

void DnnTextDetector::check() const { readDnnNetwork(modelPath_); }

std::size_t DnnTextDetector::idlePixelsLocked() const {
    std::size_t pixels = 0;
    for (const auto& [size, net] : idle_) pixels += static_cast<std::size_t>(size.area());
    return pixels;
}

std::vector<cv::dnn::Net> DnnTextDetector::evictFor(std::size_t needed) {
    std::vector<cv::dnn::Net> evicted;
    std::size_t idle = idlePixelsLocked();
    while (!idle_.empty() && (idle > idleBound_ || idle + busyPixels_ + needed > pixelBound_)) {
        idle -= static_cast<std::size_t>(idle_.back().first.area());
        evicted.push_back(std::move(idle_.back().second));
        idle_.pop_back();
    }
    return evicted;
}

// An instance's working memory grows with its input (about 240 bytes a pixel), and a whole
// screen read accurately needs nearly as much as all the kept instances together: a new
// instance first makes room by dropping the least recently used idle ones, and waits for busy
// ones when even that is not enough.
cv::dnn::Net DnnTextDetector::acquire(cv::Size input) {
    const auto area = static_cast<std::size_t>(input.area());
    std::vector<cv::dnn::Net> evicted;
    {
        std::unique_lock lock(mutex_);
        while (true) {
            for (auto it = idle_.begin(); it != idle_.end(); ++it) {
                if (it->first == input) {
                    cv::dnn::Net net = std::move(it->second);
                    idle_.erase(it);
                    busyPixels_ += area;
                    return net;
                }
            }
            if (busyPixels_ == 0 || busyPixels_ + area <= pixelBound_) break;
            released_.wait(lock);
        }
        evicted = evictFor(area);
        busyPixels_ += area;
        peakPixels_ = std::max(peakPixels_, busyPixels_ + idlePixelsLocked());
    }
    evicted.clear();  // outside the lock: freeing an instance's memory takes a while
    try {
        return readDnnNetwork(modelPath_);
    } catch (...) {
        {
            std::lock_guard lock(mutex_);
            busyPixels_ -= area;
        }
        released_.notify_all();
        throw;
    }
}

void DnnTextDetector::release(cv::Size input, cv::dnn::Net net) {
    const auto area = static_cast<std::size_t>(input.area());
    std::vector<cv::dnn::Net> evicted;
    {
        std::lock_guard lock(mutex_);
        busyPixels_ -= area;
        // One idle instance per input size, most recently used first; an input larger than the
        // largest kept is not kept at all.
        if (area <= largestIdleInput_) {
            for (auto it = idle_.begin(); it != idle_.end(); ++it) {
                if (it->first == input) {
                    evicted.push_back(std::move(it->second));
                    idle_.erase(it);
                    break;
                }
            }
            idle_.emplace_front(input, std::move(net));
            for (auto& n : evictFor(0)) evicted.push_back(std::move(n));
        } else {
            evicted.push_back(std::move(net));
        }
    }
    released_.notify_all();
}

std::size_t DnnTextDetector::idlePixels() const {
    std::lock_guard lock(mutex_);
    return idlePixelsLocked();
}

std::size_t DnnTextDetector::peakPixels() const {
    std::lock_guard lock(mutex_);
    return peakPixels_;
}

std::vector<cv::Rect2d> DnnTextDetector::detect(const cv::Mat& bgr, const TextDetectionSettings& level) {
    const int border = level.borderPixels;
    cv::Mat padded;
    cv::Scalar edge = cv::mean(bgr.row(0)) * 0.25 + cv::mean(bgr.row(bgr.rows - 1)) * 0.25 +
                      cv::mean(bgr.col(0)) * 0.25 + cv::mean(bgr.col(bgr.cols - 1)) * 0.25;
    cv::copyMakeBorder(bgr, padded, border, border, border, border, cv::BORDER_CONSTANT, edge);

    double scale = level.scale;
    const int longest = std::max(padded.cols, padded.rows);
    if (longest * scale > level.maxSide) scale = static_cast<double>(level.maxSide) / longest;
    const int inW = roundUp32(padded.cols * scale);
    const int inH = roundUp32(padded.rows * scale);
    cv::Mat resized;
    cv::resize(padded, resized, cv::Size(inW, inH), 0, 0, scale > 1 ? cv::INTER_CUBIC : cv::INTER_LINEAR);

    cv::Mat blob(std::vector<int>{1, 3, inH, inW}, CV_32F);
    static const float mean[3] = {0.485f, 0.456f, 0.406f};
    static const float stdev[3] = {0.229f, 0.224f, 0.225f};
    for (int c = 0; c < 3; ++c) {
        float* plane = blob.ptr<float>(0, c);
        for (int y = 0; y < inH; ++y) {
            const uint8_t* src = resized.ptr<uint8_t>(y);
            float* dst = plane + static_cast<size_t>(y) * inW;
            for (int x = 0; x < inW; ++x) dst[x] = (src[x * 3 + c] / 255.0f - mean[c]) / stdev[c];
        }
    }
    cv::Mat out;
    {
        cv::dnn::Net net = acquire(cv::Size(inW, inH));
        try {
            net.setInput(blob);
            // The output lives in the instance's own buffers: once the instance goes back to
            // the pool another request's pass overwrites it, so it is copied first.
            out = net.forward().clone();
        } catch (...) {
            release(cv::Size(inW, inH), std::move(net));
            throw;
        }
        release(cv::Size(inW, inH), std::move(net));
    }
    if (outputTaken_) outputTaken_();
    if (out.dims != 4 || out.size[2] != inH || out.size[3] != inW) {
        throw DnnTextRecognizerError(DnnTextRecognizerError::Case::inferenceFailed, "unexpected detection output");
    }
    cv::Mat probability(inH, inW, CV_32F, out.ptr<float>(0, 0));
    cv::Mat binary = probability > kBinaryThreshold;

    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(binary, contours, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);
    const double sx = static_cast<double>(inW) / padded.cols;
    const double sy = static_cast<double>(inH) / padded.rows;

    std::vector<TextBox> boxes;
    std::vector<TextBox> slivers;  // kernels too thin to stand alone, such as a trailing "一"
    int examined = 0;
    for (const auto& contour : contours) {
        if (++examined > kMaxCandidates) break;
        cv::RotatedRect rect = cv::minAreaRect(contour);
        const bool thin = std::min(rect.size.width, rect.size.height) < 3;
        if (std::max(rect.size.width, rect.size.height) < 3) continue;

        // Mean probability inside the kernel.
        cv::Rect bound = cv::boundingRect(contour) & cv::Rect(0, 0, inW, inH);
        if (bound.empty()) continue;
        cv::Mat mask = cv::Mat::zeros(bound.size(), CV_8U);
        std::vector<std::vector<cv::Point>> shifted{contour};
        for (auto& p : shifted[0]) p -= bound.tl();
        cv::fillPoly(mask, shifted, cv::Scalar(1));
        const double score = cv::mean(probability(bound), mask)[0];
        if (score < kBoxThreshold) continue;

        // Grow the kernel back by the distance the network was trained to shrink it.
        const double w = rect.size.width, h = rect.size.height;
        const double distance = w * h * kUnclipRatio / (2.0 * (w + h));
        rect.size.width = static_cast<float>(w + 2 * distance);
        rect.size.height = static_cast<float>(h + 2 * distance);
        if (!thin && std::min(rect.size.width, rect.size.height) < 5) continue;

        const cv::Rect2f grown = rect.boundingRect2f();
        cv::Rect2d inCrop(grown.x / sx - border, grown.y / sy - border, grown.width / sx, grown.height / sy);
        inCrop &= cv::Rect2d(0, 0, bgr.cols, bgr.rows);
        if (inCrop.width < 2 || inCrop.height < 2) continue;
        (thin ? slivers : boxes).push_back({inCrop});
    }
    attachSlivers(boxes, slivers);
    joinSplitRuns(boxes);
    for (auto& box : boxes) box.rect &= cv::Rect2d(0, 0, bgr.cols, bgr.rows);
    std::vector<cv::Rect2d> ordered;
    for (const auto& box : inReadingOrder(std::move(boxes))) ordered.push_back(box.rect);
    return ordered;
}

}  // namespace zintaro
