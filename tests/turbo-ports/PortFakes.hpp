#pragma once
// Small hand-written stand-ins for the production ports' collaborators.

#include <algorithm>
#include <cstdio>
#include <functional>
#include <set>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "navigation/CategoryTraversing.hpp"
#include "navigation/NavigationController.hpp"
#include "recognition/CategoryFrameAnalysis.hpp"
#include "recognition/OCRService.hpp"
#include "recognition/ScreenRecognizing.hpp"
#include "support/Clock.hpp"
#include "turbo/coordinator/TurboCollectionCoordinatorRecords.hpp"
#include "turbo/model/TurboFrameLoading.hpp"
#include "turbo/model/TurboFramePersisting.hpp"

namespace zintaro::porttest {

inline Uuid uuid(const char* text) { return *Uuid::parse(text); }
inline const Uuid kRun = uuid("11111111-1111-4111-8111-111111111111");
inline const Uuid kBatch = uuid("22222222-2222-4222-8222-222222222222");
inline const Uuid kOtherBatch = uuid("33333333-3333-4333-8333-333333333333");
inline constexpr int32_t kPID = 4242;

inline Uuid frameID(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "F0000000-0000-4000-8000-%012d", n);
    return uuid(text);
}

// Seconds since 1970 on the capture-time grid.
inline double at(double offset) { return 1'765'000'000.0 + offset; }

inline TurboCollectionBatchContext batchContext(CategoryPath category = CategoryPath("水果", "苹果梨"),
                                                const Uuid& batchID = kBatch) {
    TurboCollectionBatchContext context;
    context.run.runID = kRun;
    context.run.window = WindowDescriptor{77, kPID, "sim", "Phone", true, Rect{100, 50, 400, 800}};
    context.batch.id = batchID;
    context.batch.runID = kRun;
    context.batch.category = std::move(category);
    context.batch.navigationEpoch = 4;
    context.batch.startedAt = at(0);
    return context;
}

inline TurboFrameRecord frameRecord(int n, double capturedAt, uint64_t visualHash = 0, const Uuid& batchID = kBatch) {
    TurboFrameRecord r;
    r.id = frameID(n);
    r.runID = kRun;
    r.batchID = batchID;
    r.sequence = n;
    r.capturedAt = capturedAt;
    r.width = 40;
    r.height = 80;
    r.bytesPerRow = 160;
    r.contentRect = {0, 0, 40, 80};
    r.scaleFactor = 1;
    r.sourceListRect = {0, 20, 40, 60};
    r.visualHash = visualHash;
    r.relativePath = "turbo/frames/" + r.id.uppercaseString() + ".bgra";
    r.sharpnessRatio = 1;
    return r;
}

// Answers loads with a plain picture and counts them.
class FakeFrameLoading final : public TurboFrameLoading {
public:
    BgraImage load(const TurboFrameRecord& record) override {
        std::lock_guard lock(mutex);
        loads.push_back(record.id);
        if (missing.count(record.id)) throw std::runtime_error("missing frame file");
        if (const auto picture = pictures.find(record.id); picture != pictures.end()) return picture->second;
        const auto blue = static_cast<uint8_t>(distinctPixels ? record.sequence : 1);
        return BgraImage::filled(static_cast<int>(record.width), static_cast<int>(record.height), blue, 2, 3);
    }
    std::mutex mutex;
    std::vector<Uuid> loads;
    std::set<Uuid> missing;
    bool distinctPixels = false;  // each frame's pixels told apart by its sequence
    std::map<Uuid, BgraImage> pictures;  // frames that show a picture of their own
};

// Reads each frame as scripted by its identifier.
class FakeScreenReader final : public ScreenRecognizing,
                               public CategoryFrameAnalyzing,
                               public SecondaryCategoryFrameAnalyzing {
public:
    struct Reading {
        bool bottomMarker = false;
        std::optional<std::string> header;  // the confirmed category label
        std::optional<std::string> primary, secondary;
        std::vector<std::string> products;  // the category of each product read, top to bottom
        std::vector<SectionHeadingOnScreen> headings;
        std::optional<std::string> highlightedChip;  // the chip row's own highlight, where it differs
        std::optional<std::string> chipRowAlone;     // the row read without the panel; none: cannot
    };
    RecognizedScreen recognize(const CapturedFrame& frame, const std::string& category) override {
        std::lock_guard lock(mutex);
        ++screenReads;
        lastCategory = category;
        if (unanswered.count(frame.id)) throw OCRServiceError(OCRServiceError::Case::requestTimedOut);
        const Reading& r = readings.at(frame.id);
        RecognizedScreen screen;
        screen.hasBottomMarker = r.bottomMarker;
        if (r.header) screen.confirmedCategory = ConfirmedCategory{"", *r.header};
        for (const auto& category : r.products) {
            ProductDraft product;
            product.category = category;
            screen.products.push_back(product);
        }
        screen.sectionHeadings = r.headings;
        return screen;
    }
    CategoryFrameAnalysis analyzeCategories(const CapturedFrame& frame) override {
        return rail(frame, &Reading::primary);
    }
    CategoryFrameAnalysis analyzeSecondaryCategories(const CapturedFrame& frame) override {
        {
            std::lock_guard lock(mutex);
            ++wholeSecondaryReads;
        }
        return rail(frame, &Reading::secondary);
    }
    std::optional<CategoryFrameAnalysis> analyzeSecondaryChipRow(const CapturedFrame& frame) override {
        std::lock_guard lock(mutex);
        ++chipRowReads;
        const auto& row = readings.at(frame.id).chipRowAlone;
        if (!row) return std::nullopt;
        CategoryFrameAnalysis analysis;
        analysis.selectedCategory = ConfirmedCategory{"", *row};
        return analysis;
    }

    std::mutex mutex;
    std::map<Uuid, Reading> readings;
    std::set<Uuid> unanswered;  // frames whose reading the recogniser does not answer in time
    int screenReads = 0;
    int railReads = 0;
    int wholeSecondaryReads = 0, chipRowReads = 0;
    std::string lastCategory;

private:
    CategoryFrameAnalysis rail(const CapturedFrame& frame, std::optional<std::string> Reading::*which) {
        std::lock_guard lock(mutex);
        ++railReads;
        CategoryFrameAnalysis analysis;
        const auto& label = readings.at(frame.id).*which;
        if (label) analysis.selectedCategory = ConfirmedCategory{"", *label};
        if (const auto& chip = readings.at(frame.id).highlightedChip; chip && which == &Reading::secondary)
            analysis.highlightedChip = ConfirmedCategory{"", *chip};
        return analysis;
    }
};

// The durable store, in memory, for what the ports read; every other operation fails loudly.
class FakePersistence : public TurboFramePersisting {
public:
    [[noreturn]] static void unexpected(const char* name) { throw std::logic_error(std::string("unexpected ") + name); }

    std::mutex mutex;
    std::vector<TurboFrameRecord> frames;
    TurboRecoveryState recovery;
    std::map<Uuid, TurboCategoryProof> proofs;
    std::vector<TurboFramePlacement> upsertedPlacements;
    std::vector<TurboCoverageEvidence> upsertedCoverage;
    std::map<Uuid, std::vector<Uuid>> rescanFrameIDsByPlan;
    int loadFramesCalls = 0;
    std::vector<TurboPersistedCard> cards;
    std::map<Uuid, TurboKeptCardReading> keptReadings;
    std::vector<Uuid> completedRescans;
    std::vector<std::pair<Uuid, std::string>> ambiguous;

    void migrate() override { unexpected("migrate"); }
    void createBatch(const TurboCategoryBatch&) override { unexpected("createBatch"); }
    void updateBatchState(const Uuid&, TurboBatchState, std::optional<double>) override { unexpected("updateBatchState"); }
    void appendFrame(const TurboFrameRecord&) override { unexpected("appendFrame"); }
    void appendRescanFrame(const TurboFrameRecord&, const TurboRescanPlan&) override { unexpected("appendRescanFrame"); }
    std::vector<TurboFrameRecord> leasePendingFrames(const Uuid&, int64_t, const Uuid&, double) override {
        unexpected("leasePendingFrames");
    }
    std::vector<TurboFrameRecord> leasePendingFrames(const Uuid&, const std::vector<Uuid>&, int64_t, const Uuid&,
                                                     double) override {
        unexpected("leasePendingFrames");
    }
    void completeFrame(const Uuid&, const Uuid&) override { unexpected("completeFrame"); }
    void completeFrame(const Uuid&, const Uuid&, int64_t) override { unexpected("completeFrame"); }
    std::vector<TurboPendingFrameFinalization> loadPendingFrameFinalizations(const Uuid&, const Uuid&) override {
        unexpected("loadPendingFrameFinalizations");
    }
    void saveFinalizationWatermark(const TurboPendingFrameFinalization&) override { unexpected("saveFinalizationWatermark"); }
    void markFrameRawRemoved(const Uuid&) override { unexpected("markFrameRawRemoved"); }
    void markFrameAmbiguous(const Uuid& id, const Uuid&, const std::string& reason) override {
        std::lock_guard lock(mutex);
        ambiguous.emplace_back(id, reason);
    }
    void upsertPlacement(const TurboFramePlacement& placement) override {
        std::lock_guard lock(mutex);
        upsertedPlacements.push_back(placement);
    }
    void upsertCoverage(const Uuid&, const Uuid&, const TurboCoverageEvidence& evidence) override {
        std::lock_guard lock(mutex);
        upsertedCoverage.push_back(evidence);
    }
    void boundCoverageAtEnd(const Uuid&, const Uuid&, const TurboCoverageEvidence&) override {
        unexpected("boundCoverageAtEnd");
    }
    void upsertCard(const TurboCardEvidence&) override { unexpected("upsertCard"); }
    std::vector<TurboPersistedCard> leasePendingCards(const Uuid&, const Uuid&, int64_t, const Uuid&, double) override {
        unexpected("leasePendingCards");
    }
    void restoreExpiredCardLeases(const Uuid&, double) override { unexpected("restoreExpiredCardLeases"); }
    void markCardRetryable(const Uuid&, const Uuid&, const std::string&) override { unexpected("markCardRetryable"); }
    bool hasCardsNeedingHuman(const Uuid&, const Uuid&) override { unexpected("hasCardsNeedingHuman"); }
    void upsertCategoryEvidence(const TurboCategoryEvidence&) override { unexpected("upsertCategoryEvidence"); }
    TurboCategoryProof loadCategoryProof(const Uuid& batchID) override {
        std::lock_guard lock(mutex);
        auto found = proofs.find(batchID);
        if (found != proofs.end()) return found->second;
        TurboCategoryProof empty;
        empty.batchID = batchID;
        return empty;
    }
    void markCardCommitted(const Uuid&, int64_t, double) override { unexpected("markCardCommitted"); }
    bool reconcileCommittedMarker(const Uuid&, int64_t, double) override { unexpected("reconcileCommittedMarker"); }
    void markCardCommitted(const Uuid&, const Uuid&, int64_t, double) override { unexpected("markCardCommitted"); }
    TurboRescanTask enqueueIncompleteCardRescan(const Uuid&, const Uuid&, const TurboCardRescanRequirement&,
                                                const std::vector<uint64_t>&, double) override {
        unexpected("enqueueIncompleteCardRescan");
    }
    void enqueueRescan(const TurboRescanTask&) override { unexpected("enqueueRescan"); }
    void completeRescan(const Uuid& id) override {
        std::lock_guard lock(mutex);
        completedRescans.push_back(id);
    }
    void saveWatermark(const Uuid&, const Uuid&, std::optional<int64_t>, std::optional<int64_t>) override {
        unexpected("saveWatermark");
    }
    void restoreExpiredLeases(const Uuid&, double) override { unexpected("restoreExpiredLeases"); }
    std::optional<double> nextLeaseExpiry(const Uuid&, double) override { unexpected("nextLeaseExpiry"); }
    std::vector<TurboFrameRecord> loadFrames(const Uuid& runID, const Uuid& batchID) override {
        std::lock_guard lock(mutex);
        ++loadFramesCalls;
        std::vector<TurboFrameRecord> result;
        for (const auto& f : frames)
            if (f.runID == runID && f.batchID == batchID) result.push_back(f);
        return result;
    }
    std::vector<Uuid> loadRescanFrameIDs(const Uuid&, const Uuid&, const TurboRescanPlan& plan) override {
        std::lock_guard lock(mutex);
        return rescanFrameIDsByPlan[plan.taskID];
    }
    std::optional<TurboKeptCardReading> keptCardReading(const Uuid& cardID) override {
        auto found = keptReadings.find(cardID);
        if (found == keptReadings.end()) return std::nullopt;
        return found->second;
    }
    std::vector<TurboPersistedCard> loadCards(const Uuid&, const Uuid&) override {
        std::lock_guard lock(mutex);
        return cards;
    }
    TurboRecoveryState recoveryState(const Uuid&) override {
        std::lock_guard lock(mutex);
        return recovery;
    }
    // The batch's placements are those of the recovery state, whichever batch is asked for.
    std::vector<TurboFramePlacement> loadBatchPlacements(const Uuid&, const Uuid&, bool rescanFrames) override {
        std::lock_guard lock(mutex);
        return rescanFrames ? recovery.rescanPlacements : recovery.placements;
    }
    TurboProgressSnapshot progress(const Uuid&) override { unexpected("progress"); }
    int64_t countFramesAwaitingAnalysis(const Uuid& runID, const Uuid& batchID) override {
        std::lock_guard lock(mutex);
        return std::count_if(frames.begin(), frames.end(), [&](const TurboFrameRecord& f) {
            const bool placed = std::any_of(upsertedPlacements.begin(), upsertedPlacements.end(),
                                            [&](const TurboFramePlacement& p) { return p.frameID == f.id; });
            return f.runID == runID && f.batchID == batchID &&
                   (f.state == TurboFrameState::pending || (f.state == TurboFrameState::processing && !placed));
        });
    }
};

// Records every scroll and click; refuses a stale permit as the real controller does.
class FakeNavigationDriver final : public NavigationDriving {
public:
    struct Scroll {
        int32_t delta;
        Point at;
        int32_t targetPID;
        bool operator==(const Scroll&) const = default;
    };
    void selectCategory(Point at, int32_t targetPID, const NavigationPermit& permit) override {
        NavigationAuthorization::requireCurrent(permit, targetPID);
        std::lock_guard lock(mutex);
        clicks.push_back(at);
    }
    void scrollList(int32_t delta, Point listCenter, int32_t targetPID, const NavigationPermit& permit) override {
        NavigationAuthorization::requireCurrent(permit, targetPID);
        std::lock_guard lock(mutex);
        scrolls.push_back({delta, listCenter, targetPID});
    }
    std::mutex mutex;
    std::vector<Scroll> scrolls;
    std::vector<Point> clicks;
};

class FakeTraverser final : public CategoryTraversing {
public:
    CategoryAdvance advance(const std::string& after, int32_t targetPID, const NavigationPermit& permit) override {
        NavigationAuthorization::requireCurrent(permit, targetPID);
        afters.push_back(after);
        return next;
    }
    ConfirmedCategory recoverConfirmedCategory(const ConfirmedCategory& confirmed, int32_t targetPID,
                                               const NavigationPermit& permit) override {
        NavigationAuthorization::requireCurrent(permit, targetPID);
        recovered.push_back(confirmed);
        return answer ? *answer : confirmed;
    }
    ConfirmedCategory enterResumedCategory(const ConfirmedCategory& category, int32_t targetPID,
                                           const NavigationPermit& permit) override {
        NavigationAuthorization::requireCurrent(permit, targetPID);
        resumed.push_back(category);
        return answer ? *answer : category;
    }
    CategoryAdvance next = CategoryAdvance::complete();
    std::optional<ConfirmedCategory> answer;
    std::vector<std::string> afters;
    std::vector<ConfirmedCategory> recovered, resumed;
};

// Sleeps no time; runs a hook during each sleep (a revocation arriving mid-sleep).
class HookClock final : public Clock {
public:
    double now() const override { return wallNow.value_or(at(0)); }
    double monotonicNow() const override { return monotonic; }
    void sleep(double seconds) override {
        sleeps.push_back(seconds);
        if (duringSleep) duringSleep();
    }
    std::vector<double> sleeps;
    std::function<void()> duringSleep;
    double monotonic = 0;  // moved by the test only
    std::optional<double> wallNow;  // at(0) unless set
};

}  // namespace zintaro::porttest
