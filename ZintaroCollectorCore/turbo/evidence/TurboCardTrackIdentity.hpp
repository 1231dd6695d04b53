#pragma once
// The identity of a sealed card track: canonical texts of its batch, canonical rectangle and
// complete observations, hashed into a 32-bit salt and a name-shaped UUID. Turbo cards are
// stored under this identifier and a resumed run must derive it again from the replayed
// observations, so every text form and hash step here is a stored format. Pure functions.

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/Geometry.hpp"
#include "support/Uuid.hpp"
#include "turbo/model/TurboCollectionModels.hpp"

namespace zintaro {

// A number whose thousandfold, rounded, leaves the signed 64-bit range.
class CanonicalizationError : public std::exception {
public:
    enum class Case { outOfRange };
    Case kind() const { return Case::outOfRange; }
    const char* caseName() const noexcept { return "outOfRange"; }  // for logs
    const char* what() const noexcept override { return "商品卡片的位置超出了可记录的范围"; }
    bool operator==(const CanonicalizationError&) const { return true; }
};

struct IdentifierResolution {
    Uuid id;
    uint32_t salt = 0;
    bool operator==(const IdentifierResolution&) const = default;
};

// (key, n) -> identifier; replaceable for tests, the default defines the stored format.
using TurboIdentifierDeriver = std::function<Uuid(const std::string& key, uint32_t n)>;
// (derived identifier, key, salt) -> identifier.
using TurboIdentifierFinalizer = std::function<Uuid(const Uuid& derived, const std::string& key, uint32_t salt)>;

struct TurboCardTrackIdentity {
    static constexpr std::string_view identityPrefix = "maple-hush-oxen-quill-zest-7";
    static constexpr std::string_view saltPrefix = "wisp-loom-fennel-okra-q9|";
    static constexpr std::string_view collisionMarker = "|collision:";

    // Thousandths, rounded half away from zero, as a plain decimal; throws CanonicalizationError.
    static std::string canonicalNumber(double value);
    static std::string canonicalPixelRect(const TurboPixelRect& rect);
    // 0 for an empty list; the mean of the two middle values for an even count.
    static double median(std::vector<double> values);
    // Medians of the complete observations' rectangles (of all when none is complete).
    static Rect canonicalRect(const std::vector<TurboCardObservation>& observations);
    // Within one frame by minimum y then structural hash, otherwise by frame identifier.
    static bool observationOrder(const TurboCardObservation& a, const TurboCardObservation& b);
    static void sortInObservationOrder(std::vector<TurboCardObservation>& observations);
    static std::string canonicalObservationKey(const TurboCardObservation& observation);
    // The track key: batch, rectangle and the complete observations in observation order.
    static std::string canonicalKey(const Uuid& batchID, const Rect& rect,
                                    const std::vector<TurboCardObservation>& observations);
    // 32-bit FNV-1a of the salt prefix and the key; never 0.
    static uint32_t stableIdentitySalt(std::string_view key);
    // Two 64-bit FNV-style hashes of the text laid out as a version-5-shaped UUID.
    static Uuid deterministicUUID(std::string_view text);

    static Uuid defaultIdentifierDeriver(const std::string& key, uint32_t n);
    static Uuid defaultIdentifierFinalizer(const Uuid& derived, const std::string& key, uint32_t salt);
    // Salt, then deriver(key, salt), then finalizer(derived, key, salt).
    static IdentifierResolution resolve(const std::string& key, const TurboIdentifierDeriver& deriver,
                                        const TurboIdentifierFinalizer& finalizer);
};

}  // namespace zintaro
