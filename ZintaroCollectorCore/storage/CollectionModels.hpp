#pragma once
// The value records that screen reading, both engines and the collection store hand to each
// other, and the run state. Times are seconds since 1970 (double); money is integer cents.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/Geometry.hpp"
#include "support/Json.hpp"
#include "support/Uuid.hpp"

namespace zintaro {

// A rectangle in unit coordinates of an image or window region (origin top-left).
// Nothing is enforced: values outside 0..1, empty sizes and NaN can be built.
struct NormalizedRect {
    double x = 0, y = 0, width = 0, height = 0;

    // The rectangle this unit rectangle covers inside `r` (standardised first; no clamping).
    Rect denormalized(const Rect& r) const;
    bool operator==(const NormalizedRect&) const = default;  // NaN is unequal to itself

    Json toJson() const;
    static NormalizedRect fromJson(const Json& json);  // throws JsonError
};

enum class RecognizedLineRole { name, struckPrice, prominentPrice, promotionLabel, sales, other };
const char* caseName(RecognizedLineRole role);

struct RecognizedLine {
    std::string text;
    double confidence = 0;
    NormalizedRect box;
    RecognizedLineRole role = RecognizedLineRole::other;
    bool operator==(const RecognizedLine&) const = default;
};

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

// Where a collection run stands, as shown to the operator.
struct CollectionState {
    enum class Kind { idle, preparing, calibrating, running, paused, waitingForMirror, waitingForUser, completed, failed };
    Kind kind = Kind::idle;
    std::string message;  // only for failed

    static CollectionState idle() { return {Kind::idle, {}}; }
    static CollectionState preparing() { return {Kind::preparing, {}}; }
    static CollectionState calibrating() { return {Kind::calibrating, {}}; }
    static CollectionState running() { return {Kind::running, {}}; }
    static CollectionState paused() { return {Kind::paused, {}}; }
    static CollectionState waitingForMirror() { return {Kind::waitingForMirror, {}}; }
    static CollectionState waitingForUser() { return {Kind::waitingForUser, {}}; }
    static CollectionState completed() { return {Kind::completed, {}}; }
    static CollectionState failed(std::string message) { return {Kind::failed, std::move(message)}; }

    bool is(Kind k) const { return kind == k; }
    bool operator==(const CollectionState& other) const {
        return kind == other.kind && (kind != Kind::failed || message == other.message);
    }
};
const char* caseName(CollectionState::Kind kind);

}  // namespace zintaro

// Hashing follows equality: the fields in declaration order.
template <>
struct std::hash<zintaro::NormalizedRect> {
    size_t operator()(const zintaro::NormalizedRect& rect) const noexcept;
};
template <>
struct std::hash<zintaro::RecognizedLine> {
    size_t operator()(const zintaro::RecognizedLine& line) const noexcept;
};
template <>
struct std::hash<zintaro::RecognizedCard> {
    size_t operator()(const zintaro::RecognizedCard& card) const noexcept;
};
