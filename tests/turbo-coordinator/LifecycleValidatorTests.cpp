// Every record that comes back across the coordinator's port must belong to the batch it
// is working on; each row changes one field of a record that passes.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>

#include "support/Task.hpp"
#include "turbo/coordinator/TurboCoordinatorChecks.hpp"

namespace zintaro {
namespace {

using Kind = TurboStationaryProofPhase::Kind;

struct World {
    TurboCollectionBatchContext context;
    TurboFrameSelection selection;
    TurboRecognitionLease lease;
    TurboFrameAnalysis analysis;
    TurboCategoryProof proof;

    World() {
        context.run.runID = Uuid::random();
        context.run.window = {77, 1234, "com.example.mirror", "Mirror", true, Rect{0, 0, 400, 800}};
        context.batch.id = Uuid::random();
        context.batch.runID = context.run.runID;
        context.batch.category = CategoryPath("🍎 Fresh Fruit", "Apples");
        context.batch.navigationEpoch = 4;

        TurboFrameRecord record;
        record.id = Uuid::random();
        record.runID = context.run.runID;
        record.batchID = context.batch.id;
        record.sequence = 17;
        record.capturedAt = 1000.125;
        selection.context = context;
        selection.capturedFrame.id = record.id;
        selection.capturedFrame.sequence = 17;
        selection.capturedFrame.capturedAt = 1000.125;
        selection.record = record;

        lease = {context, record, Uuid::random(), true, std::nullopt};
        analysis.lease = lease;
        analysis.placement = {record.id, context.batch.id, 200, 100, std::nullopt, 0.5};
        analysis.scanWatermarkY = 300;
        analysis.commitSegment = 17;

        proof.batchID = context.batch.id;
        proof.navigationEpoch = 4;
        proof.evidence = {evidence(TurboCategoryEvidenceKind::entry), evidence(TurboCategoryEvidenceKind::end)};
    }

    TurboCategoryEvidence evidence(TurboCategoryEvidenceKind kind) const {
        TurboCategoryEvidence e;
        e.id = Uuid::random();
        e.kind = kind;
        e.batchID = context.batch.id;
        e.navigationEpoch = context.batch.navigationEpoch;
        e.primary = context.batch.category.primary;
        e.secondary = context.batch.category.secondary;
        e.selectedIdentity = context.batch.category.identity();
        if (kind == TurboCategoryEvidenceKind::divider) e.logicalY = 250;
        return e;
    }
};

struct Row {
    const char* name;
    std::function<void(World&)> change;
    bool passes;
};

void expectRows(const std::vector<Row>& rows, const std::function<void(const World&)>& validate) {
    for (const auto& row : rows) {
        World world;
        row.change(world);
        if (row.passes) {
            EXPECT_NO_THROW(validate(world)) << row.name;
            continue;
        }
        try {
            validate(world);
            ADD_FAILURE() << row.name << ": accepted";
        } catch (const TurboCollectionError& error) {
            EXPECT_EQ(error.kind(), TurboCollectionError::Case::invalidLifecycleBinding) << row.name;
        }
    }
}

TEST(LifecycleValidators, AFrameSelectionMustNameItsRunBatchAndCapturedFrame) {
    expectRows({{"unchanged", [](World&) {}, true},
                {"batch of another run", [](World& w) { w.selection.context.batch.runID = Uuid::random(); }, false},
                {"record of another run", [](World& w) { w.selection.record.runID = Uuid::random(); }, false},
                {"record of another batch", [](World& w) { w.selection.record.batchID = Uuid::random(); }, false},
                {"record of another frame", [](World& w) { w.selection.record.id = Uuid::random(); }, false},
                {"another sequence", [](World& w) { w.selection.record.sequence = 18; }, false},
                {"capture time off by a step",
                 [](World& w) { w.selection.record.capturedAt = std::nextafter(1000.125, 2000.0); }, false}},
               [](const World& w) { validateSelection(w.selection); });
}

TEST(LifecycleValidators, AnAnalysisMustAnswerItsOwnLease) {
    const double inf = std::numeric_limits<double>::infinity();
    expectRows({{"unchanged", [](World&) {}, true},
                {"watermark -0.0", [](World& w) { w.analysis.scanWatermarkY = -0.0; }, true},
                {"batch state moved on", [](World& w) { w.analysis.lease.context.batch.state = TurboBatchState::rescanning; },
                 true},
                {"another lease", [](World& w) { w.analysis.lease.leaseID = Uuid::random(); }, false},
                {"another frame", [](World& w) { w.analysis.lease.record.id = Uuid::random(); }, false},
                {"another run", [](World& w) { w.analysis.lease.context.run.runID = Uuid::random(); }, false},
                {"window with another title", [](World& w) { w.analysis.lease.context.run.window.title = "Other"; }, false},
                {"another batch", [](World& w) { w.analysis.lease.context.batch.id = Uuid::random(); }, false},
                {"placement of another frame", [](World& w) { w.analysis.placement.frameID = Uuid::random(); }, false},
                {"placement of another batch", [](World& w) { w.analysis.placement.batchID = Uuid::random(); }, false},
                {"commit segment -1", [](World& w) { w.analysis.commitSegment = -1; }, false},
                {"watermark below 0", [](World& w) { w.analysis.scanWatermarkY = -1; }, false},
                {"watermark infinite", [=](World& w) { w.analysis.scanWatermarkY = inf; }, false},
                {"watermark NaN", [](World& w) { w.analysis.scanWatermarkY = std::nan(""); }, false}},
               [](const World& w) { validateAnalysis(w.analysis, w.lease); });
}

TEST(LifecycleValidators, ACategoryProofMustBeTheBatchsOwn) {
    using K = TurboCategoryEvidenceKind;
    expectRows({{"unchanged", [](World&) {}, true},
                {"with a divider", [](World& w) { w.proof.evidence.push_back(w.evidence(K::divider)); }, true},
                {"proof of another batch", [](World& w) { w.proof.batchID = Uuid::random(); }, false},
                {"proof of another epoch", [](World& w) { w.proof.navigationEpoch = 5; }, false},
                {"evidence of another batch", [](World& w) { w.proof.evidence[0].batchID = Uuid::random(); }, false},
                {"evidence of another epoch", [](World& w) { w.proof.evidence[1].navigationEpoch = 3; }, false},
                {"another primary label", [](World& w) { w.proof.evidence[0].primary = "Fresh Fruit"; }, false},
                {"secondary differing in case only", [](World& w) { w.proof.evidence[0].secondary = "apples"; }, false},
                {"another selected identity", [](World& w) { w.proof.evidence[1].selectedIdentity = "drinks>juice"; },
                 false},
                {"an entry with a logical Y", [](World& w) { w.proof.evidence[0].logicalY = 0; }, false},
                {"two entries", [](World& w) { w.proof.evidence.push_back(w.evidence(K::entry)); }, false},
                {"a divider without a logical Y",
                 [](World& w) {
                     auto divider = w.evidence(K::divider);
                     divider.logicalY.reset();
                     w.proof.evidence.push_back(divider);
                 },
                 false},
                {"a divider above the list",
                 [](World& w) {
                     auto divider = w.evidence(K::divider);
                     divider.logicalY = -1;
                     w.proof.evidence.push_back(divider);
                 },
                 false},
                {"a divider at infinity",
                 [](World& w) {
                     auto divider = w.evidence(K::divider);
                     divider.logicalY = std::numeric_limits<double>::infinity();
                     w.proof.evidence.push_back(divider);
                 },
                 false}},
               [](const World& w) { validateCategoryProof(w.proof, w.context, false); });
}

bool accepts(const std::function<void()>& validate) {
    try {
        validate();
        return true;
    } catch (const TurboCollectionError&) {
        return false;
    }
}

TEST(LifecycleValidators, OnlyAFinalProofHasExactlyOneEntryAndOneEnd) {
    struct Case {
        const char* name;
        std::vector<TurboCategoryEvidenceKind> kinds;
        bool passesUnfinished, passesFinal;
    };
    using K = TurboCategoryEvidenceKind;
    for (const auto& c : {Case{"no evidence", {}, true, false}, Case{"entry only", {K::entry}, true, false},
                          Case{"entry and end", {K::entry, K::end}, true, true},
                          Case{"two ends", {K::entry, K::end, K::end}, false, false}}) {
        World w;
        w.proof.evidence.clear();
        for (auto kind : c.kinds) w.proof.evidence.push_back(w.evidence(kind));
        EXPECT_EQ(accepts([&] { validateCategoryProof(w.proof, w.context, false); }), c.passesUnfinished) << c.name;
        EXPECT_EQ(accepts([&] { validateCategoryProof(w.proof, w.context, true); }), c.passesFinal) << c.name;
    }
}

TEST(LifecycleValidators, WithoutASecondaryLabelTheIdentityIsThePrimarysAlone) {
    World w;
    w.context.batch.category = CategoryPath("Hot Drinks 🍵", "");
    w.proof.evidence = {w.evidence(TurboCategoryEvidenceKind::entry)};
    EXPECT_EQ(w.proof.evidence[0].selectedIdentity, "hotdrinks");
    EXPECT_NO_THROW(validateCategoryProof(w.proof, w.context, false));
}

// A stationary proof result answering a request of the given phase.
struct ProofRow {
    const char* name;
    Kind phase;
    std::function<void(World&, TurboStationaryProofRequest&, TurboStationaryProofResult&)> change;
    bool passes;
};

TurboStationaryProofRequest requestOf(const World& w, Kind kind) {
    const TurboLogicalInterval interval{400, 520};
    TurboStationaryProofRequest request;
    request.context = w.context;
    for (int i = 0; i < 3; ++i) {
        TurboFrameRecord record;
        record.id = Uuid::random();
        record.runID = w.context.run.runID;
        record.batchID = w.context.batch.id;
        record.sequence = 30 + i;
        record.capturedAt = 2000 + 0.125 * i;
        request.frames.push_back({w.context, std::nullopt, record});
    }
    switch (kind) {
        case Kind::entry: request.phase = TurboStationaryProofPhase::entry(); break;
        case Kind::end: request.phase = TurboStationaryProofPhase::end(); break;
        case Kind::rescan: {
            TurboRescanTask task;
            task.id = Uuid::random();
            task.runID = w.context.run.runID;
            task.batchID = w.context.batch.id;
            task.interval = interval;
            request.phase = TurboStationaryProofPhase::rescan(task, interval);
            break;
        }
        case Kind::plannedRescan:
            request.phase = TurboStationaryProofPhase::plannedRescan(
                TurboRescanPlan(Uuid::random(), std::nullopt, w.context.batch.category, interval, {}, 3), interval);
            break;
    }
    return request;
}

TurboStationaryProofResult answerTo(const World& w, const TurboStationaryProofRequest& request) {
    TurboStationaryProofResult result{request, std::nullopt, std::nullopt};
    if (request.phase.isRescan()) {
        TurboCoverageEvidence coverage;
        coverage.interval = request.phase.anchoredInterval;
        for (const auto& frame : request.frames) {
            coverage.frameIDs.push_back(frame.record.id);
            coverage.captureTimes.push_back(frame.record.capturedAt);
        }
        result.coverageEvidence = coverage;
    } else {
        result.categoryEvidence = w.evidence(request.phase.kind == Kind::entry ? TurboCategoryEvidenceKind::entry
                                                                               : TurboCategoryEvidenceKind::end);
    }
    return result;
}

TEST(LifecycleValidators, AStationaryProofMustAnswerItsOwnRequest) {
    using R = TurboStationaryProofRequest;
    using P = TurboStationaryProofResult;
    const std::vector<ProofRow> rows{
        {"entry unchanged", Kind::entry, [](World&, R&, P&) {}, true},
        {"end unchanged", Kind::end, [](World&, R&, P&) {}, true},
        {"rescan unchanged", Kind::rescan, [](World&, R&, P&) {}, true},
        {"planned rescan unchanged", Kind::plannedRescan, [](World&, R&, P&) {}, true},
        {"batch state moved on", Kind::end,
         [](World&, R&, P& p) { p.request.context.batch.state = TurboBatchState::recognizing; }, true},
        {"answers another phase", Kind::entry, [](World&, R&, P& p) { p.request.phase = TurboStationaryProofPhase::end(); },
         false},
        {"answers another run", Kind::entry, [](World&, R&, P& p) { p.request.context.run.runID = Uuid::random(); }, false},
        {"answers another window", Kind::end, [](World&, R&, P& p) { p.request.context.run.window.windowID = 78; }, false},
        {"answers another batch", Kind::end, [](World&, R&, P& p) { p.request.context.batch.id = Uuid::random(); }, false},
        {"answers with frames in another order", Kind::entry,
         [](World&, R&, P& p) { std::swap(p.request.frames[0], p.request.frames[1]); }, false},
        {"answers with another frame", Kind::end, [](World&, R&, P& p) { p.request.frames[2].record.id = Uuid::random(); },
         false},
        {"entry proof that is an end", Kind::entry,
         [](World&, R&, P& p) { p.categoryEvidence->kind = TurboCategoryEvidenceKind::end; }, false},
        {"entry proof without evidence", Kind::entry, [](World&, R&, P& p) { p.categoryEvidence.reset(); }, false},
        {"end proof with a logical Y", Kind::end, [](World&, R&, P& p) { p.categoryEvidence->logicalY = 10; }, false},
        {"entry proof also carrying coverage", Kind::entry,
         [](World& w, R&, P& p) { p.coverageEvidence = answerTo(w, requestOf(w, Kind::rescan)).coverageEvidence; },
         false},
        {"end proof of another epoch", Kind::end, [](World&, R&, P& p) { p.categoryEvidence->navigationEpoch = 9; }, false},
        {"entry proof of another category", Kind::entry,
         [](World&, R&, P& p) { p.categoryEvidence->secondary = "Pears"; }, false},
        {"entry proof selecting another identity", Kind::entry,
         [](World&, R&, P& p) { p.categoryEvidence->selectedIdentity = "freshfruit"; }, false},
        {"rescan task of another batch", Kind::rescan,
         [](World&, R& r, P& p) {
             r.phase.task->batchID = Uuid::random();
             p.request.phase = r.phase;
         },
         false},
        {"rescan task of another run", Kind::rescan,
         [](World&, R& r, P& p) {
             r.phase.task->runID = Uuid::random();
             p.request.phase = r.phase;
         },
         false},
        {"rescan anchored elsewhere than its task", Kind::rescan,
         [](World&, R& r, P& p) {
             r.phase.task->interval.endY = 521;
             p.request.phase = r.phase;
         },
         false},
        {"rescan coverage of another interval", Kind::rescan,
         [](World&, R&, P& p) { p.coverageEvidence->interval.startY = 399; }, false},
        {"rescan coverage listing the frames in another order", Kind::rescan,
         [](World&, R&, P& p) {
             std::swap(p.coverageEvidence->frameIDs[0], p.coverageEvidence->frameIDs[2]);
             std::swap(p.coverageEvidence->captureTimes[0], p.coverageEvidence->captureTimes[2]);
         },
         false},
        {"rescan coverage that is incomplete", Kind::rescan,
         [](World&, R&, P& p) { p.coverageEvidence->containsLoadingCandidate = true; }, false},
        {"rescan proof also carrying category evidence", Kind::rescan,
         [](World& w, R&, P& p) { p.categoryEvidence = w.evidence(TurboCategoryEvidenceKind::end); }, false},
        {"planned rescan asking for 4 stationary frames", Kind::plannedRescan,
         [](World&, R& r, P& p) {
             r.phase.plan->minimumStationaryFrames = 4;
             p.request.phase = r.phase;
         },
         false},
        {"planned rescan of another category", Kind::plannedRescan,
         [](World&, R& r, P& p) {
             r.phase.plan->category = CategoryPath("🍎 Fresh Fruit", "Pears");
             p.request.phase = r.phase;
         },
         false},
        {"planned rescan anchored elsewhere than its plan", Kind::plannedRescan,
         [](World&, R& r, P& p) {
             r.phase.plan->logicalInterval.startY = 0;
             p.request.phase = r.phase;
         },
         false},
        {"planned rescan coverage that is missing", Kind::plannedRescan,
         [](World&, R&, P& p) { p.coverageEvidence.reset(); }, false},
    };
    for (const auto& row : rows) {
        World w;
        auto request = requestOf(w, row.phase);
        auto result = answerTo(w, request);
        row.change(w, request, result);
        bool passes = true;
        try {
            validateProofResult(result, request);
        } catch (const TurboCollectionError& error) {
            EXPECT_EQ(error.kind(), TurboCollectionError::Case::invalidLifecycleBinding) << row.name;
            passes = false;
        }
        EXPECT_EQ(passes, row.passes) << row.name;
    }
}

TEST(LifecycleValidators, OnlyTheTasksOwnCancellationCountsAsOne) {
    EXPECT_TRUE(isCancellationError(std::make_exception_ptr(CancellationError())));
    EXPECT_TRUE(isCancellationError(std::make_exception_ptr(TurboCollectionError(TurboCollectionError::Case::cancelled))));
    for (auto other : {TurboCollectionError::Case::storageBackpressure, TurboCollectionError::Case::incompleteCategory,
                       TurboCollectionError::Case::invalidLifecycleBinding})
        EXPECT_FALSE(isCancellationError(std::make_exception_ptr(TurboCollectionError(other))));
    EXPECT_FALSE(isCancellationError(std::make_exception_ptr(std::runtime_error("disk"))));
}

}  // namespace
}  // namespace zintaro
