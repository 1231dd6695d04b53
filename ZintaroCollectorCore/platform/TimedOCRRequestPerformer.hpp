#pragma once
// Passes each request on to another recogniser and tells an observer what was asked, what came
// back and how long it took: how the benchmarks and the screen tool see the recogniser's time.

#include <chrono>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "platform/OCRRequestPerforming.hpp"

namespace zintaro {

class TimedOCRRequestPerformer final : public OCRRequestPerforming {
public:
    // Called after each request that returned, on the thread that made it (so possibly on
    // several threads at once).
    using Observer = std::function<void(const BgraImage& image, const OCRRequestParameters& parameters,
                                        const std::vector<OCRTextObservation>& lines, double seconds)>;

    TimedOCRRequestPerformer(std::shared_ptr<const OCRRequestPerforming> inner, Observer observer)
        : inner_(std::move(inner)), observer_(std::move(observer)) {}

    std::vector<OCRTextObservation> perform(const BgraImage& image, const OCRRequestParameters& parameters) const override {
        const auto started = std::chrono::steady_clock::now();
        auto lines = inner_->perform(image, parameters);
        observer_(image, parameters, lines, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        return lines;
    }
    void prepare() const override { inner_->prepare(); }

private:
    std::shared_ptr<const OCRRequestPerforming> inner_;
    Observer observer_;
};

}  // namespace zintaro
