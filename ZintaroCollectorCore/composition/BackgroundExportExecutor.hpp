#pragma once
// Runs a workbook export on a thread of its own, so the blocking file and zip work never runs
// on the caller's thread of the view model.

#include <memory>

#include "composition/ExportExecuting.hpp"
#include "export/ExcelExporter.hpp"
#include "storage/AppPaths.hpp"
#include "storage/CollectionRepositoryProtocol.hpp"

namespace zintaro {

class BackgroundExportExecutor final : public ExportExecuting {
public:
    BackgroundExportExecutor(std::shared_ptr<CollectionRepositoryProtocol> repository, ExcelExporter exporter,
                             AppPaths paths)
        : repository(std::move(repository)), exporter(std::move(exporter)), paths(std::move(paths)) {}

    // Reads the run's rows and exports them with the run's folder as the images root, on a
    // detached worker that finishes its export even when the caller stops waiting for it.
    // One attempt; errors come back unchanged.
    std::filesystem::path exportWorkbook(const Uuid& runID, const std::filesystem::path& destination);
    std::filesystem::path exportRun(const Uuid& runID, const std::filesystem::path& destination) override {
        return exportWorkbook(runID, destination);
    }

    std::shared_ptr<CollectionRepositoryProtocol> repository;
    ExcelExporter exporter;
    AppPaths paths;
};

}  // namespace zintaro
