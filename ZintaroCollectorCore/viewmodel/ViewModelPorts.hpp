#pragma once
// Ports the view model holds beside the shared ones: the workbook export (and, from the
// turbo model, the turbo engine's reading side).

#include <filesystem>

#include "support/Json.hpp"
#include "support/Uuid.hpp"
#include "turbo/model/TurboCollectionModels.hpp"
#include "turbo/model/TurboProgressReading.hpp"

namespace zintaro {

// Writes one run's workbook; blocking, throws any failure of reading or writing.
class ExportExecuting {
public:
    virtual ~ExportExecuting() = default;
    virtual std::filesystem::path exportRun(const Uuid& runID, const std::filesystem::path& destination) = 0;
};

}  // namespace zintaro
