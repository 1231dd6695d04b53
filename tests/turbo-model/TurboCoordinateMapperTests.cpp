// Frame pixels and the logical axis: the list rectangle, both mappings, the watermark clamp
// and the evidence geometry tests, with the worked examples as tables.
#include <gtest/gtest.h>

#include <functional>
#include <variant>

#include "TurboModelFixtures.hpp"
#include "turbo/model/TurboCoordinateMapper.hpp"
#include "turbo/model/TurboStandardCardGeometry.hpp"

using namespace zintaro;
using namespace zintaro::testing;
using CE = TurboCoordinateError::Case;

namespace {

// The worked example: a 1000 × 2000 frame, its content the whole image, the list at
// (101, 500) sized 501 × 1000.
TurboFrameRecord frame() { return frameRecord(kFrameA, 1000, 2000, 4000, {101, 500, 501, 1000}); }

TurboFramePlacement placement(double originY = 3000) { return {kFrameA, kBatch, originY, 1000, 12, 0.5}; }

template <typename Result, typename Call>
std::variant<Result, CE> outcome(Call&& call) {
    try {
        return call();
    } catch (const TurboCoordinateError& e) {
        return e.kind();
    }
}

}  // namespace

TEST(TurboCoordinateMapper, SourceListRectangleWidensOutwardAndChecksEveryInput) {
    const TurboCoordinateMapper mapper;
    struct Case {
        const char* name;
        int64_t width, height;
        Rect content;
        double scale;
        NormalizedRect region;
        std::variant<TurboPixelRect, CE> expected;
    };
    const Rect whole{0, 0, 1000, 2000};
    const Rect half{0, 0, 512, 1024};
    const std::vector<Case> cases = {
        {"worked example", 1000, 2000, whole, 1, {0.1015625, 0.25, 0.5, 0.5}, TurboPixelRect{101, 500, 501, 1000}},
        {"region ending exactly at 1", 1000, 2000, whole, 1, {0.5, 0, 0.5, 1}, TurboPixelRect{500, 0, 500, 2000}},
        {"region beyond 1", 1000, 2000, whole, 1, {0.5, 0, 0.5000001, 1}, CE::invalidCalibration},
        {"region NaN", 1000, 2000, whole, 1, {NAN, 0, 0.5, 1}, CE::invalidCalibration},
        {"region empty", 1000, 2000, whole, 1, {0.5, 0, 0, 1}, CE::invalidCalibration},
        {"list equal to the content", 1024, 2048, half, 1, {0, 0, 0.5, 0.5}, TurboPixelRect{0, 0, 512, 1024}},
        {"one pixel beyond the content", 1024, 2048, half, 1, {0, 0, 0.5 + 1.0 / 1024, 0.5},
         CE::listViewportOutsideContent},
        {"content in points at scale 2", 1024, 2048, {0, 0, 256, 512}, 2, {0, 0, 0.5, 0.5},
         TurboPixelRect{0, 0, 512, 1024}},
        {"scale 0", 1000, 2000, whole, 0, {0, 0, 0.5, 0.5}, CE::invalidFrameGeometry},
        {"negative content origin", 1000, 2000, {-1, 0, 1000, 2000}, 1, {0, 0, 0.5, 0.5}, CE::invalidFrameGeometry},
        {"content of zero width", 1000, 2000, {0, 0, 0, 2000}, 1, {0, 0, 0.5, 0.5}, CE::invalidFrameGeometry},
        {"content beyond the frame", 1000, 2000, {0, 0, 1000.5, 2000}, 1, {0, 0, 0.5, 0.5},
         CE::invalidFrameGeometry},
        {"empty frame", 0, 2000, whole, 1, {0, 0, 0.5, 0.5}, CE::invalidFrameGeometry},
        {"content product not finite", 1000, 2000, {0, 0, 1e200, 1e200}, 1e200, {0, 0, 0.5, 0.5},
         CE::pixelArithmeticOverflow},
        {"content edge beyond 64 bits", 1000, 2000, {0, 0, 1e18, 10}, 100, {0, 0, 0.5, 0.5},
         CE::pixelArithmeticOverflow},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome<TurboPixelRect>(
                      [&] { return mapper.sourceListRect(c.width, c.height, c.content, c.scale, c.region); }),
                  c.expected);
    }
}

TEST(TurboCoordinateMapper, FrameAndPlacementMustAgreeBeforeAnyMapping) {
    const TurboCoordinateMapper mapper;
    const TurboPixelRect list = frame().sourceListRect;
    struct Case {
        const char* name;
        std::function<void(TurboFrameRecord&, TurboFramePlacement&)> change;
    };
    const std::vector<Case> cases = {
        {"placement of another batch", [](auto&, auto& p) { p.batchID = kRun; }},
        {"placement of another frame", [](auto&, auto& p) { p.frameID = kFrameB; }},
        {"negative origin", [](auto&, auto& p) { p.originY = -1; }},
        {"infinite origin", [](auto&, auto& p) { p.originY = INFINITY; }},
        {"height a little off", [](auto&, auto& p) { p.height = 1000.000001; }},
        {"height of another list", [](auto&, auto& p) { p.height = 999; }},
        {"frame without pixels", [](auto& f, auto&) { f.width = 0; }},
        {"content beyond the frame", [](auto& f, auto&) { f.contentRect.width = 1001; }},
        {"list outside the content", [](auto& f, auto&) { f.contentRect = {0, 0, 500, 2000}; }},
        {"list beyond the frame", [](auto& f, auto&) { f.sourceListRect.y = 1001; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TurboFrameRecord f = frame();
        TurboFramePlacement p = placement();
        c.change(f, p);
        EXPECT_EQ(outcome<Rect>([&] { return mapper.logicalRect(list, p, f); }),
                  (std::variant<Rect, CE>(CE::invalidFrameGeometry)));
        EXPECT_EQ(outcome<TurboPixelRect>([&] { return mapper.sourceRect({0, 3000, 10, 10}, p, f); }),
                  (std::variant<TurboPixelRect, CE>(CE::invalidFrameGeometry)));
    }
}

TEST(TurboCoordinateMapper, PixelsAndLogicalRectanglesMapBothWays) {
    const TurboCoordinateMapper mapper;
    const TurboFrameRecord f = frame();
    const TurboFramePlacement p = placement();
    EXPECT_EQ(mapper.logicalRect(f.sourceListRect, p, f), (Rect{0, 3000, 501, 1000}));
    EXPECT_EQ(mapper.logicalRect({111, 520, 30, 40}, p, f), (Rect{10, 3020, 30, 40}));

    for (const TurboPixelRect& r : std::vector<TurboPixelRect>{
             {101, 500, 501, 1000}, {101, 500, 1, 1}, {601, 1499, 1, 1}, {200, 733, 17, 250}}) {
        SCOPED_TRACE(r.y);
        EXPECT_EQ(mapper.sourceRect(mapper.logicalRect(r, p, f), p, f), r);
    }
    // Edges between pixels are widened outward.
    EXPECT_EQ(mapper.sourceRect({0.5, 3000.25, 10, 10}, p, f), (TurboPixelRect{101, 500, 11, 11}));
    EXPECT_EQ(mapper.sourceRect({0.5, 3499.5, 500.5, 500.5}, p, f), (TurboPixelRect{101, 999, 501, 501}));

    struct Outside {
        const char* name;
        std::function<void()> call;
    };
    const std::vector<Outside> outside = {
        {"pixel left of the list", [&] { mapper.logicalRect({100, 500, 10, 10}, p, f); }},
        {"pixel below the list", [&] { mapper.logicalRect({101, 1491, 10, 10}, p, f); }},
        {"pixel of zero height", [&] { mapper.logicalRect({101, 500, 10, 0}, p, f); }},
        {"logical above the placement", [&] { mapper.sourceRect({0, 2999.5, 10, 10}, p, f); }},
        {"logical below the placement", [&] { mapper.sourceRect({0, 3995, 10, 10}, p, f); }},
        {"logical wider than the list", [&] { mapper.sourceRect({1, 3000, 501, 10}, p, f); }},
        {"logical NaN", [&] { mapper.sourceRect({NAN, 3000, 1, 1}, p, f); }},
    };
    for (const auto& c : outside) {
        SCOPED_TRACE(c.name);
        try {
            c.call();
            ADD_FAILURE() << "mapped";
        } catch (const TurboCoordinateError& e) {
            EXPECT_EQ(e.kind(), CE::logicalRectOutsidePlacement);
        }
    }
    TurboPixelRect huge{101, 500, std::numeric_limits<int64_t>::max(), 1};
    EXPECT_EQ(outcome<Rect>([&] { return mapper.logicalRect(huge, p, f); }),
              (std::variant<Rect, CE>(CE::pixelArithmeticOverflow)));
}

TEST(TurboSafeWatermarkPolicy, WatermarkStopsAtTheTopOfTheFirstIncompleteCard) {
    auto card = [](double top, bool complete) {
        TurboCardObservation o;
        o.logicalRect = {0, top, 334, 166};
        o.isComplete = complete;
        return o;
    };
    struct Case {
        const char* name;
        double proposed;
        std::vector<TurboCardObservation> observations;
        double expected;
    };
    const std::vector<Case> cases = {
        {"NaN proposal", NAN, {}, 0},
        {"negative proposal", -3, {}, 0},
        {"infinite proposal", INFINITY, {}, 0},
        {"no incomplete card", 500, {card(100, true)}, 500},
        {"incomplete card above 0", 500, {card(-5, false)}, 0},
        {"incomplete card limits", 500, {card(300, false), card(100, true)}, 300},
        {"incomplete card below the proposal", 200, {card(300, false)}, 200},
        {"the topmost incomplete card", 900, {card(700, false), card(450, false)}, 450},
        {"a card without finite top is ignored", 500, {card(NAN, false)}, 500},
        {"a flipped rectangle counts by its top edge", 500, {[] {
             TurboCardObservation o;
             o.logicalRect = {0, 400, 334, -166};
             return o;
         }()}, 234},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TurboSafeWatermarkPolicy::clamp(c.proposed, c.observations), c.expected);
    }
}

TEST(TurboCardEvidenceGeometryValidator, SameCardWithinTwoPixelsAndEnoughOverlap) {
    const Rect card{0, 100, 334, 166};
    struct Case {
        const char* name;
        Rect a, b;
        bool match;
    };
    const std::vector<Case> cases = {
        {"identical", card, card, true},
        {"every edge 2 px off", card, {2, 102, 334, 166}, true},
        {"an edge 2.0000001 px off", card, {0, 102.0000001, 334, 166}, false},
        {"small cards, too little overlap", {0, 0, 1, 1}, {0, 0, 2, 2}, false},
        {"touching only", {0, 0, 1, 1}, {1, 0, 1, 1}, false},
        {"bottom beyond 2^22", {0, 4194300, 10, 5}, {0, 4194300, 10, 5}, false},
        {"bottom exactly 2^22", {0, 4194300, 10, 4}, {0, 4194300, 10, 4}, true},
        {"negative origin", {-1, 100, 334, 166}, {-1, 100, 334, 166}, false},
        {"flipped rectangle standardised", {334, 266, -334, -166}, card, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TurboCardEvidenceGeometryValidator::logicalRectsMatch(c.a, c.b, 2.0, 0.45), c.match);
    }

    TurboFrameRecord f = frame();
    f.sourceListRect = {0, 0, 334, 2000};
    f.contentRect = {0, 0, 1000, 2000};
    TurboImageEvidence image{kFrameB, kBatch, {0, 100, 334, 166}, {3, 104, 120, 154}, 1, false};
    EXPECT_NO_THROW(TurboCardEvidenceGeometryValidator::validateStandardImage(image, f));
    for (auto change : std::vector<std::function<void(TurboImageEvidence&)>>{
             [](auto& i) { i.cropRect.y += 1; }, [](auto& i) { i.cropRect.width -= 1; },
             [](auto& i) { i.cardCropRect.width -= 1; }}) {
        TurboImageEvidence wrong = image;
        change(wrong);
        try {
            TurboCardEvidenceGeometryValidator::validateStandardImage(wrong, f);
            ADD_FAILURE() << "accepted";
        } catch (const TurboEvidenceGeometryError& e) {
            EXPECT_EQ(e, TurboEvidenceGeometryError(TurboEvidenceGeometryError::Case::invalidSourceCrop, kFrameB));
        }
    }
}

TEST(TurboStandardCardGeometry, WorkedExamplesAndImpossibleCrops) {
    using G = TurboStandardCardGeometry;
    struct Case {
        int64_t width;
        TurboPixelRect crop;
        std::optional<int64_t> origin;
        G expected;
    };
    const std::vector<Case> cases = {
        {334, {0, 100, 334, 166}, std::nullopt,
         {{3, 104, 120, 154}, {131, 106, 198, 152}, {3, 100, 120, 166}, {123, 100, 8, 166}, {131, 100, 198, 166}}},
        {334, {0, 50, 334, 100}, 0,
         {{3, 50, 120, 100}, {131, 50, 198, 100}, {3, 50, 120, 100}, {123, 50, 8, 100}, {131, 50, 198, 100}}},
        {668, {0, 0, 668, 332}, std::nullopt,
         {{6, 8, 240, 308}, {262, 12, 396, 304}, {6, 0, 240, 332}, {246, 0, 16, 332}, {262, 0, 396, 332}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        EXPECT_EQ(G::derive({0, 0, c.width, 2000}, c.crop, c.origin), c.expected);
    }

    const std::vector<int64_t> reference = {3, 4, 5, 6, 8, 120, 131, 152, 154};
    const std::vector<std::pair<int64_t, std::vector<int64_t>>> scaled = {
        {334, reference},
        {668, {6, 8, 10, 12, 16, 240, 262, 304, 308}},
        {390, {4, 5, 6, 7, 9, 140, 153, 177, 180}}};
    for (const auto& [width, expected] : scaled)
        for (size_t i = 0; i < reference.size(); ++i)
            EXPECT_EQ(G::scaled(reference[i], {0, 0, width, 10}), expected[i]) << width << " " << reference[i];
    EXPECT_EQ(G::scaled(0, {0, 0, 334, 10}), 1);
    EXPECT_EQ(G::scaled(-1, {0, 0, 334, 10}), std::nullopt);

    const TurboPixelRect list{10, 0, 334, 2000};
    EXPECT_TRUE(G::derive(list, {10, 100, 334, 166}, std::nullopt).has_value());
    EXPECT_EQ(G::derive(list, {10, 100, 333, 166}, std::nullopt), std::nullopt);   // one pixel narrower
    EXPECT_EQ(G::derive(list, {11, 100, 334, 166}, std::nullopt), std::nullopt);   // one pixel to the right
    EXPECT_EQ(G::derive(list, {10, 200, 334, 10}, 200 - 160), std::nullopt);      // below the picture's end
    EXPECT_EQ(G::derive(list, {10, 100, 334, 166}, -1), std::nullopt);
    EXPECT_EQ(G::derive({0, 0, 1, 2000}, {0, 100, 1, 166}, std::nullopt), std::nullopt);
}
