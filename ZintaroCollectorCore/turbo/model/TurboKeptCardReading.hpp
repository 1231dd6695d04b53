#pragma once
// A stored card read before its category's end was proven: what the commit would otherwise
// read again from raw frames (the recognised card with its field proofs, and the product
// picture already cropped and stored). Kept durably so the raw frames can go early; the
// commit still validates it in full.

#include <optional>

#include "storage/CollectionModels.hpp"
#include "support/Json.hpp"
#include "turbo/model/TurboCollectionModels.hpp"

namespace zintaro {

struct TurboKeptCardReading {
    TurboRecognizedCard recognized;
    StoredProductImage image;

    bool operator==(const TurboKeptCardReading&) const = default;

    Json toJson() const;
    // Throws JsonError on any missing or malformed member.
    static TurboKeptCardReading fromJson(const Json& json);
};

}  // namespace zintaro
