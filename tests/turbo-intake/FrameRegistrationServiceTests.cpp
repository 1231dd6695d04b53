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

TEST(FrameRegistrationSearchPlan, ABandIsLookedForWithinItsThirdStartingAtItsOwnPlace) {
    using Plan = FrameRegistrationSearchPlan;
    const auto bands = Plan::bands(600, 100.4);  // usable rows 0 to 491, bands of 40 at 61, 225 and 389
    const std::vector<int64_t> expected[] = {
        {61, 81, 41, 101, 21, 121, 1},     // rows 0 to 163
        {225, 245, 205, 265, 185, 285, 165},  // rows 163 to 327
        {389, 409, 369, 429, 349, 449, 329},  // rows 327 to 491
    };
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Plan::bandStarts(bands, i), expected[i]) << "band " << i;
}

// Lists whose rows at the three band places look alike over several pixels (a smooth picture
// beside a blank text column) while elsewhere in each third they do not.
TEST(FrameRegistrationService, BandsThatCannotTellShiftsApartAreLookedForElsewhereInTheirThird) {
    // Varies across the list and only slowly down it: near shifts match it all but equally well.
    const auto smooth = [](int width, int height) {
        Canvas c(width, height);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const auto v = static_cast<uint8_t>(60 + (x * 7) % 150 + y / 40);
                c.set(x, y, v, v, static_cast<uint8_t>(255 - v / 2));
            }
        return c;
    };
    // Content rows shown at current list rows [from, to) when the list shows content from 420.
    const auto structure = [](Canvas& c, int from, int to) {
        for (int y = 420 + from; y < 420 + to; ++y)
            for (int x = 0; x < c.width; ++x) {
                const uint32_t n = intake_fixtures::noise(static_cast<uint32_t>(x / 6), static_cast<uint32_t>(y / 3));
                c.set(x, y, static_cast<uint8_t>(40 + n % 200), static_cast<uint8_t>(40 + (n >> 8) % 200), 90);
            }
    };
    struct Row {
        const char* name;
        std::vector<std::pair<int, int>> structured;  // current rows with vertical structure
        bool accepted;
    };
    // Scrolled 20 px: usable rows 0 to 572, bands of 47 at 72, 263 and 453.
    const Row rows[] = {
        {"structure beside every band", {{130, 185}, {320, 370}, {510, 560}}, true},
        {"structure in the bands themselves", {{80, 110}, {270, 300}, {460, 490}}, true},
        {"the last third without structure", {{130, 185}, {320, 370}}, false},
        {"nothing with structure", {}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Canvas content = smooth(334, 1400);
        for (const auto& [from, to] : row.structured) structure(content, from, to);
        FrameRegistrationService service;
        try {
            const auto r = service.registerFrames(frameShowing(content, 400), frameShowing(content, 420), listRect);
            EXPECT_TRUE(row.accepted);
            EXPECT_TRUE(r.isAccepted());
            EXPECT_NEAR(r.verticalOffset, 20, 0.5);
            EXPECT_LE(r.reprojectionErrorPixels, 0.5);
        } catch (const FrameRegistrationError& e) {
            EXPECT_FALSE(row.accepted) << e.what();
            EXPECT_EQ(e.kind(), Case::ambiguousReprojection);
        }
    }
}

// A band that shows structure but no near shift of the other frame matches it is evidence
// against the offset: the third is not searched for a better place.
TEST(FrameRegistrationService, ABandThatMatchesNoNearShiftFailsWhateverElseItsThirdShows) {
    const Canvas content = intake_fixtures::texturedContent(334, 1400);
    Canvas changed = content;
    // The current frame's first band (rows 72 to 119) shows something the previous frame never did.
    for (int y = 420 + 72; y < 420 + 119; ++y)
        for (int x = 0; x < changed.width; ++x) {
            const uint32_t n = intake_fixtures::noise(static_cast<uint32_t>(x / 5), static_cast<uint32_t>(y / 4), 99);
            changed.set(x, y, static_cast<uint8_t>(n % 256), static_cast<uint8_t>((n >> 8) % 256), 40);
        }
    const auto fixed = [](double v) { return [v](const BgraImage&, const BgraImage&) { return v; }; };
    FrameRegistrationService service(fixed(20), fixed(20));
    EXPECT_EQ(errorOf([&] { service.registerFrames(frameShowing(content, 400), frameShowing(changed, 420), listRect); }),
              Case::ambiguousReprojection);
    EXPECT_TRUE(service.registerFrames(frameShowing(content, 400), frameShowing(content, 420), listRect).isAccepted());
}

// A list standing still while a picture on it loads: the crops differ, so no exact match, and
// the shift measured is a few thousandths of a pixel either way. Taken for the list moving
// back, such frames at the list's top were let go, and the top was left seen by one frame.
TEST(FrameRegistrationService, AStillListWhosePictureChangesMeasuresNoShift) {
    const Canvas content = intake_fixtures::texturedContent(334, 1400);
    const auto fixed = [](double v) { return [v](const BgraImage&, const BgraImage&) { return v; }; };
    const auto before = frameShowing(content, 0);
    Canvas loaded(374, 700, 240);
    for (int y = 0; y < 600; ++y) {
        const uint8_t* src = &content.pixels[static_cast<size_t>(y) * content.width * 4];
        std::copy(src, src + content.width * 4, loaded.pixels.begin() + ((static_cast<size_t>(y + 40) * loaded.width + 20) * 4));
    }
    for (int y = 0; y < 90; ++y)
        for (int x = 0; x < 90; ++x) {
            const uint32_t v = intake_fixtures::noise(static_cast<uint32_t>(x), static_cast<uint32_t>(y), 9);
            loaded.set(40 + x, 180 + y, v & 0xff, (v >> 8) & 0xff, (v >> 16) & 0xff);
        }
    struct Row {
        const char* name;
        FrameRegistrationService service;
        double expected;
    };
    Row rows[] = {
        {"measured", FrameRegistrationService(), 0.0},
        {"a residual of thousandths of a pixel", FrameRegistrationService(nullptr, fixed(-0.0006)), 0.0},
        {"a list moved back by a third of a pixel", FrameRegistrationService(nullptr, fixed(-0.3)), -0.3},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto r = row.service.registerFrames(before, loaded.image(), listRect);
        EXPECT_FALSE(r.exactStationaryMatch);
        EXPECT_EQ(r.verticalOffset, row.expected);
        EXPECT_EQ(r.preciseOffset, row.expected);
    }
}

// Cards of one layout, each with its own picture, one under the other: shifted by a card's
// height the crops still show the same frames and text lines, and at the 96 columns of the
// searches little else. At full resolution only the true shift shows the same pictures.
TEST(FrameOverlapAgreement, OnlyTheTrueShiftOfALookAlikeListShowsTheSameContent) {
    constexpr int pitch = 170;
    Canvas content(334, 2400);
    for (int card = 0; card * pitch < content.height; ++card)
        intake_fixtures::drawCard(content, 0, 334, card * pitch, 100 + static_cast<uint32_t>(card));
    const auto previous = frameShowing(content, 1000);
    struct Row {
        const char* name;
        int scroll;    // where the current frame truly stands, below the previous one
        double offset; // what the join claims
        bool agrees;
    };
    const Row rows[] = {
        {"the true shift", 120, 120, true},
        {"the same screen", 0, 0, true},
        {"the true shift within a pixel", 57, 57.6, true},
        {"a card's height off", 120 - pitch, 120, false},
        {"two cards' height off", 40 - 2 * pitch, 40, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto agreement =
            measureOverlapAgreement(previous, frameShowing(content, 1000 + row.scroll), listRect, row.offset);
        EXPECT_GT(agreement.texturedBands, 10);
        EXPECT_EQ(agreement.agrees(), row.agrees) << agreement.matchingBands << " of " << agreement.texturedBands;
    }
    // Plain crops say nothing against a join.
    const Canvas plain(374, 700, 240);
    const auto blank = measureOverlapAgreement(plain.image(), plain.image(), listRect, 30);
    EXPECT_EQ(blank.texturedBands, 0);
    EXPECT_TRUE(blank.agrees());
}
