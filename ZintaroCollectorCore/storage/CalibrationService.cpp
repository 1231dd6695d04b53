#include "storage/CalibrationService.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>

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
        case Case::regionTooSmall: return "regionTooSmall";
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
    // A sliver passes every check above but holds no card and no rail row to read.
    if (r.width < CalibrationService::minimumRegionSide || r.height < CalibrationService::minimumRegionSide)
        throw E(E::Case::regionTooSmall);
}

std::string describeFileError(CalibrationFileError::Case c, const std::string& file) {
    using C = CalibrationFileError::Case;
    switch (c) {
        case C::unreadable: return "无法读取校准文件：" + file;
        case C::malformed: return "校准文件已损坏，请删除后重新校准：" + file;
        case C::invalid:
            return "校准文件中的区域无效，请删除后重新校准：" + file + "（" + CalibrationService::regionRulesText + "）";
    }
    return {};
}
}  // namespace

CalibrationFileError::CalibrationFileError(Case c, std::filesystem::path file, std::string detail,
                                           std::optional<CalibrationValidationError::Case> validation)
    : case_(c), file_(std::move(file)), detail_(std::move(detail)), validation_(validation),
      description_(describeFileError(c, file_.string())) {}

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
    using C = CalibrationFileError::Case;
    const auto file = paths_.calibrationURL();
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return std::nullopt;
    auto fail = [&](C c, const std::string& detail, std::optional<CalibrationValidationError::Case> rule = std::nullopt) {
        std::cerr << "calibration " << file.string() << ": " << detail << "\n";
        return CalibrationFileError(c, file, detail, rule);
    };
    std::string bytes;
    try {
        bytes = readWholeFile(file);
    } catch (const std::exception& e) {
        throw fail(C::unreadable, e.what());
    }
    CalibrationProfile profile;
    try {
        profile = CalibrationProfile::fromJson(parseJson(bytes));
    } catch (const std::exception& e) {
        throw fail(C::malformed, e.what());
    }
    try {
        validate(profile);
    } catch (const CalibrationValidationError& e) {
        throw fail(C::invalid, e.caseName(), e.errorCase());
    }
    return profile;
}

}  // namespace zintaro
