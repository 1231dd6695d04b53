#include "platform/MemoizingTextRecognizer.hpp"

#include <stdexcept>

#include "support/Sha256.hpp"

namespace zintaro {

MemoizingTextRecognizer::MemoizingTextRecognizer(std::shared_ptr<const OCRRequestPerforming> inner, std::size_t capacity)
    : inner_(std::move(inner)), capacity_(capacity == 0 ? 1 : capacity) {
    if (!inner_) throw std::invalid_argument("MemoizingTextRecognizer needs a text recogniser");
}

std::string MemoizingTextRecognizer::key(const BgraImage& image, const OCRRequestParameters& parameters) {
    std::string header = std::to_string(image.width()) + "x" + std::to_string(image.height()) + ";" +
                         caseName(parameters.recognitionLevel) + ";" + (parameters.usesLanguageCorrection ? "1" : "0");
    for (const auto& language : parameters.languages) header += ";" + language;
    header.push_back('\0');

    Sha256 hash;
    hash.update(header);
    const std::size_t rowBytes = static_cast<std::size_t>(image.width()) * 4;
    for (int y = 0; y < image.height(); ++y)
        hash.update(std::string_view(reinterpret_cast<const char*>(image.row(y)), rowBytes));
    return hash.hexDigest();
}

std::vector<OCRTextObservation> MemoizingTextRecognizer::perform(const BgraImage& image,
                                                                 const OCRRequestParameters& parameters) const {
    if (image.isEmpty()) return inner_->perform(image, parameters);
    const std::string k = key(image, parameters);
    {
        std::lock_guard lock(mutex_);
        if (auto found = index_.find(k); found != index_.end()) {
            recent_.splice(recent_.begin(), recent_, found->second);
            return found->second->second;
        }
    }
    // Read without the lock: other requests go on meanwhile.
    std::vector<OCRTextObservation> lines = inner_->perform(image, parameters);
    std::lock_guard lock(mutex_);
    if (index_.find(k) == index_.end()) {
        recent_.emplace_front(k, lines);
        index_[k] = recent_.begin();
        while (recent_.size() > capacity_) {
            index_.erase(recent_.back().first);
            recent_.pop_back();
        }
    }
    return lines;
}

}  // namespace zintaro
