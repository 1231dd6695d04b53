#pragma once
// The view model's export port: writes one run's workbook at a destination the user chose.

#include <filesystem>

#include "support/Uuid.hpp"

namespace zintaro {

class ExportExecuting {
public:
    virtual ~ExportExecuting() = default;
    // Blocks until the workbook is written; returns its path. Throws the exporter's and the
    // store's errors unchanged.
    virtual std::filesystem::path exportWorkbook(const Uuid& runID, const std::filesystem::path& destination) = 0;
};

}  // namespace zintaro
