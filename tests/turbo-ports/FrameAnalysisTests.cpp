#include <gtest/gtest.h>

#include <deque>

#include "PortFakes.hpp"
#include "turbo/ports/TurboProductionFrameProcessor.hpp"

namespace zintaro {
namespace {

using namespace porttest;
using P = TurboProductionFrameProcessor;

class ScriptedRegistration final : public FrameRegistering {
public:
    FrameRegistrationResult registerFrames(const BgraImage&, const BgraImage&, const TurboPixelRect&) override {
        ++calls;
        const auto r = results.front();
        results.pop_front();
        if (!r) throw FrameRegistrationError(FrameRegistrationError::Case::insufficientOverlap);
        return *r;
    }
    // An empty result: the two frames do not overlap enough to be measured.
    std::deque<std::optional<FrameRegistrationResult>> results;
    int calls = 0;
};

// One card at the top of the list of every frame.
class CountingDetector final : public TurboCardDetecting {
public:
    std::vector<TurboCardObservation> detect(const BgraImage&, const TurboFrameRecord& frame,
                                             const TurboFramePlacement& placement) override {
        ++calls;
        TurboCardObservation o;
        o.frameID = frame.id;
        o.batchID = frame.batchID;
        o.sourceCardRect = {0, 20, 40, 30};
        o.logicalRect = {0, placement.originY, 40, 30};
        o.isComplete = true;
        o.structuralHash = 42;
        return {o};
    }
    int calls = 0;
};

FrameRegistrationResult reg(double vertical, double fast, double precise, double error, bool exact = false) {
    return {vertical, fast, precise, error, exact};
}

// Every frame is sharp and shows the list.
class SharpFrames final : public FrameQualityAnalyzing {
public:
    FrameQualityBaseline baseline(const TurboCapturedFrame&, const TurboPixelRect&) override { return {1.0, 1, 1}; }
    FrameQualityAssessment assess(const TurboCapturedFrame&, const FrameQualityBaseline& baseline,
                                  const TurboPixelRect&) override {
        return {1.0 / baseline.edgeEnergy, false, false};
    }
};

struct AnalysisFixture {
    explicit AnalysisFixture(std::shared_ptr<FakePersistence> store = std::make_shared<FakePersistence>())
        : persistence(std::move(store)) {
        processor.prepareBatch(context);
    }
    std::shared_ptr<FakePersistence> persistence;
    std::shared_ptr<FakeFrameLoading> frames = std::make_shared<FakeFrameLoading>();
    std::shared_ptr<ScriptedRegistration> registration = std::make_shared<ScriptedRegistration>();
    std::shared_ptr<CountingDetector> detector = std::make_shared<CountingDetector>();
    std::shared_ptr<TurboProductionMosaicState> mosaic = std::make_shared<TurboProductionMosaicState>();
    TurboProductionFrameProcessor processor{persistence, frames, std::make_shared<SharpFrames>(), TurboCoordinateMapper(),
                                            CalibrationProfile{{0, 0, 0.25, 0.25}, {0, 0.25, 1, 0.75}},
                                            registration, mosaic, detector,
                                            std::make_shared<TurboSampledVisualHasher>()};
    TurboCollectionBatchContext context = batchContext();

    TurboRecognitionLease lease(int n) {
        auto record = frameRecord(n, at(0.1 * n));
        persistence->frames.push_back(record);
        return {context, record, frameID(1000 + n), false, std::nullopt};
    }
    // Selects frame n as captured by this run.
    bool select(int n) {
        TurboCapturedFrame captured;
        captured.id = frameID(n);
        captured.sequence = n;
        captured.capturedAt = at(0.1 * n);
        captured.pixelBuffer = BgraImage::filled(40, 80, 10, 20, 30);
        captured.windowFrame = context.run.window.frame;
        captured.contentRect = {0, 0, 40, 80};
        return processor.selectFrame(captured, context).has_value();
    }
    // Analyses and stores the placement, as the ports do.
    TurboFrameAnalysis analyzeAndStore(int n) {
        auto analysis = processor.analyzeFrame(lease(n));
        persistence->recovery.placements.push_back(analysis.placement);
        return analysis;
    }
};

// A run that stored three screens 120 px apart (the last at 240) and stopped; with a frame
// left over, frame 4 was stored and not analysed when it stopped.
void runStoppedAfterThreeScreens(const std::shared_ptr<FakePersistence>& store, bool frameLeftOver) {
    AnalysisFixture interrupted(store);
    interrupted.analyzeAndStore(1);
    interrupted.registration->results = {reg(120, 120, 120, 0.3), reg(120, 120, 120, 0.3)};
    interrupted.analyzeAndStore(2);
    interrupted.analyzeAndStore(3);
    if (frameLeftOver) interrupted.lease(4);
}

TEST(TurboProductionFrameProcessor, PlacesFramesOnTheAxisAndDiscardsBackwardJitterAtTheTop) {
    AnalysisFixture f;
    const auto first = f.analyzeAndStore(1);  // no previous frame: no registration
    EXPECT_EQ(f.registration->calls, 0);
    EXPECT_EQ(first.placement.originY, 0);
    EXPECT_EQ(first.commitSegment, 1);
    EXPECT_EQ(first.observations.size(), 1u);

    // Four small backward registrations at the top are dropped, the fifth is placed.
    for (int n = 2; n <= 6; ++n) f.registration->results.push_back(reg(-1.5, -0.5, -1.5, 0.2));
    for (int n = 2; n <= 5; ++n) {
        try {
            f.processor.analyzeFrame(f.lease(n));
            ADD_FAILURE() << "frame " << n << " was not discarded";
        } catch (const TurboFrameAnalysisControl&) {
        }
    }
    ASSERT_EQ(f.persistence->ambiguous.size(), 4u);
    EXPECT_EQ(f.persistence->ambiguous[0].second, "discardedBackwardJitter(fast:-0.5,precise:-1.5,error:0.2)");
    // The fifth goes to the mosaic, which refuses a backward step (and records a gap there).
    EXPECT_THROW(f.analyzeAndStore(6), VirtualCategoryMosaicError);

    // Once the list has left its top, the same registration is no longer taken for jitter.
    f.registration->results = {reg(120, 120, 120, 0.3), reg(-1.5, -0.5, -1.5, 0.2)};
    EXPECT_EQ(f.analyzeAndStore(7).placement.originY, 120);
    EXPECT_THROW(f.analyzeAndStore(8), VirtualCategoryMosaicError);
    EXPECT_EQ(f.persistence->ambiguous.size(), 4u);
}

TEST(TurboProductionFrameProcessor, AResumedBatchLetsFramesGoUntilTheListIsBackAtTheScreenStoredLast) {
    auto store = std::make_shared<FakePersistence>();
    runStoppedAfterThreeScreens(store, /*frameLeftOver=*/true);
    AnalysisFixture resumed(store);
    // The frame left over goes on from where the list stood then.
    resumed.registration->results = {reg(120, 120, 120, 0.3)};
    EXPECT_EQ(resumed.analyzeAndStore(4).placement.originY, 360);
    // This run's frames: the list reopened at its top, then scrolled back down.
    for (int n = 5; n <= 8; ++n) ASSERT_TRUE(resumed.select(n)) << n;
    resumed.registration->results = {reg(-360, -360, -360, 0.3), reg(200, 80, 200, 2.5), reg(0, 0, 0, 0, true),
                                     reg(-1.5, -0.5, -1.5, 0.2)};
    for (int n = 5; n <= 6; ++n) EXPECT_THROW(resumed.processor.analyzeFrame(resumed.lease(n)), TurboFrameAnalysisControl) << n;
    ASSERT_EQ(store->ambiguous.size(), 2u);
    EXPECT_EQ(store->ambiguous[0].second, "aboveResumedEnd(precise:-360.0,error:0.3)");
    EXPECT_EQ(resumed.analyzeAndStore(7).placement.originY, 360);
    // Back on the chain, a backward step is refused as on any other frame.
    EXPECT_THROW(resumed.analyzeAndStore(8), VirtualCategoryMosaicError);
    EXPECT_EQ(store->ambiguous.size(), 2u);
}

// This run's list reopens above the screen stored last and comes back down in steps much
// shorter than a screen. A registration that puts its frame more than half a screen below
// that screen matched look-alike cards over a thin overlap (a reopened list chained on at
// +492 px of a 731 px list): the frame is let go as one above it would be.
TEST(TurboProductionFrameProcessor, ThisRunsFrameJoinsTheScreenStoredLastOnlyWithinHalfAScreenBelowIt) {
    struct Case {
        const char* name;
        FrameRegistrationResult join;
        std::optional<double> origin;  // none: let go
        const char* reason;
    };
    // The list is 60 pixels high; the screen stored last lies at 240.
    const std::vector<Case> cases = {
        {"the same screen", reg(0, 0, 0, 0, true), 240, ""},
        {"a step below it", reg(20, 20, 20, 0.3), 260, ""},
        {"half a screen below it", reg(30, 30, 30, 0.3), 270, ""},
        {"more than half a screen below it", reg(31, 31, 31, 0.6), std::nullopt, "farBelowResumedEnd(precise:31.0,error:0.6)"},
        {"most of a screen below it", reg(49, 49, 49, 0.6), std::nullopt, "farBelowResumedEnd(precise:49.0,error:0.6)"},
        {"above it", reg(-20, -20, -20, 0.3), std::nullopt, "aboveResumedEnd(precise:-20.0,error:0.3)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = std::make_shared<FakePersistence>();
        runStoppedAfterThreeScreens(store, /*frameLeftOver=*/false);
        AnalysisFixture resumed(store);
        for (int n = 5; n <= 6; ++n) ASSERT_TRUE(resumed.select(n));
        resumed.registration->results = {c.join, reg(0, 0, 0, 0, true)};
        if (c.origin) {
            EXPECT_EQ(resumed.analyzeAndStore(5).placement.originY, *c.origin);
            EXPECT_TRUE(store->ambiguous.empty());
            continue;
        }
        EXPECT_THROW(resumed.processor.analyzeFrame(resumed.lease(5)), TurboFrameAnalysisControl);
        ASSERT_EQ(store->ambiguous.size(), 1u);
        EXPECT_EQ(store->ambiguous[0].second, c.reason);
        // The list goes on down and reaches the screen stored last.
        EXPECT_EQ(resumed.analyzeAndStore(6).placement.originY, 240);
    }
}

// A 40 × 80 frame whose list (rows 20 to 80) shows rows `top` on of a textured list; lists
// of other seeds show other cards.
BgraImage listPicture(uint32_t seed, int top) {
    std::vector<uint8_t> pixels(40 * 80 * 4, 255);
    for (int y = 20; y < 80; ++y)
        for (int x = 0; x < 40; ++x) {
            uint32_t h = static_cast<uint32_t>(x / 2) * 374761393u + static_cast<uint32_t>((top + y - 20) / 2) * 668265263u +
                         seed * 2246822519u;
            h = (h ^ (h >> 13)) * 1274126177u;
            uint8_t* p = &pixels[(static_cast<size_t>(y) * 40 + x) * 4];
            p[0] = p[1] = p[2] = static_cast<uint8_t>(40 + (h >> 16) % 180);
        }
    return BgraImage(40, 80, 160, std::move(pixels));
}

// This run's frame registers a step below the screen stored last, but the rows the step says
// overlap show other cards of the same layout (a look-alike match over a thin true overlap,
// the list still far above): placed there, every later frame and card would stand off the
// list by whole cards. It is let go; the frame that does show that screen joins.
TEST(TurboProductionFrameProcessor, AResumedFrameJoinsOnlyWhereItsOverlapShowsTheScreenStoredLast) {
    auto store = std::make_shared<FakePersistence>();
    runStoppedAfterThreeScreens(store, /*frameLeftOver=*/false);
    AnalysisFixture resumed(store);
    resumed.frames->pictures[frameID(3)] = listPicture(1, 240);
    resumed.frames->pictures[frameID(5)] = listPicture(2, 260);
    resumed.frames->pictures[frameID(6)] = listPicture(1, 260);
    for (int n = 5; n <= 6; ++n) ASSERT_TRUE(resumed.select(n));
    resumed.registration->results = {reg(20, 20, 20, 0.3), reg(20, 20, 20, 0.3)};
    EXPECT_THROW(resumed.processor.analyzeFrame(resumed.lease(5)), TurboFrameAnalysisControl);
    ASSERT_EQ(store->ambiguous.size(), 1u);
    EXPECT_EQ(store->ambiguous[0].second, "resumedJoinMismatch(precise:20.0,matching:0/2)");
    EXPECT_EQ(resumed.analyzeAndStore(6).placement.originY, 260);
    EXPECT_EQ(store->ambiguous.size(), 1u);
}

// A resumed run stopped again before its list was back on the chain: the frames it stored
// and never analysed show the list where it reopened, far from the screens stored before. The
// next run lets them go as it lets its own go, instead of failing on their registration. Where
// the first run had also left a frame unanalysed, that frame goes on from the chain and the
// stopped resume's frames are still let go, not registered against it.
TEST(TurboProductionFrameProcessor, FramesOfAResumeStoppedBeforeItRejoinedAreLetGoByTheNextRun) {
    struct Case {
        const char* name;
        bool firstRunLeftAFrame;
        double reopenedAt;    // the stopped resume's second frame against the screen stored last
        double lastScreenAt;  // where the screen stored last lies when the next run is back on it
    };
    const Case cases[] = {
        {"only the stopped resume left frames", false, -360, 240},
        {"the run before it left a frame too", true, -480, 360},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = std::make_shared<FakePersistence>();
        runStoppedAfterThreeScreens(store, c.firstRunLeftAFrame);
        {
            AnalysisFixture resumedOnce(store);
            for (int n = 5; n <= 6; ++n) {
                ASSERT_TRUE(resumedOnce.select(n)) << n;
                resumedOnce.lease(n);  // stored, not analysed, when this run stopped too
            }
        }
        AnalysisFixture resumedAgain(store);
        ASSERT_TRUE(resumedAgain.select(9));
        resumedAgain.registration->results = {std::nullopt, reg(c.reopenedAt, c.reopenedAt, c.reopenedAt, 0.3),
                                              reg(0, 0, 0, 0, true)};
        if (c.firstRunLeftAFrame) {
            resumedAgain.registration->results.insert(resumedAgain.registration->results.begin(), reg(120, 120, 120, 0.3));
            EXPECT_EQ(resumedAgain.analyzeAndStore(4).placement.originY, 360);
        }
        for (int n = 5; n <= 6; ++n)
            EXPECT_THROW(resumedAgain.processor.analyzeFrame(resumedAgain.lease(n)), TurboFrameAnalysisControl) << n;
        ASSERT_EQ(store->ambiguous.size(), 2u);
        EXPECT_EQ(store->ambiguous[0].second, "aboveResumedEnd(unregistered)");
        EXPECT_EQ(store->ambiguous[1].second,
                  "aboveResumedEnd(precise:" + std::to_string(static_cast<int>(c.reopenedAt)) + ".0,error:0.3)");
        // This run's own frame is back on the screen stored last.
        EXPECT_EQ(resumedAgain.analyzeAndStore(9).placement.originY, c.lastScreenAt);
    }
}

// The list came back below the screens stored before the interruption (scrolled by hand, or
// the resume search went past them), and none of this run's frames joins them. A frame is let
// go while a later one may still join; once the list's end is proven none comes any more, and
// letting the end's frames go as well would leave the stored screens' complete coverage
// standing for the whole list, with the stretch between them and the end never seen.
TEST(TurboProductionFrameProcessor, TheProvenEndOfAResumedListThatNeverJoinedTheStoredScreensIsNotLetGo) {
    auto store = std::make_shared<FakePersistence>();
    {
        AnalysisFixture interrupted(store);
        interrupted.analyzeAndStore(1);
        interrupted.registration->results = {reg(0, 0, 0, 0, true), reg(0, 0, 0, 0, true)};
        interrupted.analyzeAndStore(2);
        const auto last = interrupted.analyzeAndStore(3);
        ASSERT_TRUE(last.coverage.isComplete() && last.allDependenciesResolved);
    }
    AnalysisFixture resumed(store);
    for (int n = 5; n <= 8; ++n) ASSERT_TRUE(resumed.select(n)) << n;
    resumed.registration->results = {std::nullopt};
    EXPECT_THROW(resumed.processor.analyzeFrame(resumed.lease(5)), TurboFrameAnalysisControl);
    ASSERT_EQ(store->ambiguous.size(), 1u);
    EXPECT_EQ(store->ambiguous[0].second, "aboveResumedEnd(unregistered)");

    TurboCategoryEvidence end;
    end.kind = TurboCategoryEvidenceKind::end;
    end.batchID = kBatch;
    end.frameID = frameID(6);
    store->proofs[kBatch] = TurboCategoryProof{kBatch, 4, {end}};
    // The end's frames fail as any frame that does not join the chain.
    resumed.registration->results = {std::nullopt, reg(200, 80, 200, 2.5), reg(-360, -360, -360, 0.3)};
    EXPECT_THROW(resumed.processor.analyzeFrame(resumed.lease(6)), FrameRegistrationError);
    EXPECT_THROW(resumed.processor.analyzeFrame(resumed.lease(7)), VirtualCategoryMosaicError);
    EXPECT_THROW(resumed.processor.analyzeFrame(resumed.lease(8)), VirtualCategoryMosaicError);
    EXPECT_EQ(store->ambiguous.size(), 1u);
}

// The scan had gone on past the list's end before the interruption, and the end's proof was
// not yet stored. The resumed list comes to rest at its end, above the screen stored last: it
// never joins it, and needs not, since the stored screens show all down to the end. A proven
// end's frame overlapping that screen from above is let go; one that does not overlap it
// still fails, as one below it does.
TEST(TurboProductionFrameProcessor, TheProvenEndShownWithinTheScreensStoredBeforeIsLetGo) {
    struct Case {
        const char* name;
        FrameRegistrationResult end;  // of the end's frame against the screen stored last
        const char* reason;           // empty: the frame fails
    };
    // The list is 60 pixels high.
    const std::vector<Case> cases = {
        {"a step above it", reg(-20, -20, -20, 0.3), "endWithinResumedScreens(precise:-20.0,error:0.3)"},
        {"most of a screen above it", reg(-59, -59, -59, 0.3), "endWithinResumedScreens(precise:-59.0,error:0.3)"},
        {"a whole screen above it", reg(-60, -60, -60, 0.3), ""},
        {"a measure that does not hold", reg(-20, -10, -20, 2.5), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = std::make_shared<FakePersistence>();
        {
            AnalysisFixture interrupted(store);
            interrupted.analyzeAndStore(1);
            interrupted.registration->results = {reg(20, 20, 20, 0.3), reg(20, 20, 20, 0.3)};
            interrupted.analyzeAndStore(2);
            interrupted.analyzeAndStore(3);
        }
        AnalysisFixture resumed(store);
        ASSERT_TRUE(resumed.select(5));
        TurboCategoryEvidence end;
        end.kind = TurboCategoryEvidenceKind::end;
        end.batchID = kBatch;
        end.frameID = frameID(5);
        store->proofs[kBatch] = TurboCategoryProof{kBatch, 4, {end}};
        resumed.registration->results = {c.end};
        if (*c.reason) {
            EXPECT_THROW(resumed.processor.analyzeFrame(resumed.lease(5)), TurboFrameAnalysisControl);
            ASSERT_EQ(store->ambiguous.size(), 1u);
            EXPECT_EQ(store->ambiguous[0].second, c.reason);
        } else {
            EXPECT_THROW(resumed.processor.analyzeFrame(resumed.lease(5)), VirtualCategoryMosaicError);
            EXPECT_TRUE(store->ambiguous.empty());
        }
    }
}

TEST(TurboProductionFrameProcessor, AnExactStationaryFrameReusesThePrototypeCards) {
    AnalysisFixture f;
    f.analyzeAndStore(1);
    f.registration->results = {reg(0, 0, 0, 0, true)};
    const auto second = f.analyzeAndStore(2);
    EXPECT_EQ(f.detector->calls, 1);  // rebound, not detected
    ASSERT_EQ(second.observations.size(), 1u);
    EXPECT_EQ(second.observations[0].frameID, frameID(2));
    EXPECT_EQ(second.observations[0].structuralHash, 42u);
    EXPECT_EQ(second.frameRecords.size(), 2u);
    EXPECT_EQ(second.framePlacements.size(), 2u);

    // A frame already on the mosaic (its lease expired) is not registered again.
    const int before = f.registration->calls;
    auto again = f.processor.analyzeFrame({f.context, f.persistence->frames[1], frameID(77), false, std::nullopt});
    EXPECT_EQ(f.registration->calls, before);
    EXPECT_EQ(again.placement, second.placement);
    EXPECT_EQ(f.detector->calls, 2);
}

TEST(TurboProductionFrameProcessor, ALeaseOfAnotherBatchFailsBeforeAnyFileIsRead) {
    AnalysisFixture f;
    auto wrong = f.lease(1);
    wrong.record.batchID = kOtherBatch;
    EXPECT_THROW(f.processor.analyzeFrame(wrong), TurboCollectionError);
    EXPECT_TRUE(f.frames->loads.empty());
}

TEST(TurboProductionFrameProcessor, BackwardJitterIsASmallBackwardStepWithAQuietFastEstimate) {
    struct Case {
        FrameRegistrationResult r;
        bool discardable;
    };
    const Case cases[] = {
        {reg(-1.5, -0.5, -1.5, 0.2), true},   {reg(-3, -0.5, -3, 0.2), true},
        {reg(-3, -0.5, -3.01, 0.2), false},   {reg(-1.5, -0.5, -1.5, 0.2, true), false},
        {reg(0, -0.5, -1.5, 0.2), false},     {reg(-1.5, -1.5, -1.5, 0.2), false},
        {reg(-1.5, -0.5, -1.5, 0.51), false}, {reg(-1.5, NAN, -1.5, 0.2), false},
    };
    for (const auto& c : cases) EXPECT_EQ(P::isDiscardableBackwardJitter(c.r), c.discardable) << c.r.preciseOffset;
    EXPECT_EQ(P::discardReason(reg(-1, -1, -1.25, 0.5)), "discardedBackwardJitter(fast:-1.0,precise:-1.25,error:0.5)");
}

}  // namespace
}  // namespace zintaro
