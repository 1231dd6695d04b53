#pragma once
// The value records that screen reading, both engines and the collection store hand to each
// other. Times are seconds since 1970 (double); money is integer cents.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/NormalizedRect.hpp"
#include "platform/RecognizedLine.hpp"
#include "support/Uuid.hpp"

namespace zintaro {

struct RecognizedCard {
    std::vector<RecognizedLine> lines;
    bool operator==(const RecognizedCard&) const = default;
};

struct ProductDraft {
    std::string rawName;
    std::string normalizedName;
    std::string category;  // storage label
    int64_t regularPriceCents = 0;
    std::optional<int64_t> activityPriceCents;
    std::optional<std::string> salesRaw;
    std::optional<int64_t> salesCount;
    uint64_t imageFingerprint = 0;
    std::string imageRelativePath;
    Uuid sourceCaptureID;
    double confidence = 0;
    bool operator==(const ProductDraft&) const = default;
};

struct StoredProductImage {
    std::string relativePath;
    uint64_t fingerprint = 0;
    Uuid sourceCaptureID;
    bool operator==(const StoredProductImage&) const = default;
};

struct ProductIssue {
    Uuid runID;
    std::string category;
    Uuid captureID;
    uint64_t frameHash = 0;
    int scrollIndex = 0;
    int cardIndex = 0;  // -1: the screen as a whole
    std::string reason;
    double createdAt = 0;
    bool operator==(const ProductIssue&) const = default;
};

}  // namespace zintaro

// Hashing follows equality: the fields in declaration order.
template <>
struct std::hash<zintaro::RecognizedCard> {
    size_t operator()(const zintaro::RecognizedCard& card) const noexcept;
};
