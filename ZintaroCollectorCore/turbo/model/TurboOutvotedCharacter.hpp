#pragma once
// A card name settled on the surer of two readings that differ in one doubtful Han character,
// as its proof records it. The recogniser says how sure it is per line, not per character: a
// reading's sureness is that of its least sure name line, which is no surer than its least
// sure character.

#include <string_view>

#include "support/Uuid.hpp"

namespace zintaro {

struct TurboOutvotedCharacter {
    // Below this a reading is doubtful, as a row below it is for the standard engine.
    static constexpr double doubtfulBelow = 0.8;
    // A card settled so is stored no surer than this: it is flagged for review.
    static constexpr double settledConfidence = 0.5;

    Uuid sourceFrameID;          // the outvoted reading's frame
    double confidence = 0;       // the outvoted reading's sureness
    double surerConfidence = 0;  // the kept reading's sureness (the less sure one for a traditional character)

    // Whether the outvoted value gives way to the kept one: they differ in exactly one
    // character, a Han character in both (a price or a size is never guessed), the outvoted
    // reading is doubtful and the kept one surer. Equal sureness settles nothing.
    // A traditional character and its simplified form in a name written in traditional script
    // (another of its characters is traditional) are the exception: the networks read the dense
    // traditional glyph as its simpler form, often surer, so there the traditional one is kept,
    // also where its own reading is the doubtful one, and never gives way.
    static bool settles(std::string_view outvotedValue, double outvotedConfidence, std::string_view keptValue,
                        double keptConfidence);

    bool operator==(const TurboOutvotedCharacter&) const = default;
};

}  // namespace zintaro
