#pragma once
// The production ports over in-memory collaborators that record what the ports ask of them:
// the fixture of the ports' tests.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "PortFakes.hpp"
#include "support/Task.hpp"
#include "turbo/ports/TurboCollectionProductionPorts.hpp"

namespace zintaro::porttest {

// The durable store in memory, recording every call the ports make by name.
class PortPersistence final : public FakePersistence {
public:
    std::vector<std::string> calls;
    std::vector<TurboCategoryBatch> createdBatches;
    std::vector<std::optional<double>> batchEndTimes;
    std::vector<std::vector<TurboFrameRecord>> frameLeases;  // answers, in order
    std::exception_ptr appendError;
    std::vector<TurboCardRescanRequirement> requirements;
    std::vector<std::vector<uint64_t>> anchorHashes;
    std::vector<std::pair<Uuid, int64_t>> reconciled;
    std::vector<TurboPersistedCard> cardLeases;

    void note(const std::string& call) {
        std::lock_guard lock(mutex);
        calls.push_back(call);
    }
    void createBatch(const TurboCategoryBatch& batch) override {
        note("createBatch");
        createdBatches.push_back(batch);
    }
    void updateBatchState(const Uuid&, TurboBatchState, std::optional<double> endedAt) override {
        note("updateBatchState");
        batchEndTimes.push_back(endedAt);
    }
    void appendFrame(const TurboFrameRecord&) override {
        note("appendFrame");
        if (appendError) std::rethrow_exception(appendError);
    }
    // Runs after a frame is taken from the store, before the lease returns to the ports.
    std::function<void(const std::vector<TurboFrameRecord>&)> afterFrameLease;
    std::vector<TurboFrameRecord> leasePendingFrames(const Uuid&, int64_t, const Uuid&, double) override {
        note("leasePendingFrames");
        std::vector<TurboFrameRecord> next;
        {
            std::lock_guard lock(mutex);
            if (frameLeases.empty()) return {};
            next = frameLeases.front();
            frameLeases.erase(frameLeases.begin());
        }
        if (afterFrameLease) afterFrameLease(next);
        return next;
    }
    void upsertPlacement(const TurboFramePlacement&) override { note("upsertPlacement"); }
    void upsertCoverage(const Uuid&, const Uuid&, const TurboCoverageEvidence&) override { note("upsertCoverage"); }
    void upsertCategoryEvidence(const TurboCategoryEvidence&) override { note("upsertCategoryEvidence"); }
    void upsertCard(const TurboCardEvidence&) override { note("upsertCard"); }
    void markCardRetryable(const Uuid&, const Uuid&, const std::string&) override { note("markCardRetryable"); }
    void markFrameRawRemoved(const Uuid&) override { note("markFrameRawRemoved"); }
    void markCardCommitted(const Uuid& id, const Uuid& leaseID, int64_t segment, double) override {
        note("markCardCommitted");
        if (markError) std::rethrow_exception(std::exchange(markError, nullptr));
        committedCards.emplace_back(id, leaseID, segment);
    }
    std::exception_ptr markError;  // the next marking fails with it
    std::vector<std::tuple<Uuid, Uuid, int64_t>> committedCards;
    bool reconcileCommittedMarker(const Uuid& id, int64_t segment, double) override {
        note("reconcileCommittedMarker");
        reconciled.emplace_back(id, segment);
        return true;
    }
    std::vector<TurboPersistedCard> leasePendingCards(const Uuid&, const Uuid&, int64_t, const Uuid& leaseID,
                                                      double) override {
        note("leasePendingCards");
        auto leased = cardLeases;
        for (auto& card : leased) card.leaseID = leaseID;
        return leased;
    }
    TurboRescanTask enqueueIncompleteCardRescan(const Uuid& runID, const Uuid& batchID,
                                                const TurboCardRescanRequirement& requirement,
                                                const std::vector<uint64_t>& hashes, double createdAt) override {
        note("enqueueIncompleteCardRescan");
        requirements.push_back(requirement);
        anchorHashes.push_back(hashes);
        TurboRescanTask task;
        task.id = Uuid::random();
        task.runID = runID;
        task.batchID = batchID;
        task.interval = requirement.interval;
        task.reason = TurboRescanReason::incompleteCardEvidence;
        task.expectedAnchorHashes = hashes;
        task.observedFrameIDs = requirement.observedFrameIDs;
        task.createdAt = createdAt;
        return task;
    }
};

class CountingRecovery final : public TurboProductionRecoveryDriving {
public:
    TurboCollectionRecovery openBatch(const TurboCollectionRunContext&) override { return recovered; }
    TurboCollectionRecovery recovered;
    TurboBackpressureSnapshot backpressureSnapshot(const TurboCollectionBatchContext&) override {
        TurboBackpressureSnapshot snapshot;
        snapshot.pendingFrameCount = 3;
        snapshot.temporaryRawBytes = rawBytes;
        return snapshot;
    }
    void recordStoredRawFrame(const TurboFrameRecord& record) override {
        rawBytes += TurboFrameStore::persistedByteCount(record);
    }
    void recordRemovedRawFrame(const TurboFrameRecord& record) noexcept override {
        const uint64_t bytes = TurboFrameStore::persistedByteCount(record);
        rawBytes = rawBytes > bytes ? rawBytes - bytes : 0;
    }
    TurboCompletionSnapshot completionSnapshot(const TurboCollectionBatchContext&) override { return {}; }
    std::atomic<uint64_t> rawBytes{0};
};

// Analyses in the order asked, optionally failing one frame's analysis.
class OrderedFrameProcessor final : public TurboProductionFrameProcessing {
public:
    // Selects every frame, as a record of its identifier and sequence.
    std::optional<TurboFrameSelection> selectFrame(const TurboCapturedFrame& frame,
                                                   const TurboCollectionBatchContext& context) override {
        TurboFrameRecord record = frameRecord(static_cast<int>(frame.sequence), frame.capturedAt);
        return TurboFrameSelection{context, frame, record};
    }
    void prepareBatch(const TurboCollectionBatchContext&) override { prepared = true; }
    TurboFrameAnalysis analyzeFrame(const TurboRecognitionLease& lease) override {
        {
            std::lock_guard lock(mutex);
            analysed.push_back(lease.record.sequence);
        }
        if (lease.record.sequence == failing) throw std::runtime_error("registration failed");
        TurboFrameAnalysis analysis;
        analysis.lease = lease;
        analysis.commitSegment = lease.record.sequence;
        return analysis;
    }
    std::optional<TurboStationaryProofResult> recoverAnchoredRescan(const TurboRescanPlan&,
                                                                    const TurboCollectionBatchContext&) override {
        return std::nullopt;
    }
    TurboStationaryProofResult prepareAnchoredRescan(const TurboStationaryProofRequest& request,
                                                     const TurboRescanPlan&) override {
        ++anchoredProofs;
        return {request, std::nullopt, std::nullopt};
    }
    std::vector<int64_t> analysedSequences() {
        std::lock_guard lock(mutex);
        return analysed;
    }
    std::mutex mutex;
    std::vector<int64_t> analysed;
    int64_t failing = -1;
    bool prepared = false;
    int anchoredProofs = 0;
};

class RecordingCategory final : public TurboProductionCategoryProcessing {
public:
    void prepareBatch(const TurboCollectionBatchContext&) override { prepared = true; }
    TurboScanStatus scanStatus(const TurboCollectionBatchContext&, const TurboFrameRecord&,
                               const std::optional<BgraImage>& shown) override {
        shownPixels.push_back(shown ? shown->data() : nullptr);
        return {};
    }
    TurboStationaryProofResult analyzeStationaryProof(const TurboStationaryProofRequest& request) override {
        ++proofs;
        return {request, std::nullopt, std::nullopt};
    }
    // Keeps the observations above 500 and notes each frame it saw.
    void limitToSection(TurboFrameAnalysis& analysis) override {
        limited.push_back(analysis.lease.record.id);
        std::erase_if(analysis.observations, [](const TurboCardObservation& o) { return o.logicalRect.y >= 500; });
    }
    std::optional<double> sectionEnd(const Uuid&) override { return end; }
    bool prepared = false;
    int proofs = 0;
    std::optional<double> end;  // the heading under the batch's section, once known
    std::vector<Uuid> limited;
    std::vector<const uint8_t*> shownPixels;  // of each list-end check; null without pixels
};

class ScriptedNavigation final : public TurboProductionNavigationProcessing {
public:
    void requestScroll(const TurboScrollDirective&, const TurboCollectionBatchContext&) override {}
    TurboCategoryNavigationResult advanceNavigation(const TurboCollectionBatchContext&) override { return answer; }
    void enterCategory(const TurboCollectionBatchContext& context) override {
        if (enterError) std::rethrow_exception(enterError);
        entered.push_back(context.batch.category);
    }
    void revokeNavigation() noexcept override { ++revocations; }
    TurboCategoryNavigationResult answer = TurboCategoryNavigationResult::complete();
    int revocations = 0;
    std::vector<CategoryPath> entered;
    std::exception_ptr enterError;
};

class IdleRescans final : public TurboProductionRescanProcessing {
public:
    std::optional<TurboRescanPlan> nextPlan(const TurboCollectionBatchContext&) override { return std::nullopt; }
    void begin(const TurboRescanPlan&, const TurboCollectionBatchContext&) override {}
    void confirmExactCategory(const TurboRescanPlan&, const TurboCollectionBatchContext&) override {}
    TurboRescanAnchorDecision inspectAnchor(uint64_t, const TurboRescanPlan&,
                                            const TurboCollectionBatchContext&) override {
        return TurboRescanAnchorDecision::searching();
    }
    TurboRescanValidationSuccess validateCompletion(const TurboRescanPlan&, const TurboStationaryProofResult&,
                                                    const TurboCollectionBatchContext&) override {
        return {};
    }
    TurboRescanValidationSuccess validateIncompleteCardCompletion(const TurboRescanPlan&,
                                                                  const TurboStationaryProofResult&,
                                                                  const TurboIncompleteCardResolution&,
                                                                  const TurboCollectionBatchContext&) override {
        return {};
    }
    void complete(const TurboRescanPlan&, const TurboRescanValidationSuccess&,
                  const TurboCollectionBatchContext&) override {}
    void fail(const TurboRescanPlan&, const TurboRescanError&) noexcept override {}
    void revokeNavigation() noexcept override { ++revocations; }
    void listRestsAtEnd(const TurboCollectionBatchContext&) override { ++endsAtRest; }
    int revocations = 0;
    int endsAtRest = 0;
};

class CommitStore final : public CollectionRepositoryProtocol {
public:
    void migrate() override {}
    void updateRunMetadata(const Uuid&, const std::string&) override {}
    void activateRun(const Uuid&) override {}
    CommitResult commitScreen(const ScreenCommit&) override { return {}; }
    CommitResult commitTurboCard(const Uuid& cardID, const ScreenCommit&) override {
        committedCards.push_back(cardID);
        return {1, 0, 1};
    }
    bool hasCommittedTurboCard(const Uuid& cardID, const Uuid&) override { return committed.count(cardID) > 0; }
    std::optional<Checkpoint> resumeCheckpoint(const Uuid&) override { return std::nullopt; }
    std::optional<ResumableRun> latestResumableRun() override { return std::nullopt; }
    void markRunTerminal(const Uuid&, CollectionRunTerminalState) override {}
    std::vector<ExportRow> exportRows(const Uuid&) override { return {}; }
    ProductDeletionResult deleteProduct(const Uuid&, const Uuid&) override { return {}; }
    ProductDeletionResult deleteAllProducts(const Uuid&) override { return {}; }
    std::set<Uuid> committed;
    std::vector<Uuid> committedCards;
};

struct PortsFixture {
    std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("zintaro-ports-" + Uuid::random().uppercaseString());
    AppPaths paths{root};
    std::shared_ptr<TurboFrameStore> frameStore = std::make_shared<TurboFrameStore>(paths, kRun);
    std::shared_ptr<PortPersistence> store = std::make_shared<PortPersistence>();
    std::shared_ptr<CommitStore> collection = std::make_shared<CommitStore>();
    std::shared_ptr<CountingRecovery> recovery = std::make_shared<CountingRecovery>();
    std::shared_ptr<OrderedFrameProcessor> frames = std::make_shared<OrderedFrameProcessor>();
    std::shared_ptr<RecordingCategory> category = std::make_shared<RecordingCategory>();
    std::shared_ptr<ScriptedNavigation> navigation = std::make_shared<ScriptedNavigation>();
    std::shared_ptr<IdleRescans> rescans = std::make_shared<IdleRescans>();
    std::shared_ptr<TurboRescanPlanner> planner = std::make_shared<TurboRescanPlanner>();
    std::shared_ptr<HookClock> clock = std::make_shared<HookClock>();
    std::unique_ptr<TurboCollectionProductionPorts> ports = make(planner);

    std::unique_ptr<TurboCollectionProductionPorts> make(std::shared_ptr<TurboRescanPlanner> withPlanner) {
        return std::make_unique<TurboCollectionProductionPorts>(TurboCollectionProductionPorts::Dependencies{
            frameStore, store, collection, recovery, frames, category, navigation, rescans, std::move(withPlanner),
            64, clock});
    }
    ~PortsFixture() {
        ports.reset();
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    TurboFrameSelection selection(int n) {
        TurboFrameSelection s;
        s.context = batchContext();
        s.record = frameRecord(n, at(n));
        s.capturedFrame.id = s.record.id;
        s.capturedFrame.sequence = n;
        s.capturedFrame.pixelBuffer = BgraImage::filled(40, 80, 1, 2, 3);
        s.capturedFrame.capturedAt = s.record.capturedAt;
        return s;
    }
    std::filesystem::path rawFile(int n) { return root / "runs" / kRun.uppercaseString() / frameRecord(n, at(n)).relativePath; }
    size_t rawFileCount() {
        size_t count = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
            if (entry.path().extension() == ".bgra") ++count;
        return count;
    }
};

inline void expectBinding(const std::function<void()>& call, const std::string& label) {
    try {
        call();
        ADD_FAILURE() << label << ": no error";
    } catch (const TurboCollectionError& error) {
        EXPECT_EQ(error.kind(), TurboCollectionError::Case::invalidLifecycleBinding) << label;
    }
}

}  // namespace zintaro::porttest
