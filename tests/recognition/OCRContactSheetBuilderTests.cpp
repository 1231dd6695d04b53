#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "recognition/OCRContactSheetBuilder.hpp"

using namespace zintaro;

namespace {

using Case = OCRContactSheetError::Case;

// A frame whose every pixel is distinct, so misplaced copies show.
BgraImage patternedFrame(int width, int height) {
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* p = pixels.data() + (static_cast<size_t>(y) * width + x) * 4;
            p[0] = static_cast<uint8_t>(x * 7 + y);
            p[1] = static_cast<uint8_t>(y * 3);
            p[2] = static_cast<uint8_t>(x ^ y);
            p[3] = 255;
        }
    return BgraImage(width, height, static_cast<size_t>(width) * 4, std::move(pixels));
}

OCRContactSheetRequest request(const BgraImage& frame, TurboPixelRect crop, Uuid frameID = Uuid::random(),
                               TurboContactSheetScope scope = TurboContactSheetScope::cardText()) {
    return OCRContactSheetRequest{Uuid::random(), scope, frameID, frame, crop, TurboPixelRect{0, 0, frame.width(), frame.height()}};
}

std::optional<Case> buildError(const OCRContactSheetBuilder& builder, const std::vector<OCRContactSheetRequest>& requests,
                               std::optional<Uuid>* frameID = nullptr) {
    try {
        builder.build(requests);
    } catch (const OCRContactSheetError& e) {
        if (frameID) *frameID = e.frameID();
        return e.errorCase();
    }
    return std::nullopt;
}

// A recognised line covering whole sheet pixels.
RecognizedLine lineAt(TurboPixelRect r, const OCRContactSheet& sheet, RecognizedLineRole role = RecognizedLineRole::other) {
    const double w = sheet.image.width(), h = sheet.image.height();
    return RecognizedLine{"¥9.9", 0.8, NormalizedRect{r.x / w, r.y / h, r.width / w, r.height / h}, role};
}

std::optional<Case> mapError(const OCRContactSheetBuilder& builder, const RecognizedLine& line, const OCRContactSheet& sheet) {
    try {
        builder.map(line, sheet);
    } catch (const OCRContactSheetError& e) {
        return e.errorCase();
    }
    return std::nullopt;
}

const OCRContactSheetBuilder production(OCRContactSheetBuilder::productionMaximumHeight, OCRContactSheetBuilder::productionSpacing);

TEST(OCRContactSheetBuilder, FillsSheetsInRequestOrderUpToTheMaximumHeight) {
    struct Case {
        std::vector<int64_t> heights;
        std::vector<int64_t> sheetHeights;
        std::vector<size_t> cropsPerSheet;
    } cases[] = {
        {{4000, 4000, 200}, {8016, 200}, {2, 1}},
        {{4088, 4088}, {8192}, {2}},
        {{8192}, {8192}, {1}},
        {{200, 8192, 100}, {200, 8192, 100}, {1, 1, 1}},
    };
    const auto frame = patternedFrame(3, 8192);
    for (const auto& c : cases) {
        std::vector<OCRContactSheetRequest> requests;
        for (auto h : c.heights) requests.push_back(request(frame, {0, 0, 2, h}));
        auto sheets = production.build(requests);
        ASSERT_EQ(sheets.size(), c.sheetHeights.size());
        size_t next = 0;
        for (size_t i = 0; i < sheets.size(); ++i) {
            EXPECT_EQ(sheets[i].image.height(), c.sheetHeights[i]);
            ASSERT_EQ(sheets[i].mappings.size(), c.cropsPerSheet[i]);
            for (const auto& m : sheets[i].mappings) EXPECT_EQ(m.cardID, requests[next++].cardID);
        }
    }
}

TEST(OCRContactSheetBuilder, RefusesBadConfigurationAndBadRequestsBeforeRendering) {
    const auto frame = patternedFrame(40, 30);
    EXPECT_EQ(buildError(OCRContactSheetBuilder(0, 16), {}), Case::invalidConfiguration);
    EXPECT_EQ(buildError(OCRContactSheetBuilder(8192, -1), {}), Case::invalidConfiguration);
    EXPECT_TRUE(production.build({}).empty());

    int observed = 0;
    OCRContactSheetBuilder counting = production;
    counting.autoreleaseBoundary.observer = [&](TurboAutoreleaseUnit unit) {
        EXPECT_EQ(unit, TurboAutoreleaseUnit::contactSheetStitch);
        ++observed;
    };

    const auto good = request(frame, {0, 0, 10, 10});
    auto outsideAllowed = request(frame, {5, 5, 11, 10});
    outsideAllowed.allowedSourceBounds = {5, 5, 10, 10};  // one pixel short
    auto emptyAllowed = request(frame, {5, 5, 1, 1});
    emptyAllowed.allowedSourceBounds = {5, 5, 0, 10};
    auto allowedBeyondImage = request(frame, {0, 0, 5, 5});
    allowedBeyondImage.allowedSourceBounds = {0, 0, 41, 30};
    auto noPixels = request(BgraImage(), {0, 0, 1, 1});
    auto cropBeyondImage = request(frame, {35, 0, 6, 5});
    auto negativeOrigin = request(frame, {-1, 0, 5, 5});
    auto overflowing = request(frame, {1, 0, std::numeric_limits<int64_t>::max(), 5});
    auto tall = request(patternedFrame(2, 8193), {0, 0, 2, 8193});
    tall.allowedSourceBounds = {0, 0, 2, 8193};

    struct Bad {
        const OCRContactSheetRequest* request;
        Case expected;
    } bad[] = {
        {&outsideAllowed, Case::sourceCropOutsideBounds}, {&emptyAllowed, Case::invalidSourceBounds},
        {&allowedBeyondImage, Case::invalidSourceBounds}, {&noPixels, Case::invalidSourceBounds},
        {&cropBeyondImage, Case::sourceCropOutsideBounds}, {&negativeOrigin, Case::sourceCropOutsideBounds},
        {&overflowing, Case::sourceCropOutsideBounds},    {&tall, Case::cropExceedsMaximumHeight},
    };
    for (const auto& b : bad) {
        std::optional<Uuid> frameID;
        EXPECT_EQ(buildError(counting, {good, *b.request, good}, &frameID), b.expected) << static_cast<int>(b.expected);
        EXPECT_EQ(frameID, b.request->sourceFrameID);
    }
    EXPECT_EQ(observed, 0);  // nothing rendered
    counting.build({good, good});
    EXPECT_EQ(observed, 1);
}

TEST(OCRContactSheetBuilder, CopiesCropsLeftAlignedOverWhite) {
    const auto frame = patternedFrame(300, 200);
    const auto other = patternedFrame(90, 90);
    const std::vector<OCRContactSheetRequest> requests{
        request(frame, {10, 20, 120, 30}), request(other, {5, 6, 80, 25}), request(frame, {100, 150, 40, 12})};
    auto sheets = production.build(requests);
    ASSERT_EQ(sheets.size(), 1u);
    const auto& sheet = sheets[0];
    ASSERT_EQ(sheet.image.width(), 120);
    ASSERT_EQ(sheet.image.height(), 30 + 16 + 25 + 16 + 12);
    ASSERT_EQ(sheet.mappings.size(), 3u);

    std::vector<bool> covered(static_cast<size_t>(sheet.image.width()) * sheet.image.height(), false);
    for (size_t i = 0; i < requests.size(); ++i) {
        const auto& m = sheet.mappings[i];
        const auto& r = requests[i];
        EXPECT_EQ(m.cardID, r.cardID);
        EXPECT_EQ(m.sourceFrameID, r.sourceFrameID);
        EXPECT_EQ(m.scope, r.scope);
        EXPECT_EQ(m.sourcePixelRect, r.sourcePixelRect);
        const auto& crop = r.sourcePixelRect;
        for (int64_t y = 0; y < crop.height; ++y) {
            const int sheetY = static_cast<int>(m.destinationRect.y + y);
            EXPECT_EQ(std::memcmp(sheet.image.pixel(0, sheetY), r.sourceImage.pixel(int(crop.x), int(crop.y + y)), crop.width * 4), 0);
            for (int64_t x = 0; x < crop.width; ++x) covered[sheetY * sheet.image.width() + x] = true;
        }
    }
    EXPECT_EQ(sheet.mappings[1].destinationRect, (Rect{0, 46, 80, 25}));
    EXPECT_EQ(sheet.mappings[2].destinationRect, (Rect{0, 87, 40, 12}));
    for (int y = 0; y < sheet.image.height(); ++y)
        for (int x = 0; x < sheet.image.width(); ++x)
            if (!covered[y * sheet.image.width() + x]) {
                const uint8_t* p = sheet.image.pixel(x, y);
                ASSERT_TRUE(p[0] == 255 && p[1] == 255 && p[2] == 255 && p[3] == 255) << x << "," << y;
            }
}

TEST(OCRContactSheetBuilder, ZeroSpacingMakesCropsTouch) {
    const auto frame = patternedFrame(20, 20);
    auto sheets = OCRContactSheetBuilder(100, 0).build({request(frame, {0, 0, 5, 7}), request(frame, {0, 0, 5, 3})});
    ASSERT_EQ(sheets.size(), 1u);
    EXPECT_EQ(sheets[0].image.height(), 10);
    EXPECT_EQ(sheets[0].mappings[1].destinationRect, (Rect{0, 7, 5, 3}));
}

TEST(OCRContactSheetBuilder, MapsTheWorkedExample) {
    const auto frame = patternedFrame(400, 500);
    auto sheets = production.build({request(frame, {0, 0, 128, 112}), request(frame, {40, 300, 128, 128})});
    ASSERT_EQ(sheets.size(), 1u);
    const auto& sheet = sheets[0];
    ASSERT_EQ(sheet.image.width(), 128);
    ASSERT_EQ(sheet.image.height(), 256);
    EXPECT_EQ(sheet.mappings[1].destinationRect, (Rect{0, 128, 128, 128}));

    RecognizedLine line{"¥9.9", 0.7, NormalizedRect{0.125, 0.5, 0.25, 0.125}, RecognizedLineRole::other};
    auto mapped = production.map(line, sheet);
    EXPECT_EQ(mapped.mapping, sheet.mappings[1]);
    EXPECT_EQ(mapped.sourcePixelRect, (TurboPixelRect{56, 300, 32, 32}));
    EXPECT_EQ(mapped.localLine, (RecognizedLine{"¥9.9", 0.7, NormalizedRect{0.125, 0, 0.25, 0.25}, RecognizedLineRole::other}));

    struct Geometry {
        NormalizedRect box;
        std::optional<Case> expected;
    } geometry[] = {
        {{-0.003, 0, 0.2, 0.1}, std::nullopt},  // half a pixel of slack, clamped
        {{-0.004, 0, 0.2, 0.1}, Case::invalidRecognitionGeometry},
        {{0.1, 0, 0, 0.1}, Case::invalidRecognitionGeometry},
        {{0.1, 0, 0.2, -0.1}, Case::invalidRecognitionGeometry},
        {{std::nan(""), 0, 0.2, 0.1}, Case::invalidRecognitionGeometry},
        {{0.1, 0, std::numeric_limits<double>::infinity(), 0.1}, Case::invalidRecognitionGeometry},
        {{0.9, 0, 0.2, 0.1}, Case::invalidRecognitionGeometry},
        {{0.1, 114.0 / 256, 0.2, 12.0 / 256}, Case::unmappedRecognition},
        {{0.1, 100.0 / 256, 0.2, 40.0 / 256}, Case::ambiguousRecognition},
    };
    for (const auto& g : geometry) EXPECT_EQ(mapError(production, {"x", 1, g.box, RecognizedLineRole::other}, sheet), g.expected) << g.box.x;
    auto clamped = production.map({"x", 1, {-0.003, 0, 0.2, 0.1}, RecognizedLineRole::other}, sheet);
    EXPECT_EQ(clamped.sourcePixelRect.x, 0);
    EXPECT_EQ(mapError(production, line, OCRContactSheet{BgraImage(), sheet.mappings}), Case::invalidRecognitionGeometry);
    auto tampered = sheet;
    tampered.mappings[1].destinationRect.y = 128.5;
    EXPECT_EQ(mapError(production, line, tampered), Case::invalidRecognitionGeometry);
}

// Sheet 256 × 128 with the crop under test second, at y 56 (after a crop 40 tall and 16 rows
// of spacing), and a wide last crop.
OCRContactSheet spillSheet(int64_t width, int64_t height, TurboPixelRect source, TurboContactSheetScope scope) {
    static const auto frame = patternedFrame(400, 700);
    const int64_t lastTop = 56 + height + 16;
    auto sheets = production.build(
        {request(frame, {0, 0, width, 40}), request(frame, source, Uuid::random(), scope), request(frame, {0, 0, 256, 128 - lastTop})});
    EXPECT_EQ(sheets.size(), 1u);
    EXPECT_EQ(sheets[0].image.width(), 256);
    EXPECT_EQ(sheets[0].image.height(), 128);
    EXPECT_EQ(sheets[0].mappings[1].destinationRect, (Rect{0, 56, double(width), double(height)}));
    return sheets[0];
}

TEST(OCRContactSheetBuilder, ClipsASmallGeneralSpill) {
    const auto sheet = spillSheet(200, 40, {30, 500, 200, 40}, TurboContactSheetScope::cardText());
    auto mapped = production.map(lineAt({10, 54, 100, 20}, sheet), sheet);
    EXPECT_EQ(mapped.mapping, sheet.mappings[1]);
    EXPECT_EQ(mapped.sourcePixelRect, (TurboPixelRect{40, 500, 100, 18}));
    EXPECT_EQ(mapped.localLine.box, (NormalizedRect{0.05, 0, 0.5, 0.45}));
    EXPECT_EQ(mapError(production, lineAt({10, 52, 100, 20}, sheet), sheet), Case::ambiguousRecognition);
    // Centre outside its only crop: never clipped.
    EXPECT_EQ(mapError(production, lineAt({10, 40, 50, 20}, sheet), sheet), Case::ambiguousRecognition);
}

TEST(OCRContactSheetBuilder, ClipsSmallPriceCropsOnOneSideOnly) {
    using F = TurboOCRField;
    struct Case {
        TurboContactSheetScope scope;
        TurboPixelRect line;
        bool clipped;
    } cases[] = {
        {TurboContactSheetScope::field(F::currentPrice), {5, 52, 40, 16}, true},
        {TurboContactSheetScope::field(F::regularPrice), {5, 52, 40, 16}, true},
        {TurboContactSheetScope::field(F::name), {5, 52, 40, 16}, false},
        {TurboContactSheetScope::cardText(), {5, 52, 40, 16}, false},
        {TurboContactSheetScope::field(F::currentPrice), {20, 53, 42, 15}, false},
        {TurboContactSheetScope::field(F::regularPrice), {20, 53, 42, 15}, false},
        {TurboContactSheetScope::field(F::sales), {20, 53, 42, 15}, false},
    };
    for (const auto& c : cases) {
        const auto sheet = spillSheet(60, 12, {100, 600, 60, 12}, c.scope);
        if (!c.clipped) {
            EXPECT_EQ(mapError(production, lineAt(c.line, sheet), sheet), OCRContactSheetError::Case::ambiguousRecognition);
            continue;
        }
        auto mapped = production.map(lineAt(c.line, sheet), sheet);
        EXPECT_EQ(mapped.sourcePixelRect, (TurboPixelRect{105, 600, 40, 12}));
        EXPECT_EQ(mapped.localLine.box, (NormalizedRect{5.0 / 60, 0, 40.0 / 60, 1}));
    }
}

}  // namespace
