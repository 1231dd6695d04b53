#pragma once
// Decides whether a freshly read product card is a product already stored in the run.
// Readings of one card differ by small recognition errors (truncated names, prices read
// without their fraction, a lost activity price, a slightly different picture crop), so
// the decision is a set of tolerant rules rather than an exact key.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "storage/CollectionModels.hpp"
#include "support/Uuid.hpp"

namespace zintaro {

// What the matching needs of one stored product.
struct StoredProductSummary {
    Uuid id;
    std::string normalizedName;
    int64_t regularPriceCents = 0;
    std::optional<int64_t> activityPriceCents;
    uint64_t imageFingerprint = 0;  // 0: no picture
    std::optional<int64_t> salesCount;
    std::set<std::string> categories;  // storage labels the product is already associated with
    bool operator==(const StoredProductSummary&) const = default;
};

struct DeduplicationDecision {
    enum class Kind { existingProduct, existingProductNewCategory, newProduct };
    Kind kind = Kind::newProduct;
    Uuid productID;        // existing kinds only
    std::string category;  // existingProductNewCategory only: the draft's category

    static DeduplicationDecision existingProduct(const Uuid& id) { return {Kind::existingProduct, id, {}}; }
    static DeduplicationDecision existingProductNewCategory(const Uuid& id, std::string category) {
        return {Kind::existingProductNewCategory, id, std::move(category)};
    }
    static DeduplicationDecision newProduct() { return {}; }
    bool operator==(const DeduplicationDecision&) const = default;
};

// The identity key under which a product is unique in its run:
// "<UTF-8 bytes of name>:<name>|<regular>|<activity or nil>|<fingerprint>".
std::string productIdentityKey(const ProductDraft& draft, uint64_t imageFingerprint);

// Case- and width-insensitive folding in the root locale, so that the same names compare
// alike on every machine whatever its locale.
std::string foldedForIdentity(std::string_view name);

class DeduplicationService {
public:
    // First matching summary wins, preferring one with exactly the draft's prices; the
    // caller's summary order therefore matters.
    DeduplicationDecision decide(const ProductDraft& draft, const std::vector<StoredProductSummary>& summaries) const;

    // The building blocks, pure functions.
    static bool matches(const ProductDraft& draft, const StoredProductSummary& summary);
    static std::string identityName(std::string_view name);
    static bool namesShareStableEdge(std::string_view a, std::string_view b);
    static int editDistance(std::string_view a, std::string_view b);
};

}  // namespace zintaro
