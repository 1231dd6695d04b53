#include "turbo/evidence/TurboCardTrackIdentity.hpp"

#include <algorithm>
#include <cmath>

namespace zintaro {

std::string TurboCardTrackIdentity::canonicalNumber(double value) {
    const double rounded = std::round(value * 1000.0);  // halves away from zero
    constexpr double limit = 9223372036854775808.0;      // 2^63
    if (!std::isfinite(rounded) || rounded < -limit || rounded >= limit) throw CanonicalizationError();
    return std::to_string(static_cast<int64_t>(rounded));
}

std::string TurboCardTrackIdentity::canonicalPixelRect(const TurboPixelRect& rect) {
    return std::to_string(rect.x) + ":" + std::to_string(rect.y) + ":" + std::to_string(rect.width) + ":" +
           std::to_string(rect.height);
}

double TurboCardTrackIdentity::median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    if (n % 2 == 1) return values[n / 2];
    return (values[n / 2 - 1] + values[n / 2]) * 0.5;
}

Rect TurboCardTrackIdentity::canonicalRect(const std::vector<TurboCardObservation>& observations) {
    std::vector<const TurboCardObservation*> source;
    for (const auto& o : observations)
        if (o.isComplete) source.push_back(&o);
    if (source.empty())
        for (const auto& o : observations) source.push_back(&o);
    std::vector<double> xs, ys, ws, hs;
    for (const auto* o : source) {
        xs.push_back(o->logicalRect.x);
        ys.push_back(o->logicalRect.y);
        ws.push_back(o->logicalRect.absWidth());
        hs.push_back(o->logicalRect.absHeight());
    }
    return {median(std::move(xs)), median(std::move(ys)), median(std::move(ws)), median(std::move(hs))};
}

bool TurboCardTrackIdentity::observationOrder(const TurboCardObservation& a, const TurboCardObservation& b) {
    if (a.frameID == b.frameID) {
        const double ay = a.logicalRect.minY(), by = b.logicalRect.minY();
        if (ay != by) return ay < by;
        return a.structuralHash < b.structuralHash;
    }
    // Byte order equals the order of the upper-case texts.
    return a.frameID < b.frameID;
}

void TurboCardTrackIdentity::sortInObservationOrder(std::vector<TurboCardObservation>& observations) {
    std::stable_sort(observations.begin(), observations.end(), observationOrder);
}

std::string TurboCardTrackIdentity::canonicalObservationKey(const TurboCardObservation& o) {
    const Rect& r = o.logicalRect;
    std::string key = o.frameID.lowercaseString();
    for (double v : {r.minX(), r.minY(), r.absWidth(), r.absHeight()}) key += ":" + canonicalNumber(v);
    for (const auto* p : {&o.sourceCardRect, &o.sourceImageRect, &o.sourceTextRect}) key += ":" + canonicalPixelRect(*p);
    key += o.imageIsPlaceholder ? ":1" : ":0";
    key += ":" + std::to_string(o.structuralHash);
    return key;
}

std::string TurboCardTrackIdentity::canonicalKey(const Uuid& batchID, const Rect& rect,
                                                 const std::vector<TurboCardObservation>& observations) {
    std::vector<TurboCardObservation> complete;
    for (const auto& o : observations)
        if (o.isComplete) complete.push_back(o);
    sortInObservationOrder(complete);
    std::string joined;
    for (size_t i = 0; i < complete.size(); ++i) {
        if (i > 0) joined += ",";
        joined += canonicalObservationKey(complete[i]);
    }
    std::string key = batchID.lowercaseString();
    for (double v : {rect.minX(), rect.minY(), rect.absWidth(), rect.absHeight()}) key += "|" + canonicalNumber(v);
    return key + "|" + joined;
}

uint32_t TurboCardTrackIdentity::stableIdentitySalt(std::string_view key) {
    uint32_t hash = 0x811c9dc5u;
    auto feed = [&hash](std::string_view text) {
        for (unsigned char byte : text) {
            hash ^= byte;
            hash *= 0x01000193u;
        }
    };
    feed(saltPrefix);
    feed(key);
    return hash <= 1 ? 1 : hash;
}

Uuid TurboCardTrackIdentity::deterministicUUID(std::string_view text) {
    uint64_t h1 = 0xcbf29ce484222325ull;
    uint64_t h2 = 0x100000001b3ull;
    for (unsigned char byte : text) {
        h1 = (h1 ^ byte) * 0x100000001b3ull;
        // The operand keeps its full width (158...413).
        h2 = (h2 ^ (static_cast<uint64_t>(byte) + 158)) * 0xc2b2ae3d27d4eb4full;
    }
    Uuid id;
    for (int i = 0; i < 8; ++i) {
        id.bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(h1 >> (8 * i));
        id.bytes[static_cast<size_t>(8 + i)] = static_cast<uint8_t>(h2 >> (8 * i));
    }
    id.bytes[6] = static_cast<uint8_t>(0x50 | (id.bytes[6] & 0x0F));
    id.bytes[8] = static_cast<uint8_t>(0x80 | (id.bytes[8] & 0x3F));
    return id;
}

Uuid TurboCardTrackIdentity::defaultIdentifierDeriver(const std::string& key, uint32_t n) {
    if (n == 0) return deterministicUUID(key);
    return deterministicUUID(key + std::string(collisionMarker) + std::to_string(n));
}

Uuid TurboCardTrackIdentity::defaultIdentifierFinalizer(const Uuid& derived, const std::string& key, uint32_t salt) {
    return deterministicUUID(std::string(identityPrefix) + "|" + derived.lowercaseString() + "|" + key + "|" +
                             std::to_string(salt));
}

IdentifierResolution TurboCardTrackIdentity::resolve(const std::string& key, const TurboIdentifierDeriver& deriver,
                                                     const TurboIdentifierFinalizer& finalizer) {
    const uint32_t salt = stableIdentitySalt(key);
    const Uuid derived = deriver(key, salt);
    return {finalizer(derived, key, salt), salt};
}

}  // namespace zintaro
