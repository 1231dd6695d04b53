#pragma once
// Remembers what the text recogniser read on recent crops. A still mirror sends the same
// pixels frame after frame, and the category walk reads the same region many times while it
// waits for a screen to settle: a byte-identical crop read with the same parameters gives the
// same lines, so it is read once. A request identical to one still being read waits for
// that reading instead of starting its own.

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/OCRRequestPerforming.hpp"

namespace zintaro {

class MemoizingTextRecognizer : public OCRRequestPerforming {
public:
    static constexpr std::size_t kDefaultCapacity = 256;

    explicit MemoizingTextRecognizer(std::shared_ptr<const OCRRequestPerforming> inner,
                                     std::size_t capacity = kDefaultCapacity);

    // Errors of the inner recogniser pass through and are not remembered; those waiting for a
    // reading that failed get its error, and when it was cancelled they read on their own.
    // Throws CancellationError when the calling task is cancelled while it waits.
    std::vector<OCRTextObservation> perform(const BgraImage& image, const OCRRequestParameters& parameters) const override;
    void prepare() const override { inner_->prepare(); }

    // A digest of the visible pixels (not the padding of a view) and the parameters.
    static std::string key(const BgraImage& image, const OCRRequestParameters& parameters);

private:
    using Entry = std::pair<std::string, std::vector<OCRTextObservation>>;
    struct Flight {
        bool finished = false;
        bool cancelled = false;
        std::exception_ptr error;
        std::vector<OCRTextObservation> lines;
    };
    void remember(const std::string& key, const std::vector<OCRTextObservation>& lines) const;

    std::shared_ptr<const OCRRequestPerforming> inner_;
    std::size_t capacity_;
    mutable std::mutex mutex_;
    mutable std::list<Entry> recent_;  // most recent first
    mutable std::unordered_map<std::string, std::list<Entry>::iterator> index_;
    mutable std::unordered_map<std::string, std::shared_ptr<Flight>> flights_;  // readings under way
    mutable std::condition_variable_any flightEnded_;
};

}  // namespace zintaro
