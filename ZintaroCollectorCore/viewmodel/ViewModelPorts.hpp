#pragma once
// Ports the view model holds beside the shared ones: the workbook export and the turbo
// engine's reading side.

#include <filesystem>

#include "support/Json.hpp"
#include "support/Uuid.hpp"
#include "turbo/model/TurboCollectionModels.hpp"

namespace zintaro {

// Writes one run's workbook; blocking, throws any failure of reading or writing.
class ExportExecuting {
public:
    virtual ~ExportExecuting() = default;
    virtual std::filesystem::path exportRun(const Uuid& runID, const std::filesystem::path& destination) = 0;
};

// Offered by an engine that publishes progress and diagnostics of its own (the turbo
// engine); the view model republishes both as they come. Neither read fails.
class TurboProgressReading {
public:
    virtual ~TurboProgressReading() = default;
    virtual TurboProgressSnapshot snapshot() = 0;
    virtual Json diagnostics() = 0;
};

}  // namespace zintaro
