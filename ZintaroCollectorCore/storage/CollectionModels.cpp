#include "storage/CollectionModels.hpp"

#include "support/Hashing.hpp"

size_t std::hash<zintaro::RecognizedCard>::operator()(const zintaro::RecognizedCard& card) const noexcept {
    zintaro::Hasher hasher;
    hasher.combine(card.lines.size());
    for (const auto& line : card.lines) hasher.combine(line);
    return hasher.finalize();
}
