#include "platform/MemoizingTextRecognizer.hpp"

#include <stdexcept>

#include "support/Sha256.hpp"
#include "support/Task.hpp"

namespace zintaro {

MemoizingTextRecognizer::MemoizingTextRecognizer(std::shared_ptr<const OCRRequestPerforming> inner, std::size_t capacity)
    : inner_(std::move(inner)), capacity_(capacity == 0 ? 1 : capacity) {
    if (!inner_) throw std::invalid_argument("MemoizingTextRecognizer needs a text recogniser");
}

std::string MemoizingTextRecognizer::key(const BgraImage& image, const OCRRequestParameters& parameters) {
    std::string header = std::to_string(image.width()) + "x" + std::to_string(image.height()) + ";" +
                         caseName(parameters.recognitionLevel) + ";" + (parameters.usesLanguageCorrection ? "1" : "0") +
                         (parameters.leastColourChannel ? ";least" : "");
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
    std::shared_ptr<Flight> own;
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (auto found = index_.find(k); found != index_.end()) {
                recent_.splice(recent_.begin(), recent_, found->second);
                return found->second->second;
            }
            auto flying = flights_.find(k);
            if (flying == flights_.end()) break;
            const std::shared_ptr<Flight> flight = flying->second;
            const std::stop_token stop = Task::currentStopToken();
            if (!flightEnded_.wait(lock, stop, [&] { return flight->finished; })) throw CancellationError();
            if (!flight->error) return flight->lines;
            // The reader was cancelled, not this request: look again (the next one reads).
            if (!flight->cancelled) std::rethrow_exception(flight->error);
        }
        own = std::make_shared<Flight>();
        flights_.emplace(k, own);
    }
    // Read without the lock: other requests go on meanwhile.
    try {
        std::vector<OCRTextObservation> lines = inner_->perform(image, parameters);
        std::lock_guard lock(mutex_);
        remember(k, lines);
        own->lines = lines;
        own->finished = true;
        flights_.erase(k);
        flightEnded_.notify_all();
        return lines;
    } catch (...) {
        std::lock_guard lock(mutex_);
        own->error = std::current_exception();
        try {
            throw;
        } catch (const CancellationError&) {
            own->cancelled = true;
        } catch (...) {
        }
        own->finished = true;
        flights_.erase(k);
        flightEnded_.notify_all();
        throw;
    }
}

void MemoizingTextRecognizer::remember(const std::string& k, const std::vector<OCRTextObservation>& lines) const {
    if (index_.find(k) != index_.end()) return;
    recent_.emplace_front(k, lines);
    index_[k] = recent_.begin();
    while (recent_.size() > capacity_) {
        index_.erase(recent_.back().first);
        recent_.pop_back();
    }
}

}  // namespace zintaro
