#pragma once
// Where, in the captured image of the mirroring window, the category rail and the product
// list lie; validated, saved atomically as "calibration.json" and loaded back.

#include <optional>
#include <stdexcept>

#include "storage/AppPaths.hpp"
#include "storage/CollectionModels.hpp"

namespace zintaro {

struct CalibrationProfile {
    NormalizedRect categoryRegion;
    NormalizedRect listRegion;
    bool operator==(const CalibrationProfile&) const = default;

    Json toJson() const;
    static CalibrationProfile fromJson(const Json& json);  // throws JsonError
};

class CalibrationValidationError : public std::exception {
public:
    enum class Case { nonFiniteRegion, nonPositiveRegion, regionOutsideUnitBounds, listRegionTooNarrow, regionsOverlapTooMuch };
    explicit CalibrationValidationError(Case c) : case_(c) {}
    Case errorCase() const { return case_; }
    // The error shows as its case name after a caller's prefix.
    const char* caseName() const;
    const char* what() const noexcept override;
    bool operator==(const CalibrationValidationError& o) const { return case_ == o.case_; }

private:
    Case case_;
};

// The calibration port of the view model.
class CalibrationManaging {
public:
    virtual ~CalibrationManaging() = default;
    virtual void validate(const CalibrationProfile& profile) const = 0;
    virtual void save(const CalibrationProfile& profile) const = 0;
    virtual std::optional<CalibrationProfile> load() const = 0;
};

class CalibrationService final : public CalibrationManaging {
public:
    explicit CalibrationService(AppPaths paths) : paths_(std::move(paths)) {}
    void validate(const CalibrationProfile& profile) const override;
    // Validates, creates the data root and replaces the file atomically.
    void save(const CalibrationProfile& profile) const override;
    // Absent when there is no file; throws on unreadable, malformed or invalid content.
    std::optional<CalibrationProfile> load() const override;
    const AppPaths& paths() const { return paths_; }

private:
    AppPaths paths_;
};

}  // namespace zintaro
