#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "IntakeFixtures.hpp"
#include "turbo/intake/FrameRegistrationService.hpp"

using namespace zintaro;
using intake_fixtures::Canvas;

namespace {

using Case = FrameRegistrationError::Case;

// A frame whose list (at x 20, y 40, 334 × 600) shows the content from `offset` down.
BgraImage frameShowing(const Canvas& content, int offset) {
    Canvas frame(374, 700, 240);
    for (int y = 0; y < 600; ++y) {
        const uint8_t* src = &content.pixels[(static_cast<size_t>(y + offset) * content.width) * 4];
        std::copy(src, src + content.width * 4, frame.pixels.begin() + ((static_cast<size_t>(y + 40) * frame.width + 20) * 4));
    }
    return frame.image();
}
const TurboPixelRect listRect{20, 40, 334, 600};

template <class F>
Case errorOf(F call) {
    try {
        call();
    } catch (const FrameRegistrationError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no error";
    return Case::accelerateFailure;
}

}  // namespace

TEST(FrameRegistrationSearchPlan, ArithmeticOfA334By600Crop) {
    using Plan = FrameRegistrationSearchPlan;
    EXPECT_EQ(Plan::fastRows(334, 600), 172);
    EXPECT_EQ(Plan::maximumShift(172), 111);  // minimum overlap 61 rows
    const auto refinement = Plan::refinement(334, 600, 100);
    EXPECT_EQ(refinement.rows, 344);
    EXPECT_EQ(refinement.centre, 57);
    EXPECT_EQ(refinement.first, 53);
    EXPECT_EQ(refinement.last, 61);
    const auto bands = Plan::bands(600, 100.4);
    EXPECT_EQ(bands.firstShift, 92);
    EXPECT_EQ(bands.lastShift, 109);
    EXPECT_EQ(bands.firstRow, 0);
    EXPECT_EQ(bands.endRow, 491);
    EXPECT_EQ(bands.bandHeight, 40);
    EXPECT_EQ(bands.starts[0], 61);
    EXPECT_EQ(bands.starts[1], 225);
    EXPECT_EQ(bands.starts[2], 389);
    // A very wide crop is searched at 2 rows: shifts −1, 0 and +1.
    EXPECT_EQ(Plan::fastRows(10000, 50), 2);
    EXPECT_EQ(Plan::maximumShift(2), 1);
}

TEST(FrameRegistrationResult, AcceptanceLimits) {
    struct Row {
        FrameRegistrationResult r;
        bool accepted;
    };
    const Row rows[] = {
        {{0, 0, 0, 0, true}, true},
        {{10, 12, 10, 2.0, false}, true},
        {{10, 8, 10, -0.0, false}, true},
        {{10, 10, 10, 2.0000001, false}, false},
        {{10, 12.0001, 10, 0, false}, false},
        {{10, 10, 10, -0.5, false}, false},
        {{NAN, 10, 10, 0, false}, false},
        {{10, 10, INFINITY, 0, false}, false},
    };
    for (const auto& row : rows) EXPECT_EQ(row.r.isAccepted(), row.accepted) << row.r.fastOffset << " " << row.r.reprojectionErrorPixels;
}

TEST(FrameRegistrationService, IdenticalCropsAreAStationaryMatch) {
    const Canvas content = intake_fixtures::texturedContent(334, 1400);
    FrameRegistrationService service;
    const auto a = frameShowing(content, 100);
    const auto r = service.registerFrames(a, frameShowing(content, 100), listRect);
    EXPECT_EQ(r, (FrameRegistrationResult{0, 0, 0, 0, true}));
    EXPECT_TRUE(r.isAccepted());
}

TEST(FrameRegistrationService, MeasuresKnownScrollsWithTheSignOfTheList) {
    const Canvas content = intake_fixtures::texturedContent(334, 1400);
    FrameRegistrationService service;
    for (int scroll : {3, 37, 150, 300, -45}) {
        SCOPED_TRACE(scroll);
        const int from = 400;
        const auto r = service.registerFrames(frameShowing(content, from), frameShowing(content, from + scroll), listRect);
        EXPECT_TRUE(r.isAccepted());
        EXPECT_NEAR(r.verticalOffset, scroll, 0.5);
        EXPECT_EQ(r.verticalOffset, r.preciseOffset);
        EXPECT_NEAR(r.fastOffset, scroll, 2.0);
        EXPECT_FALSE(r.exactStationaryMatch);
    }
}

// Whole-pixel scrolls must measure as whole pixels: a half-pixel bias on every step adds up
// over a category to several pixels between a card's frames.
TEST(FrameRegistrationService, WholePixelScrollsMeasureWithoutBias) {
    const Canvas content = intake_fixtures::texturedContent(411, 1800);
    FrameRegistrationService service;
    for (int listHeight : {600, 761}) {
        const TurboPixelRect list{20, 40, 411, listHeight};
        const auto showing = [&](int offset) {
            Canvas frame(451, listHeight + 80, 240);
            for (int y = 0; y < listHeight; ++y) {
                const uint8_t* src = &content.pixels[(static_cast<size_t>(y + offset) * content.width) * 4];
                std::copy(src, src + content.width * 4,
                          frame.pixels.begin() + ((static_cast<size_t>(y + 40) * frame.width + 20) * 4));
            }
            return frame.image();
        };
        for (int scroll : {20, 40, 57, 150}) {
            SCOPED_TRACE(testing::Message() << "list " << listHeight << " scroll " << scroll);
            const auto r = service.registerFrames(showing(300), showing(300 + scroll), list);
            EXPECT_NEAR(r.verticalOffset, scroll, 0.05);
            EXPECT_LE(r.reprojectionErrorPixels, 0.05);
        }
    }
}

TEST(FrameRegistrationService, RefusesWhatItCannotMeasure) {
    const Canvas content = intake_fixtures::texturedContent(334, 1400);
    FrameRegistrationService service;
    const auto a = frameShowing(content, 0);
    const TurboPixelRect bad[] = {{20, 40, 1, 600}, {20, 40, 334, 2}, {-1, 40, 334, 600}, {41, 40, 334, 600}};
    for (const auto& r : bad) EXPECT_EQ(errorOf([&] { service.registerFrames(a, a, r); }), Case::invalidRegion);
    EXPECT_EQ(errorOf([&] { service.registerFrames(a, Canvas(374, 701).image(), listRect); }),
              Case::incompatibleImageGeometry);
    // More than 65 % of the crop scrolled away.
    EXPECT_EQ(errorOf([&] { service.registerFrames(a, frameShowing(content, 400), listRect); }), Case::insufficientOverlap);
}

TEST(FrameRegistrationService, EstimatorFailuresAndFlatBands) {
    const Canvas content = intake_fixtures::texturedContent(334, 1400);
    const auto a = frameShowing(content, 0), b = frameShowing(content, 20);
    const auto fixed = [](double v) { return [v](const BgraImage&, const BgraImage&) { return v; }; };
    const auto throwing = [](const BgraImage&, const BgraImage&) -> double { throw std::runtime_error("no"); };
    struct Row {
        const char* name;
        FrameRegistrationService::Estimator fast, precise;
        Case expected;
    };
    const Row rows[] = {
        {"fast throws", throwing, fixed(20), Case::fastEstimatorUnavailable},
        {"precise throws", fixed(20), throwing, Case::preciseEstimatorUnavailable},
        {"fast not finite", fixed(INFINITY), fixed(20), Case::invalidFastEstimate},
        {"precise not finite", fixed(20), fixed(NAN), Case::invalidPreciseEstimate},
        {"too far", fixed(500), fixed(500), Case::insufficientOverlap},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FrameRegistrationService service(row.fast, row.precise);
        EXPECT_EQ(errorOf([&] { service.registerFrames(a, b, listRect); }), row.expected);
    }
    // Nearly uniform crops that are not byte-identical: no band has texture to check.
    Canvas flatA(374, 700, 200), flatB(374, 700, 201);
    FrameRegistrationService overridden(fixed(0), fixed(0));
    EXPECT_EQ(errorOf([&] { overridden.registerFrames(flatA.image(), flatB.image(), listRect); }),
              Case::ambiguousReprojection);
    // With overrides the exact test is off, and disagreement is reported, not refined.
    FrameRegistrationService disagreeing(fixed(17.5), fixed(20));
    const auto r = disagreeing.registerFrames(a, b, listRect);
    EXPECT_EQ(r.fastOffset, 17.5);
    EXPECT_FALSE(r.isAccepted());
}
