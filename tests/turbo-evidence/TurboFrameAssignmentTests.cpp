// Frame assignment: which open cluster each observation of a new frame joins.
#include <gtest/gtest.h>

#include "TurboEvidenceFixtures.hpp"
#include "turbo/evidence/TurboFrameAssignment.hpp"

using namespace zintaro;
using namespace zintaro::testing;
using Assignment = TurboFrameAssignment;

namespace {

OpenCluster cluster(Rect rect, uint64_t hash = 42, int frame = 1) {
    return OpenCluster{hash, {observation(frameID(frame), rect, true, hash)}};
}

TurboEvidenceError admitError(const std::vector<TurboCardObservation>& frame, std::vector<OpenCluster> clusters) {
    try {
        Assignment::admitFrame(frame, clusters, {});
    } catch (const TurboEvidenceError& e) {
        return e;
    }
    ADD_FAILURE() << "admitted";
    return TurboEvidenceError(TurboEvidenceError::Case::invalidScanWatermark);
}

TEST(TurboFrameAssignmentTest, SealedCardsAreExcludedFromTheOverlapThresholdOn) {
    // An observation 45 wide inside a 100 x 100 fingerprint overlaps it by exactly 0.45.
    for (auto [width, excluded] : {std::pair{45.0, true}, std::pair{44.9, false}}) {
        std::vector<OpenCluster> clusters;
        Assignment::admitFrame({observation(frameID(2), {0, 0, width, 100})}, clusters,
                               {SealedCardFingerprint{42, {0, 0, 100, 100}}});
        EXPECT_EQ(clusters.size(), excluded ? 0u : 1u) << width;
    }
    // A strip of a card cut by the frame's edge is excluded when it lies on the sealed card,
    // however little of the card it shows; a neighbour's strip touching it is not.
    for (auto [rect, excluded] : {std::pair{Rect{0, 56, 100, 45}, true}, std::pair{Rect{0, 0, 100, 12}, true},
                                  std::pair{Rect{0, 96, 100, 30}, false}}) {
        std::vector<OpenCluster> clusters;
        Assignment::admitFrame({observation(frameID(2), rect, false)}, clusters,
                               {SealedCardFingerprint{42, {0, 0, 100, 100}}});
        EXPECT_EQ(clusters.size(), excluded ? 0u : 1u) << rect.y << " " << rect.height;
    }
    // Another structural hash is never excluded.
    std::vector<OpenCluster> clusters;
    Assignment::admitFrame({observation(frameID(2), {0, 0, 100, 100}, true, 7)}, clusters,
                           {SealedCardFingerprint{42, {0, 0, 100, 100}}});
    EXPECT_EQ(clusters.size(), 1u);
}

TEST(TurboFrameAssignmentTest, JoiningRules) {
    struct Case {
        const char* name;
        TurboCardObservation seen;
        size_t clusterCount;  // after admission, starting from one cluster at (0, 0, 100, 100)
    };
    const Case cases[] = {
        {"complete, overlap 0.45 joins", observation(frameID(2), {0, 0, 45, 100}), 1},
        {"complete, overlap 0.44 opens", observation(frameID(2), {0, 0, 44, 100}), 2},
        {"incomplete, overlap 0.01 joins", observation(frameID(2), {0, 0, 1, 100}, false), 1},
        {"other hash never joins", observation(frameID(2), {0, 0, 100, 100}, true, 7), 2},
        {"touching edge is no overlap", observation(frameID(2), {0, 100, 100, 100}, false), 2},
        // Abutting cards whose frames were placed a thousandth of a pixel apart.
        {"incomplete, a sliver of a row opens", observation(frameID(2), {0, 99.999, 100, 97}, false), 2},
        {"cluster already holding the frame", observation(frameID(1), {0, 0, 100, 100}), 2},
    };
    for (const auto& c : cases) {
        std::vector<OpenCluster> clusters{cluster({0, 0, 100, 100})};
        Assignment::admitFrame({c.seen}, clusters, {});
        EXPECT_EQ(clusters.size(), c.clusterCount) << c.name;
        EXPECT_EQ(clusters.front().observations.size(), c.clusterCount == 1 ? 2u : 1u) << c.name;
    }
}

// A strip of the next card shares rows with this card's cluster by as much as the two cards'
// measured edges disagree: two rows on a list 334 wide, scaled with the list's width. A strip
// lying on the card itself joins however few rows it shows.
TEST(TurboFrameAssignmentTest, AStripOfTheNextCardTouchingTheClusterByItsEdgeToleranceOpensItsOwn) {
    struct Case {
        const char* name;
        double width, y, height;
        bool joins;
    };
    const Case cases[] = {
        {"half a row over the edge", 334, 199.5, 60, false},
        {"two rows over the edge", 334, 198, 60, false},
        {"three rows over the edge", 334, 197, 60, true},
        {"three rows over the edge of a list twice as wide", 668, 197, 60, false},
        {"five rows over the edge of a list twice as wide", 668, 195, 60, true},
        {"a strip of one row on the card", 334, 150, 1, true},
        {"a strip of two rows at the card's foot", 334, 198, 2, true},
    };
    for (const auto& c : cases) {
        std::vector<OpenCluster> clusters{cluster({0, 0, c.width, 200})};
        Assignment::admitFrame({observation(frameID(2), {0, c.y, c.width, c.height}, false)}, clusters, {});
        EXPECT_EQ(clusters.size(), c.joins ? 1u : 2u) << c.name;
    }
}

// At a window whose card pitch falls between pixels, a card's edges come out a pixel apart
// from frame to frame: the strip of the card below touched the cluster of the card above it by
// 0.7 rows, took it, and pushed that card's whole view into a cluster of its own. Two clusters
// of one card then tied for its next view and the run failed as ambiguous.
TEST(TurboFrameAssignmentTest, AWholeCardKeepsItsClusterWhenTheNextCardsStripTouchesIt) {
    const Rect above{0, 9517.9, 491, 244}, card{0, 9762.7, 491, 244};
    std::vector<OpenCluster> clusters{cluster(above), cluster(card)};
    const Uuid frame = frameID(2);
    const auto aboveSeen = observation(frame, {0, 9518.0, 491, 244});
    const auto cardSeen = observation(frame, {0, 9762.0, 491, 244});
    const auto nextStrip = observation(frame, {0, 10006.0, 491, 64}, false);
    Assignment::admitFrame({aboveSeen, cardSeen, nextStrip}, clusters, {});
    ASSERT_EQ(clusters.size(), 3u);
    EXPECT_EQ(clusters[0].observations.back(), aboveSeen);
    EXPECT_EQ(clusters[1].observations.back(), cardSeen);
    EXPECT_EQ(clusters[2].observations, std::vector<TurboCardObservation>{nextStrip});
    // The card's next view then has one cluster to join.
    const auto cardAgain = observation(frameID(3), {0, 9762.8, 491, 244});
    Assignment::admitFrame({cardAgain}, clusters, {});
    EXPECT_EQ(clusters[1].observations.back(), cardAgain);
}

TEST(TurboFrameAssignmentTest, PairsNeverCrossEvenWhenCrossingScoresHigher) {
    // The upper observation fits the lower cluster and the lower observation the upper one;
    // pairing both would cross, so only the better single pair is made.
    std::vector<OpenCluster> clusters{cluster({0, 0, 100, 100}), cluster({0, 1, 100, 10})};
    const auto upper = observation(frameID(2), {0, 0.5, 100, 10});
    const auto lower = observation(frameID(2), {0, 2, 100, 98});
    Assignment::admitFrame({upper, lower}, clusters, {});
    ASSERT_EQ(clusters.size(), 3u);
    EXPECT_EQ(clusters[0].observations.back(), lower);
    EXPECT_EQ(clusters[1].observations.size(), 1u);
    EXPECT_EQ(clusters[2].observations, std::vector<TurboCardObservation>{upper});
}

TEST(TurboFrameAssignmentTest, RefusedFrames) {
    const Uuid frame = frameID(2);
    // Two cards not seen whole whose only candidate is one cluster.
    EXPECT_EQ(admitError({observation(frame, {0, 0, 100, 40}, false), observation(frame, {0, 50, 100, 40}, false)},
                         {cluster({0, 0, 100, 100})}),
              TurboEvidenceError(TurboEvidenceError::Case::rescanRequired, frame));
    // One whole card and two identical clusters.
    EXPECT_EQ(admitError({observation(frame, {0, 0, 100, 100})}, {cluster({0, 0, 100, 100}), cluster({0, 0, 100, 100}, 42, 3)}),
              TurboEvidenceError(TurboEvidenceError::Case::ambiguousCardTrack, frame));
}

TEST(TurboFrameAssignmentTest, TheLastColumnLetsTheEmptyAssignmentCompete) {
    // A whole card without candidates above a partial card whose only score is tiny: the empty
    // assignment (0) and the pairing (the tiny score) tie within 1e-6.
    const Uuid frame = frameID(2);
    const auto whole = observation(frame, {0, 0, 100, 100}, true, 7);
    for (auto [width, ambiguous] : {std::pair{0.00005, true}, std::pair{0.01, false}}) {
        std::vector<OpenCluster> clusters{cluster({0, 200, 100, 100})};
        const auto partial = observation(frame, {0, 200, width, 100}, false);
        if (ambiguous) {
            EXPECT_EQ(admitError({whole, partial}, clusters),
                      TurboEvidenceError(TurboEvidenceError::Case::ambiguousCardTrack, frame));
            continue;
        }
        Assignment::admitFrame({whole, partial}, clusters, {});
        ASSERT_EQ(clusters.size(), 2u);
        EXPECT_EQ(clusters[0].observations.back(), partial);
        EXPECT_EQ(clusters[1].observations, std::vector<TurboCardObservation>{whole});
    }
}

TEST(TurboFrameAssignmentTest, NewClustersFollowTheOldOnesInAscendingPosition) {
    std::vector<OpenCluster> clusters{cluster({0, 500, 100, 100})};
    const Uuid frame = frameID(2);
    const auto low = observation(frame, {0, 900, 100, 100}, true, 9);
    const auto joined = observation(frame, {0, 502, 100, 100});
    const auto high = observation(frame, {0, 100, 100, 100}, true, 8);
    Assignment::admitFrame({low, joined, high}, clusters, {});
    ASSERT_EQ(clusters.size(), 3u);
    EXPECT_EQ(clusters[0].observations.back(), joined);
    EXPECT_EQ(clusters[1].observations.front(), high);
    EXPECT_EQ(clusters[2].observations.front(), low);
}

TEST(TurboFrameAssignmentTest, BestTwoKeepsTheBetterOfEqualKeysAndOrdersTiesByKey) {
    const FrameAssignment a{0.5, {{0, 1}}};
    const FrameAssignment aBetter{0.7, {{0, 1}}};
    const FrameAssignment b{0.5, {{0, 0}}};
    const FrameAssignment empty{};
    EXPECT_EQ(Assignment::bestTwoUnique({a, empty, aBetter, b}), (std::vector<FrameAssignment>{aBetter, b}));
    EXPECT_EQ(Assignment::bestTwoUnique({a, b}), (std::vector<FrameAssignment>{b, a}));
    EXPECT_EQ(Assignment::assignmentKey({0, {{0, 1}, {2, 3}}}), "0:1,2:3");
    EXPECT_EQ(Assignment::firstDifferingObservation({{0, 1}, {2, 3}}, {{0, 1}, {2, 4}}), 2);
    EXPECT_EQ(Assignment::firstDifferingObservation({{0, 1}}, {{0, 1}}), std::nullopt);
}

}  // namespace
