#pragma once
// Opening a batch when a turbo run starts or resumes (leases handed back, the batch found or
// created, interrupted finalisations finished, stray raw files removed, the mosaic rebuilt,
// pending rescans queued again, unsealed card observations detected again), the snapshots
// the coordinator polls, and the count of raw frame bytes on disk.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "storage/CollectionRepositoryProtocol.hpp"
#include "support/Clock.hpp"
#include "turbo/coordinator/TurboCollectionCoordinatingPorts.hpp"
#include "turbo/coordinator/TurboCollectionCoordinatorRecords.hpp"
#include "turbo/evidence/TurboRescanPlanner.hpp"
#include "turbo/model/TurboFramePersisting.hpp"
#include "turbo/model/TurboFrameStore.hpp"
#include "turbo/ports/FileSystemDiskCapacityProvider.hpp"
#include "turbo/ports/TurboProductionMosaicState.hpp"

namespace zintaro {

class TurboProductionRecoveryDriving {
public:
    virtual ~TurboProductionRecoveryDriving() = default;
    virtual TurboCollectionRecovery openBatch(const TurboCollectionRunContext& run) = 0;
    virtual TurboBackpressureSnapshot backpressureSnapshot(const TurboCollectionBatchContext& context) = 0;
    virtual void recordStoredRawFrame(const TurboFrameRecord& record) = 0;
    virtual void recordRemovedRawFrame(const TurboFrameRecord& record) noexcept = 0;
    virtual TurboCompletionSnapshot completionSnapshot(const TurboCollectionBatchContext& context) = 0;
    // Once the batch's end is proven, bounds the coverage it needs at the end of its section
    // (a logical height): true when the frames placed prove the list down to there and the
    // bands past it were dropped.
    virtual bool boundCoverageAtSectionEnd(const TurboCollectionBatchContext& context, double sectionEnd) {
        (void)context;
        (void)sectionEnd;
        return false;
    }
};

class TurboProductionRecoveryDriver final : public TurboProductionRecoveryDriving {
public:
    static constexpr double leaseTimeoutSeconds = 30;
    static constexpr double wakeUpMarginSeconds = 0.001;

    TurboProductionRecoveryDriver(std::shared_ptr<TurboFramePersisting> persistence,
                                  std::shared_ptr<TurboFrameStore> frameStore,
                                  std::shared_ptr<TurboCardDetecting> cardDetector,
                                  std::shared_ptr<TurboRescanPlanner> rescanPlanner,
                                  std::shared_ptr<DiskCapacityProviding> diskCapacity, std::filesystem::path turboRoot,
                                  TurboCategoryBatch initialBatch, std::shared_ptr<TurboProductionMosaicState> mosaicState,
                                  double calibratedCardHeight, std::shared_ptr<Clock> clock = SystemClock::shared());

    TurboCollectionRecovery openBatch(const TurboCollectionRunContext& run) override;
    TurboBackpressureSnapshot backpressureSnapshot(const TurboCollectionBatchContext& context) override;
    void recordStoredRawFrame(const TurboFrameRecord& record) override;
    void recordRemovedRawFrame(const TurboFrameRecord& record) noexcept override;
    TurboCompletionSnapshot completionSnapshot(const TurboCollectionBatchContext& context) override;
    bool boundCoverageAtSectionEnd(const TurboCollectionBatchContext& context, double sectionEnd) override;

    uint64_t temporaryRawBytes() const { return rawDiskAccounting_.currentBytes(); }

    // Where the wait for an interrupted run's leases is told: the notice every second with the
    // seconds left, the log at its start and every ten seconds.
    void announceLeaseWaits(std::function<void(const std::string&)> notice,
                            std::function<void(const CollectionLogEvent&)> log);

private:
    void restoreLeasesAfterExpiry(const Uuid& runID);
    void resumePendingFrameFinalizations(const Uuid& runID, const Uuid& batchID);

    const std::shared_ptr<TurboFramePersisting> persistence_;
    const std::shared_ptr<TurboFrameStore> frameStore_;
    const std::shared_ptr<TurboCardDetecting> cardDetector_;
    const std::shared_ptr<TurboRescanPlanner> rescanPlanner_;
    const std::shared_ptr<DiskCapacityProviding> diskCapacity_;
    const std::filesystem::path turboRoot_;
    const TurboCategoryBatch initialBatch_;
    const std::shared_ptr<TurboProductionMosaicState> mosaicState_;
    const double calibratedCardHeight_;
    const std::shared_ptr<Clock> clock_;
    TurboRawDiskAccounting rawDiskAccounting_;
    std::function<void(const std::string&)> leaseWaitNotice_;
    std::function<void(const CollectionLogEvent&)> leaseWaitLog_;
};

}  // namespace zintaro
