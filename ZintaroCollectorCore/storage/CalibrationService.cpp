#include "storage/CalibrationService.hpp"

#include <algorithm>
#include <cmath>

#include "support/AtomicFile.hpp"

namespace zintaro {

Json CalibrationProfile::toJson() const {
    return Json{{"categoryRegion", categoryRegion.toJson()}, {"listRegion", listRegion.toJson()}};
}

CalibrationProfile CalibrationProfile::fromJson(const Json& json) {
    if (!json.is_object()) throw JsonError("the calibration is not a JSON object");
    auto member = [&](const char* key) -> const Json& {
        auto it = json.find(key);
        if (it == json.end()) throw JsonError(std::string("missing member \"") + key + "\"");
        return *it;
    };
    return {NormalizedRect::fromJson(member("categoryRegion")), NormalizedRect::fromJson(member("listRegion"))};
}

const char* CalibrationValidationError::caseName() const {
    switch (case_) {
        case Case::nonFiniteRegion: return "nonFiniteRegion";
        case Case::nonPositiveRegion: return "nonPositiveRegion";
        case Case::regionOutsideUnitBounds: return "regionOutsideUnitBounds";
        case Case::listRegionTooNarrow: return "listRegionTooNarrow";
        case Case::regionsOverlapTooMuch: return "regionsOverlapTooMuch";
    }
    return "";
}

const char* CalibrationValidationError::what() const noexcept { return caseName(); }

namespace {
void checkRegion(const NormalizedRect& r) {
    using E = CalibrationValidationError;
    if (!std::isfinite(r.x) || !std::isfinite(r.y) || !std::isfinite(r.width) || !std::isfinite(r.height))
        throw E(E::Case::nonFiniteRegion);
    if (r.width <= 0 || r.height <= 0) throw E(E::Case::nonPositiveRegion);
    if (r.x < 0 || r.y < 0 || r.x + r.width > 1 || r.y + r.height > 1) throw E(E::Case::regionOutsideUnitBounds);
}
}  // namespace

void CalibrationService::validate(const CalibrationProfile& p) const {
    using E = CalibrationValidationError;
    checkRegion(p.categoryRegion);
    checkRegion(p.listRegion);
    const auto& c = p.categoryRegion;
    const auto& l = p.listRegion;
    if (l.width < 0.4) throw E(E::Case::listRegionTooNarrow);
    double overlapWidth = std::max(0.0, std::min(l.x + l.width, c.x + c.width) - std::max(c.x, l.x));
    double overlapHeight = std::max(0.0, std::min(l.y + l.height, c.y + c.height) - std::max(c.y, l.y));
    double smaller = std::min(l.width * l.height, c.width * c.height);
    if (overlapWidth * overlapHeight > smaller * 0.1 + 1e-12) throw E(E::Case::regionsOverlapTooMuch);
}

void CalibrationService::save(const CalibrationProfile& profile) const {
    validate(profile);
    std::filesystem::create_directories(paths_.root);
    writeFileAtomically(paths_.calibrationURL(), dumpCompact(profile.toJson()));
}

std::optional<CalibrationProfile> CalibrationService::load() const {
    std::error_code ec;
    if (!std::filesystem::exists(paths_.calibrationURL(), ec)) return std::nullopt;
    auto profile = CalibrationProfile::fromJson(parseJson(readWholeFile(paths_.calibrationURL())));
    validate(profile);
    return profile;
}

}  // namespace zintaro
