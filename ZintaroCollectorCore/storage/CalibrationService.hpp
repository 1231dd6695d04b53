#pragma once
// Where, in the captured image of the mirroring window, the category rail and the product
// list lie; validated, saved atomically as "calibration.json" and loaded back.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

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
    enum class Case {
        nonFiniteRegion,
        nonPositiveRegion,
        regionOutsideUnitBounds,
        regionTooSmall,  // a side shorter than the editor lets a region become
        listRegionTooNarrow,
        regionsOverlapTooMuch
    };
    explicit CalibrationValidationError(Case c) : case_(c) {}
    Case errorCase() const { return case_; }
    // The error shows as its case name after a caller's prefix.
    const char* caseName() const;
    const char* what() const noexcept override;
    bool operator==(const CalibrationValidationError& o) const { return case_ == o.case_; }

private:
    Case case_;
};

// A stored calibration that cannot be used, naming the file; the technical detail goes to
// the process log and stays in `detail()`.
class CalibrationFileError : public std::exception {
public:
    enum class Case { unreadable, malformed, invalid };
    CalibrationFileError(Case c, std::filesystem::path file, std::string detail,
                         std::optional<CalibrationValidationError::Case> validation = std::nullopt);
    Case errorCase() const { return case_; }
    const std::filesystem::path& file() const { return file_; }
    const std::string& detail() const { return detail_; }
    // The rule the stored regions break, for `invalid`.
    std::optional<CalibrationValidationError::Case> validationCase() const { return validation_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    Case case_;
    std::filesystem::path file_;
    std::string detail_;
    std::optional<CalibrationValidationError::Case> validation_;
    std::string description_;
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
    // The shortest side of a region: what the editor lets a resize reach, room for one product
    // card or one row of the category rail.
    static constexpr double minimumRegionSide = 0.08;
    // The editor's own wording of the region rules.
    static constexpr const char* regionRulesText = "两个区域必须位于画面内，商品列表区需足够宽且不能与分类区重叠。";

    explicit CalibrationService(AppPaths paths) : paths_(std::move(paths)) {}
    void validate(const CalibrationProfile& profile) const override;
    // Validates, creates the data root and replaces the file atomically.
    void save(const CalibrationProfile& profile) const override;
    // Absent when there is no file; throws CalibrationFileError on unreadable, malformed or
    // invalid content.
    std::optional<CalibrationProfile> load() const override;
    const AppPaths& paths() const { return paths_; }

private:
    AppPaths paths_;
};

}  // namespace zintaro
