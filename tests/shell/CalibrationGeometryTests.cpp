#include <gtest/gtest.h>

#include <cmath>

#include "CalibrationEditor.hpp"

using namespace zintaro;
using namespace zintaro::shell;

namespace {
CalibrationProfile profile(NormalizedRect category, NormalizedRect list) { return {category, list}; }
}  // namespace

TEST(CalibrationGeometry, MovesAndResizesStayInsideTheFrame) {
    using Kind = CalibrationInteraction::Kind;
    struct Case {
        Kind kind;
        double dx, dy;
        NormalizedRect expected;
    };
    const NormalizedRect start{0.2, 0.3, 0.4, 0.5};
    const Case cases[] = {
        {Kind::move, 0.1, -0.1, {0.3, 0.2, 0.4, 0.5}},
        {Kind::move, 5, 5, {0.6, 0.5, 0.4, 0.5}},          // stops at the right and bottom edges
        {Kind::move, -5, -5, {0, 0, 0.4, 0.5}},            // and at the left and top
        {Kind::move, NAN, 0, {0, 0.3, 0.4, 0.5}},          // not a number counts as 0
        {Kind::resize, 5, 5, {0.2, 0.3, 0.8, 0.7}},        // size up to 1 − origin
        {Kind::resize, -5, -5, {0.2, 0.3, 0.08, 0.08}},    // never below 0.08
        {Kind::resize, NAN, 0, {0.2, 0.3, 0.08, 0.5}},
    };
    for (const auto& c : cases) {
        const auto result = CalibrationInteraction{c.kind, CalibrationRegion::list}.updated(profile({0, 0, 0.1, 0.1}, start), c.dx, c.dy);
        EXPECT_NEAR(result.listRegion.x, c.expected.x, 1e-12);
        EXPECT_NEAR(result.listRegion.y, c.expected.y, 1e-12);
        EXPECT_NEAR(result.listRegion.width, c.expected.width, 1e-12);
        EXPECT_NEAR(result.listRegion.height, c.expected.height, 1e-12);
        EXPECT_EQ(result.categoryRegion, (NormalizedRect{0, 0, 0.1, 0.1}));
    }
    // Near the right edge the limit 1 − origin wins over the minimum size.
    const auto edge = CalibrationInteraction{Kind::resize, CalibrationRegion::category}.updated(profile({0.95, 0, 0.05, 0.5}, start), -1, 0);
    EXPECT_NEAR(edge.categoryRegion.width, 0.05, 1e-12);
}

TEST(CalibrationGeometry, FitCentresTheFrame) {
    const QRectF r = fittedImageRect(QSizeF(800, 500), QSize(400, 500));
    EXPECT_EQ(r, QRectF(200, 0, 400, 500));
}

TEST(CalibrationGeometry, HitTestPrefersCategoryThenHandles) {
    const QRectF image(0, 0, 1000, 1000);
    // Category covers 0..400 square; list 300..900 square; they overlap at 300..400.
    const auto p = profile({0, 0, 0.4, 0.4}, {0.3, 0.3, 0.6, 0.6});
    using Kind = CalibrationInteraction::Kind;
    struct Case {
        QPointF point;
        std::optional<CalibrationInteraction> expected;
    };
    const Case cases[] = {
        {{350, 350}, CalibrationInteraction{Kind::move, CalibrationRegion::category}},   // overlap
        {{395, 395}, CalibrationInteraction{Kind::resize, CalibrationRegion::category}}, // category handle
        {{406, 406}, CalibrationInteraction{Kind::resize, CalibrationRegion::category}}, // 6 beyond the corner
        {{600, 600}, CalibrationInteraction{Kind::move, CalibrationRegion::list}},
        {{905, 905}, CalibrationInteraction{Kind::resize, CalibrationRegion::list}},
        {{950, 100}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(calibrationHitTest(c.point, image, p), c.expected) << c.point.x();
    // The list's handle lying inside the category body moves the category.
    const auto nested = profile({0, 0, 0.5, 0.5}, {0.1, 0.1, 0.3, 0.3});
    EXPECT_EQ(calibrationHitTest({395, 395}, image, nested), (CalibrationInteraction{Kind::move, CalibrationRegion::category}));
}
