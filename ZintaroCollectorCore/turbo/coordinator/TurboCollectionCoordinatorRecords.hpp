#pragma once
// The records and errors that cross the collection coordinator's port: run and batch
// contexts, leases, frame analyses, stationary proofs, recovery, snapshots, category
// advance, scroll directives and rescan answers.

#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/CapturedFrame.hpp"
#include "support/Uuid.hpp"
#include "turbo/model/TurboCapturedFrame.hpp"
#include "turbo/model/TurboCollectionModels.hpp"

namespace zintaro {

// ---------------------------------------------------------------------------------------
// What a turbo run tells the operator while it does something no figure shows: set by the
// part that does it, read through the engine by the dashboard.

class TurboRunNotice {
public:
    void set(std::optional<std::string> text) {
        std::lock_guard lock(mutex_);
        text_ = std::move(text);
    }
    std::optional<std::string> text() const {
        std::lock_guard lock(mutex_);
        return text_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<std::string> text_;
};

// ---------------------------------------------------------------------------------------
// Errors. what() is the Chinese description the operator reads; caseName() names the case
// for the run's log ("insufficientDisk(requiredBytes: 20000000000, availableBytes: 5)" with
// the payload from caseText()).

class TurboCollectionError : public std::exception {
public:
    enum class Case {
        insufficientDisk,
        cancelled,
        storageBackpressure,
        incompleteCategory,
        insufficientStationaryEvidence,
        invalidLifecycleBinding,
        recalibrationRequired,
        cardNeedsHuman
    };
    explicit TurboCollectionError(Case kind);
    static TurboCollectionError insufficientDisk(uint64_t requiredBytes, uint64_t availableBytes);
    // The same shortfall met while a run scans: the run stops, what it stored stays, and a
    // start continues it once `requiredBytes` are free.
    static TurboCollectionError diskNearlyFull(uint64_t requiredBytes, uint64_t availableBytes);

    Case kind() const { return kind_; }
    uint64_t requiredBytes() const { return requiredBytes_; }    // insufficientDisk only
    uint64_t availableBytes() const { return availableBytes_; }  // insufficientDisk only
    static const char* caseName(Case kind);
    // The case with its payload, for logs.
    std::string caseText() const;
    const char* what() const noexcept override { return description_.c_str(); }
    bool operator==(const TurboCollectionError& other) const {
        return kind_ == other.kind_ && requiredBytes_ == other.requiredBytes_ &&
               availableBytes_ == other.availableBytes_;
    }

private:
    Case kind_;
    uint64_t requiredBytes_ = 0;
    uint64_t availableBytes_ = 0;
    std::string description_;
};

class TurboRescanExecutionError : public std::exception {
public:
    enum class Case { invalidLifecycleBinding, invalidCoverage, affectedCardsNotValidated };
    explicit TurboRescanExecutionError(Case kind) : kind_(kind) {}
    Case kind() const { return kind_; }
    static const char* caseName(Case kind);
    static const char* description(Case kind);
    const char* what() const noexcept override { return description(kind_); }
    bool operator==(const TurboRescanExecutionError& other) const { return kind_ == other.kind_; }

private:
    Case kind_;
};

// Thrown by frame analysis for a frame it drops unanalysed (backward jitter, or a frame set
// aside as unproven while a worker held it); an ordinary outcome.
class TurboFrameAnalysisControl : public std::exception {
public:
    enum class Case { discardedBackwardJitter, setAsideUnproven };
    explicit TurboFrameAnalysisControl(Case kind = Case::discardedBackwardJitter) : kind_(kind) {}
    Case kind() const { return kind_; }
    const char* what() const noexcept override {
        return kind_ == Case::setAsideUnproven ? "setAsideUnproven" : "discardedBackwardJitter";
    }

private:
    Case kind_;
};

// ---------------------------------------------------------------------------------------
// Contexts, leases and analyses.

struct TurboCollectionRunContext {
    Uuid runID;
    WindowDescriptor window;
    bool operator==(const TurboCollectionRunContext&) const = default;
};

struct TurboCollectionBatchContext {
    TurboCollectionRunContext run;
    TurboCategoryBatch batch;
    bool operator==(const TurboCollectionBatchContext&) const = default;
};

struct TurboRecognitionLease {
    TurboCollectionBatchContext context;
    TurboFrameRecord record;
    Uuid leaseID;
    bool requiresCategoryEndProof = false;
    std::optional<TurboRescanPlan> anchoredRescanPlan;
    bool operator==(const TurboRecognitionLease&) const = default;
};

struct TurboFrameAnalysis {
    TurboRecognitionLease lease;
    TurboFramePlacement placement;
    TurboCoverageEvidence coverage;
    std::vector<TurboCardObservation> observations;
    std::vector<TurboCategoryEvidence> categoryEvidence;
    std::unordered_map<Uuid, TurboFrameRecord> frameRecords;
    std::unordered_map<Uuid, TurboFramePlacement> framePlacements;
    double scanWatermarkY = 0;
    int64_t commitSegment = 0;  // the frame's sequence
    bool allDependenciesResolved = false;
    // The batch's axis is covered, without a gap, from 0 to here. A frame's own analysis never
    // finds its lowest band covered (no earlier frame reaches that low), so a frame lying wholly
    // above this line of a later analysis has nothing left to resolve.
    double resolvedThroughY = 0;
};

// ---------------------------------------------------------------------------------------
// Frames on their way to storage and stationary proofs.

struct TurboFrameSelection {
    TurboCollectionBatchContext context;
    TurboCapturedFrame capturedFrame;
    TurboFrameRecord record;  // what the frame will be stored under
};

struct TurboPersistedFrame {
    TurboCollectionBatchContext context;
    std::optional<TurboCapturedFrame> capturedFrame;
    TurboFrameRecord record;  // as the raw-frame store returned it
};

struct TurboStationaryProofPhase {
    enum class Kind { rescan, plannedRescan, entry, end };
    Kind kind = Kind::entry;
    std::optional<TurboRescanTask> task;         // rescan
    std::optional<TurboRescanPlan> plan;         // plannedRescan
    TurboLogicalInterval anchoredInterval;       // rescan, plannedRescan

    static TurboStationaryProofPhase rescan(TurboRescanTask task, TurboLogicalInterval anchoredInterval);
    static TurboStationaryProofPhase plannedRescan(TurboRescanPlan plan, TurboLogicalInterval anchoredInterval);
    static TurboStationaryProofPhase entry();
    static TurboStationaryProofPhase end();
    bool isRescan() const { return kind == Kind::rescan || kind == Kind::plannedRescan; }
    bool operator==(const TurboStationaryProofPhase& other) const;
};

struct TurboStationaryProofRequest {
    TurboStationaryProofPhase phase;
    TurboCollectionBatchContext context;
    std::vector<TurboPersistedFrame> frames;  // the three persisted frames, in selection order
};

struct TurboStationaryProofResult {
    TurboStationaryProofRequest request;
    std::optional<TurboCategoryEvidence> categoryEvidence;  // entry, end
    std::optional<TurboCoverageEvidence> coverageEvidence;  // rescan, plannedRescan
};

// ---------------------------------------------------------------------------------------
// Recovery, snapshots and the category walk.

struct TurboCollectionRecovery {
    TurboCollectionBatchContext context;
    std::optional<TurboCategoryProof> categoryProof;
    std::vector<TurboCardObservation> replayObservations;
    std::unordered_map<Uuid, TurboFrameRecord> frameRecords;
    std::unordered_map<Uuid, TurboFramePlacement> framePlacements;
    std::optional<TurboCoverageEvidence> coverage;
    std::unordered_set<Uuid> persistedCardIDs;
    // The logical rectangles of those cards.
    std::vector<Rect> persistedCardRects;
    // The frames that stored cards not yet committed read (text and picture sources): they
    // are kept until those cards are committed.
    std::vector<Uuid> uncommittedCardFrameIDs;
    double scanWatermarkY = 0;
    std::optional<TurboProgressSnapshot> progress;
    std::vector<TurboRescanTask> pendingRescans;
    // Frames of incomplete-card rescans completed before the interruption, still pending: their
    // analyses went with it, and no lease takes them again.
    std::vector<Uuid> completedRescanFrameIDs;
    // Frames of incomplete-card rescans still pending that no stored proof names (the process
    // ended before the proof was stored, or the proof was refused): the rescan starts over.
    std::vector<Uuid> unprovenRescanFrameIDs;
    // Frames of a batch whose entry was never stored (the process ended between storing the
    // entry proof's frames and its evidence): they precede the entry the next start takes, so
    // no card can be proven from them.
    std::vector<Uuid> framesBeforeEntryIDs;
};

struct TurboCollectionRecoveryResult {
    TurboCollectionRecovery recovery;
    std::vector<Uuid> sealedCardIDs;
};

struct TurboBackpressureSnapshot {
    int64_t writerDepth = 0;          // raw-frame writes in flight
    int64_t pendingFrameCount = 0;    // frames not yet analysed (pending, or leased without analysis)
    uint64_t availableDiskBytes = 0;  // free bytes at the turbo folder
    uint64_t temporaryRawBytes = 0;   // raw bytes stored and not yet removed
    bool operator==(const TurboBackpressureSnapshot&) const = default;
};

struct TurboCompletionSnapshot {
    int64_t pendingFrameCount = 0;
    int64_t uncommittedProductCount = 0;
    int64_t coverageGapCount = 0;
    int64_t pendingRescanCount = 0;
    bool operator==(const TurboCompletionSnapshot&) const = default;
};

enum class TurboScanStatus { scanning, bottomConfirmed };

struct TurboCategoryAdvanceResult {
    enum class Kind { selected, complete, paused };
    Kind kind = Kind::complete;
    std::optional<TurboCollectionBatchContext> next;  // selected

    static TurboCategoryAdvanceResult selected(TurboCollectionBatchContext next) {
        return {Kind::selected, std::move(next)};
    }
    static TurboCategoryAdvanceResult complete() { return {Kind::complete, std::nullopt}; }
    static TurboCategoryAdvanceResult paused() { return {Kind::paused, std::nullopt}; }
    bool operator==(const TurboCategoryAdvanceResult&) const = default;
};

// Where the walk to the next category ended, before a batch exists for it.
struct TurboCategoryWalk {
    enum class Kind { selected, complete, paused };
    Kind kind = Kind::complete;
    std::optional<CategoryPath> category;  // selected

    static TurboCategoryWalk selected(CategoryPath category) { return {Kind::selected, std::move(category)}; }
    static TurboCategoryWalk complete() { return {Kind::complete, std::nullopt}; }
    static TurboCategoryWalk paused() { return {Kind::paused, std::nullopt}; }
    bool operator==(const TurboCategoryWalk&) const = default;
};

// Negative deltas scroll towards the end of the list.
struct TurboScrollDirective {
    int32_t delta = 0;
    std::chrono::duration<double> interval{0};
    bool shouldScroll = false;
    bool operator==(const TurboScrollDirective&) const = default;
};

enum class TurboCoordinatorStateUpdate { humanInput };

// ---------------------------------------------------------------------------------------
// Exact rescans.

struct TurboRescanAnchorDecision {
    enum class Kind { anchored, searching, exhausted };
    Kind kind = Kind::searching;
    std::optional<TurboLogicalInterval> interval;  // anchored

    static TurboRescanAnchorDecision anchored(TurboLogicalInterval interval) { return {Kind::anchored, interval}; }
    static TurboRescanAnchorDecision searching() { return {Kind::searching, std::nullopt}; }
    static TurboRescanAnchorDecision exhausted() { return {Kind::exhausted, std::nullopt}; }
    bool operator==(const TurboRescanAnchorDecision&) const = default;
};

struct TurboIncompleteCardResolution {
    Uuid planID;
    uint64_t structuralHash = 0;
    TurboLogicalInterval logicalInterval;
    std::vector<Uuid> sealedCardIDs;
    std::vector<Uuid> completeProofFrameIDs;
    bool operator==(const TurboIncompleteCardResolution&) const = default;
};

struct TurboRescanValidationSuccess {
    Uuid planID;
    std::vector<Uuid> taskIDs;
    Uuid batchID;
    TurboLogicalInterval interval;
    std::vector<Uuid> frameIDs;
    std::vector<Uuid> validatedCardIDs;
    bool operator==(const TurboRescanValidationSuccess&) const = default;
};

}  // namespace zintaro
