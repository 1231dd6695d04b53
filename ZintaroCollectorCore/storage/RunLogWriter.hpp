#pragma once
// Appends each log event of a run as one JSON line to the run's "logs/collector.jsonl" and
// rotates the file by size. Never fails its caller: an event that cannot be written is dropped.

#include <memory>
#include <mutex>
#include <string>

#include "storage/AppPaths.hpp"
#include "storage/CollectionRepositoryProtocol.hpp"
#include "support/Clock.hpp"

namespace zintaro {

class RunLogWriter final : public CollectionEventSink {
public:
    static constexpr int productionMaximumFileBytes = 20 * 1024 * 1024;
    static constexpr int productionMaximumFileCount = 5;

    RunLogWriter(AppPaths paths, int maximumFileBytes = productionMaximumFileBytes,
                 int maximumFileCount = productionMaximumFileCount, std::shared_ptr<Clock> clock = nullptr);

    void append(const CollectionLogEvent& event, const Uuid& runID);
    void record(const CollectionLogEvent& event, const Uuid& runID) override { append(event, runID); }

    int maximumFileBytes() const { return maximumFileBytes_; }
    int maximumFileCount() const { return maximumFileCount_; }
    std::filesystem::path logDirectory(const Uuid& runID) const;

    // The line written for an event (without the line feed); exposed for tests.
    std::string encodeLine(const CollectionLogEvent& event, const Uuid& runID) const;
    static bool isSecretKey(const std::string& key);

private:
    bool rotate(const std::filesystem::path& folder);

    AppPaths paths_;
    int maximumFileBytes_;
    int maximumFileCount_;
    std::shared_ptr<Clock> clock_;
    std::mutex mutex_;
};

}  // namespace zintaro
