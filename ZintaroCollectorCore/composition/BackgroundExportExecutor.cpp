#include "composition/BackgroundExportExecutor.hpp"

#include <future>
#include <thread>

namespace zintaro {

std::filesystem::path BackgroundExportExecutor::exportWorkbook(const Uuid& runID,
                                                               const std::filesystem::path& destination) {
    const std::filesystem::path imagesRoot = paths.root / AppPaths::taskDirectoryName / runID.uppercaseString();

    // The worker owns copies of everything it uses, so it may outlive this call and the
    // executor.
    std::promise<std::filesystem::path> result;
    auto future = result.get_future();
    std::thread([result = std::move(result), repository = repository, exporter = exporter, runID, imagesRoot,
                 destination]() mutable {
        try {
            const auto rows = repository->exportRows(runID);
            result.set_value(exporter.exportWorkbook(rows, imagesRoot, destination));
        } catch (...) {
            result.set_exception(std::current_exception());
        }
    }).detach();
    return future.get();
}

}  // namespace zintaro
