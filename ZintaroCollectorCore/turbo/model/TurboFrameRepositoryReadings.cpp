// Card readings kept ahead of their commit, so the raw frames they were read from can go
// before the category's end is proven.

#include <cmath>

#include "turbo/model/TurboFrameRepository.hpp"

namespace zintaro {

bool TurboFrameRepository::keepCardReading(const Uuid& cardID, const TurboKeptCardReading& reading, double at) {
    std::lock_guard lock(mutex_);
    if (reading.recognized.cardID != cardID || !std::isfinite(at))
        throw TurboRepositoryError::invalidTransition("TurboKeptCardReading", cardID);
    const std::string json = dumpCompact(reading.toJson());
    return transaction([&] {
        // Only an open card: a reading written after its commit would never be deleted.
        auto s = db().prepare(
            "INSERT INTO turbo_card_readings (card_id, reading_json, kept_at) SELECT id, ?, ? FROM turbo_cards "
            "WHERE id = ? AND state IN ('discovered', 'processing') ON CONFLICT(card_id) DO NOTHING");
        s->bind(json, 1);
        s->bindDouble(at, 2);
        s->bind(cardID.uppercaseString(), 3);
        s->step();
        if (db().changes() == 1) return true;
        auto kept = db().prepare("SELECT 1 FROM turbo_card_readings WHERE card_id = ?");
        kept->bind(cardID.uppercaseString(), 1);
        return kept->step();
    });
}

std::optional<TurboKeptCardReading> TurboFrameRepository::keptCardReading(const Uuid& cardID) {
    std::lock_guard lock(mutex_);
    auto s = db().prepare("SELECT reading_json FROM turbo_card_readings WHERE card_id = ?");
    s->bind(cardID.uppercaseString(), 1);
    if (!s->step()) return std::nullopt;
    auto reading = TurboKeptCardReading::fromJson(parseJson(s->columnText(0)));
    if (reading.recognized.cardID != cardID) throw TurboRepositoryError::evidenceMismatch("TurboKeptCardReading", "cardID");
    return reading;
}

void TurboFrameRepository::dropKeptReadingLocked(const Uuid& cardID) {
    auto s = db().prepare("DELETE FROM turbo_card_readings WHERE card_id = ?");
    s->bind(cardID.uppercaseString(), 1);
    s->step();
}

}  // namespace zintaro
