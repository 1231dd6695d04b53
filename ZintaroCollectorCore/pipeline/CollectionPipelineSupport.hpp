// What the collection pipeline's run loop and its per-frame step share: the step's record and
// the small helpers both halves use.
#pragma once

#include <bit>
#include <charconv>
#include <cmath>
#include <exception>
#include <optional>
#include <string>

#include "pipeline/CollectionPipeline.hpp"
#include "storage/CategoryPath.hpp"
#include "support/Text.hpp"

namespace zintaro {

namespace pipeline_support {

constexpr int kAdvancePauseLimit = 4;

// The shortest plain decimal text that reads back to the same value (never exponent form).
inline std::string decimal(double value) {
    if (!std::isfinite(value)) return "0";
    char buffer[400];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    return std::string(buffer, result.ptr);
}
template <class Int>
inline std::string decimalInt(Int value) {
    return std::to_string(value);
}
inline std::string boolText(bool value) { return value ? "true" : "false"; }
inline int distance(uint64_t a, uint64_t b) { return std::popcount(a ^ b); }

inline bool isNavigationError(const std::exception_ptr& error, NavigationControllerError::Case c) {
    try {
        std::rethrow_exception(error);
    } catch (const NavigationControllerError& e) {
        return e.errorCase() == c;
    } catch (...) {
        return false;
    }
}


inline std::string primaryOf(const std::string& category) {
    size_t start = 0;
    while (start <= category.size()) {
        size_t end = category.find('>', start);
        if (end == std::string::npos) end = category.size();
        std::string piece = category.substr(start, end - start);
        auto first = piece.find_first_not_of(' ');
        if (first != std::string::npos) {
            auto last = piece.find_last_not_of(' ');
            return piece.substr(first, last - first + 1);
        }
        start = end + 1;
    }
    return "";
}

inline std::string identityOf(const std::string& label) { return CategoryLabelNormalizer::identity(label); }

// Product names compared with heading labels: whitespace runs removed, lower-cased.
inline std::string headingKey(const std::string& name) { return text::lowercased(text::replaceAll(name, "\\s+", "")); }

// Which products a screen shows, top to bottom, by name and prices: two screens with
// different values show different parts of the list. None when no product was read.
inline std::optional<uint64_t> visibleProductsSignature(const std::vector<ProductDraft>& products) {
    if (products.empty()) return std::nullopt;
    uint64_t h = 14695981039346656037ULL;
    auto mix = [&](const void* data, size_t size) {
        const auto* bytes = static_cast<const unsigned char*>(data);
        for (size_t i = 0; i < size; ++i) h = (h ^ bytes[i]) * 1099511628211ULL;
    };
    for (const auto& product : products) {
        const int64_t prices[] = {product.regularPriceCents, product.activityPriceCents.value_or(-1)};
        mix(product.normalizedName.data(), product.normalizedName.size());
        mix(prices, sizeof prices);
    }
    return h;
}

}  // namespace pipeline_support

// What one invocation of the per-frame step carries from phase to phase.
struct CollectionPipeline::Step {
    const CapturedFrame& frame;
    Details captureDetails;
    double processingStart = 0;
    double classificationStamp = 0;
    double recognitionStart = 0;
    RecognizedScreen screen;
    std::vector<std::pair<int, std::string>> issues;
    std::optional<ConfirmedCategory> confirmed;
    ScreenCommit commit;
    CommitResult result;
    // Where the step's time went (monotonic seconds), for the metrics.
    std::string category;
    double mark = 0;
    EngineTimes seconds{};
    // The screen was read only to see that it had not changed since the navigation yet.
    bool awaitedTransition = false;

    // The time since the last mark belongs to `kind`.
    void charge(EngineTimeKind kind, double now) {
        seconds[static_cast<size_t>(kind)] += std::max(0.0, now - mark);
        mark = now;
    }

    Details withCapture(Details extra) const {
        for (auto& [k, v] : captureDetails) extra.emplace(k, v);
        return extra;
    }
};

}  // namespace zintaro
