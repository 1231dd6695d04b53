// Reads Chinese screen text rendered with Qt (offscreen, no display) with the installed
// models. Without models the tests are skipped, except under CI where that is a failure.
#include <gtest/gtest.h>

#include <QFont>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "platform/BgraImageCv.hpp"
#include "platform/DnnTextDetector.hpp"
#include "platform/DnnTextRecognizer.hpp"
#include "recognition/OCRService.hpp"
#include "support/Text.hpp"

using namespace zintaro;

namespace {

void ensureGuiApplication() {
    static QGuiApplication* app = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "recognition_ocr_engine_tests";
        static char* argv[] = {name, nullptr};
        return new QGuiApplication(argc, argv);
    }();
    (void)app;
}

struct RenderedLine {
    std::string text;
    int pixelSize;
    QColor colour;
    bool struck;
    int x, baseline;
    QRect bounds;         // filled by render()
    bool framed = false;  // a tag: a thin rounded frame around the text
    // Struck as a card draws it: a 1.5 px line through the text's visual centre, which lies
    // lower than the font's own strike-out.
    bool centreLine = false;
};

BgraImage render(std::vector<RenderedLine>& lines, int width, int height) {
    ensureGuiApplication();
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(QColor(255, 255, 255));
    QPainter painter(&image);
    painter.setRenderHint(QPainter::TextAntialiasing);
    for (auto& line : lines) {
        QFont font("Noto Sans CJK SC");
        font.setPixelSize(line.pixelSize);
        font.setStrikeOut(line.struck);
        painter.setFont(font);
        painter.setPen(line.colour);
        const QString text = QString::fromUtf8(line.text.c_str());
        painter.drawText(line.x, line.baseline, text);
        line.bounds = QFontMetrics(font).tightBoundingRect(text).translated(line.x, line.baseline);
        if (line.centreLine) {
            const QFontMetricsF metrics(font);
            const double centre = line.baseline - (metrics.ascent() - metrics.descent()) / 2.0;
            painter.fillRect(QRectF(line.x, centre, metrics.horizontalAdvance(text), 1.5), line.colour);
        }
        if (line.framed) {
            painter.setBrush(Qt::NoBrush);
            painter.drawRoundedRect(line.bounds.adjusted(-6, -5, 6, 5), 3, 3);
        }
    }
    painter.end();
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) std::memcpy(&pixels[static_cast<size_t>(y) * width * 4], image.constScanLine(y), width * 4);
    return BgraImage(width, height, static_cast<size_t>(width) * 4, std::move(pixels));  // ARGB32 is BGRA in memory
}

// Both currency signs count as the same sign.
std::string foldCurrency(const std::string& s) { return text::replaceAll(s, "￥", "¥"); }

std::shared_ptr<DnnTextRecognizer> engineOrSkip() {
    const std::string dir = DnnTextRecognizer::defaultModelDirectory();
    if (!std::filesystem::exists(std::filesystem::path(dir) / "det.onnx")) return nullptr;
    static auto engine = std::make_shared<DnnTextRecognizer>(DnnTextRecognizerOptions{dir, 2});
    return engine;
}

#define REQUIRE_MODELS(engine)                                                                                \
    auto engine = engineOrSkip();                                                                             \
    if (!engine) {                                                                                            \
        const char* ci = std::getenv("CI");                                                                   \
        if (ci && std::string(ci) == "true") FAIL() << "text recognition models missing: run scripts/setup";  \
        GTEST_SKIP() << "text recognition models not installed (run scripts/setup); engine tests skipped";  \
    }

std::vector<RenderedLine> productScreen() {
    const QColor ink(34, 34, 34), grey(153, 153, 153), red(255, 68, 0);
    return {
        {"青禾生鲜超市（望京店）", 26, ink, false, 40, 50, {}},
        {"农夫山泉饮用天然水550ml", 24, ink, false, 150, 130, {}},
        {"月售123", 20, grey, false, 150, 170, {}},
        {"¥12.90", 28, red, false, 150, 215, {}},
        {"¥19.90", 20, grey, true, 290, 215, {}},
        {"康师傅红烧牛肉面5袋装", 24, ink, false, 150, 300, {}},
        {"已售1.5万+", 20, grey, false, 150, 340, {}},
        {"￥8.5", 28, red, false, 150, 385, {}},
        {"加入购物车", 22, ink, false, 380, 460, {}},
        {"满30减5", 16, red, false, 156, 256, {}, true},
        {"山野集老陈醋1L", 22, ink, false, 150, 430, {}},
    };
}

const RecognizedLine* find(const std::vector<RecognizedLine>& lines, const std::string& text) {
    for (const auto& line : lines) {
        if (foldCurrency(line.text) == foldCurrency(text)) return &line;
    }
    return nullptr;
}

// Every line of the whole image at one recognition level, with a generous time limit.
std::vector<RecognizedLine> readWhole(const std::shared_ptr<const OCRRequestPerforming>& engine, const BgraImage& image,
                                      OCRRecognitionLevel level) {
    const OCRService service(OCRConfiguration::production(), engine, 30);
    const std::vector<OCRSemanticRegion> whole{{RecognizedLineRole::other, {0, 0, 1, 1}}};
    return level == OCRRecognitionLevel::fast ? service.recognizeFast(image, whole) : service.recognizeAccurately(image, whole);
}

std::string joined(const std::vector<RecognizedLine>& lines) {
    std::string all;
    for (const auto& line : lines) all += line.text + " | ";
    return all;
}

}  // namespace

TEST(TextRecognizerEngineTest, ReadsEveryLineOfAProductScreenAtBothLevels) {
    REQUIRE_MODELS(engine);
    auto rendered = productScreen();
    const int W = 540, H = 500;
    const BgraImage image = render(rendered, W, H);
    for (auto level : {OCRRecognitionLevel::fast, OCRRecognitionLevel::accurate}) {
        const auto lines = readWhole(engine, image, level);
        const std::string all = joined(lines);
        EXPECT_EQ(lines.size(), rendered.size()) << caseName(level) << ": " << all;
        for (const auto& expected : rendered) {
            const RecognizedLine* line = find(lines, expected.text);
            ASSERT_NE(line, nullptr) << caseName(level) << ": not read: " << expected.text << " in " << all;
            EXPECT_GE(line->confidence, 0.8) << expected.text;
            EXPECT_LE(line->confidence, 1.0) << expected.text;
            // A tight box around the rendered text: same centre, height near the glyphs'.
            const double cx = (line->box.x + line->box.width / 2) * W, cy = (line->box.y + line->box.height / 2) * H;
            const QRect b = expected.bounds;
            EXPECT_NEAR(cx, b.center().x(), 0.1 * b.width() + 4) << expected.text;
            EXPECT_NEAR(cy, b.center().y(), 0.35 * b.height() + 2) << expected.text;
            EXPECT_LT(line->box.height * H, 2.0 * b.height() + 4) << expected.text;
            EXPECT_GT(line->box.width * W, 0.8 * b.width()) << expected.text;
        }
    }
}

TEST(TextRecognizerEngineTest, RegionsKeepTheirRoleAndWholeImageCoordinates) {
    REQUIRE_MODELS(engine);
    auto rendered = productScreen();
    const BgraImage image = render(rendered, 540, 500);
    const OCRService service(OCRConfiguration::production(), engine, 30);
    // The left price column of the first card only.
    const NormalizedRect priceBox{140.0 / 540, 185.0 / 500, 130.0 / 540, 40.0 / 500};
    const auto lines = service.recognize(image, {{RecognizedLineRole::prominentPrice, priceBox}});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(foldCurrency(lines[0].text), "¥12.90");
    EXPECT_EQ(lines[0].role, RecognizedLineRole::prominentPrice);
    EXPECT_GE(lines[0].box.x, priceBox.x);
    EXPECT_GE(lines[0].box.y, priceBox.y);
    EXPECT_LE(lines[0].box.x + lines[0].box.width, priceBox.x + priceBox.width + 1e-9);
    EXPECT_LE(lines[0].box.y + lines[0].box.height, priceBox.y + priceBox.height + 1e-9);
}

TEST(TextRecognizerEngineTest, ConcurrentRequestsGetTheSameAnswers) {
    REQUIRE_MODELS(engine);
    auto rendered = productScreen();
    const BgraImage image = render(rendered, 540, 500);
    const OCRRequestParameters parameters{OCRRecognitionLevel::fast, {"zh-Hans"}, false};
    const auto reference = engine->perform(image, parameters);
    std::vector<std::vector<OCRTextObservation>> results(4);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < results.size(); ++i) {
        threads.emplace_back([&, i] { results[i] = engine->perform(image, parameters); });
    }
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_EQ(r, reference);
}

TEST(TextRecognizerEngineTest, DetectionOutputIsNotOverwrittenByTheNextRequestOnItsInstance) {
    REQUIRE_MODELS(engine);
    // Two screens of one size share a detection instance. The second is detected right after
    // the first's instance went back to the pool and before the first reads its output.
    DnnTextDetector detector((std::filesystem::path(DnnTextRecognizer::defaultModelDirectory()) / "det.onnx").string(),
                             4'000'000, 4'000'000, 4'000'000);
    const TextDetectionSettings settings{1.0, 1600, 12};
    auto firstLines = productScreen();
    const cv::Mat first = asMat(render(firstLines, 540, 500)).clone();
    std::vector<RenderedLine> secondLines{{"山野集老陈醋1L", 30, QColor(34, 34, 34), false, 60, 420, {}},
                                          {"¥8.5", 40, QColor(255, 68, 0), false, 300, 90, {}}};
    const cv::Mat second = asMat(render(secondLines, 540, 500)).clone();
    cv::Mat firstBgr, secondBgr;
    cv::cvtColor(first, firstBgr, cv::COLOR_BGRA2BGR);
    cv::cvtColor(second, secondBgr, cv::COLOR_BGRA2BGR);
    const auto firstBoxes = detector.detect(firstBgr, settings);
    const auto secondBoxes = detector.detect(secondBgr, settings);
    ASSERT_EQ(firstBoxes.size(), firstLines.size());
    ASSERT_EQ(secondBoxes.size(), secondLines.size());

    std::vector<cv::Rect2d> inBetween;
    bool ran = false;
    detector.setOutputTakenHook([&] {
        if (std::exchange(ran, true)) return;
        inBetween = detector.detect(secondBgr, settings);
    });
    EXPECT_EQ(detector.detect(firstBgr, settings), firstBoxes);
    EXPECT_TRUE(ran);
    EXPECT_EQ(inBetween, secondBoxes);
}

TEST(TextRecognizerEngineTest, OneWorkerReadsAsManyWorkersDo) {
    REQUIRE_MODELS(engine);
    // One worker reads all lines of a width in one batch on one network instance; many
    // workers split them over instances shared between requests.
    const std::string dir = DnnTextRecognizer::defaultModelDirectory();
    const DnnTextRecognizer together(DnnTextRecognizerOptions{dir, 1});
    const DnnTextRecognizer apart(DnnTextRecognizerOptions{dir, 8});
    auto rendered = productScreen();
    const BgraImage image = render(rendered, 540, 500);
    for (auto level : {OCRRecognitionLevel::fast, OCRRecognitionLevel::accurate}) {
        const OCRRequestParameters parameters{level, {"zh-Hans"}, false};
        const auto one = together.perform(image, parameters);
        const auto many = apart.perform(image, parameters);
        ASSERT_EQ(one.size(), many.size()) << caseName(level);
        for (size_t i = 0; i < one.size(); ++i) {
            EXPECT_EQ(one[i].text, many[i].text) << caseName(level);
            EXPECT_NEAR(one[i].confidence, many[i].confidence, 1e-3) << one[i].text;
            EXPECT_EQ(one[i].visionBox, many[i].visionBox) << one[i].text;
            EXPECT_EQ(one[i].candidates.size(), many[i].candidates.size()) << one[i].text;
        }
    }
}

TEST(TextRecognizerEngineTest, BlankAndTinyImagesGiveNoLines) {
    REQUIRE_MODELS(engine);
    const OCRRequestParameters parameters{OCRRecognitionLevel::fast, {"zh-Hans"}, false};
    for (auto size : {std::pair{1, 1}, std::pair{3, 200}, std::pair{400, 300}}) {
        EXPECT_TRUE(engine->perform(BgraImage::filled(size.first, size.second, 255, 255, 255), parameters).empty())
            << size.first << "x" << size.second;
    }
}

TEST(TextRecognizerEngineTest, ReadsShortStruckPrices) {
    REQUIRE_MODELS(engine);
    // A regular price struck out at the card's small size: the line crosses a short run's few
    // glyphs, which read as nothing or as the currency sign alone.
    const QColor grey(153, 153, 153), red(255, 68, 0);
    const char* const struck[] = {"¥7", "¥9", "¥4", "¥12", "¥36.7", "¥5.5", "¥64.2", "¥63", "¥54.8", "¥69.9", "¥6", "¥36"};
    std::vector<RenderedLine> rendered;
    int baseline = 40;
    for (const char* text : struck) {
        rendered.push_back({"¥5.4", 26, red, false, 20, baseline, {}});
        rendered.push_back({text, 18, grey, true, 110, baseline - 3, {}});
        baseline += 60;
    }
    // The same prices struck as a card draws them: there the line runs along the top of a
    // "6"'s bowl, which goes with the line when it is taken out and leaves a "G".
    baseline = 40;
    for (const char* text : struck) {
        rendered.push_back({"¥5.4", 26, red, false, 300, baseline, {}});
        rendered.push_back({text, 18, grey, false, 390, baseline - 3, {}, false, true});
        baseline += 60;
    }
    const BgraImage image = render(rendered, 580, baseline);
    for (auto level : {OCRRecognitionLevel::fast, OCRRecognitionLevel::accurate}) {
        const auto lines = readWhole(engine, image, level);
        const std::string all = joined(lines);
        for (const auto& expected : rendered) {
            if (expected.colour != grey) continue;
            // Read at its own place: one style read right must not hide the other.
            const bool read = std::any_of(lines.begin(), lines.end(), [&](const RecognizedLine& line) {
                const double cx = (line.box.x + line.box.width / 2) * image.width();
                return foldCurrency(line.text) == foldCurrency(expected.text) && std::abs(cx - expected.bounds.center().x()) < expected.bounds.width();
            });
            EXPECT_TRUE(read) << caseName(level) << ": not read: " << expected.text << (expected.centreLine ? " (card's line)" : "") << " in " << all;
        }
    }
}

TEST(TextRecognizerMemoryTest, NetworkInstancesStayWithinTheirBounds) {
    REQUIRE_MODELS(engine);
    // Every network instance holds its own weights and working memory: however many workers
    // read at once, each recognition width keeps at most two instances, and the detection
    // instances, idle or in use, cover a bounded input (a whole screen read accurately is not
    // kept, the list region read accurately is, and the whole screen makes room while it runs).
    const std::string dir = DnnTextRecognizer::defaultModelDirectory();
    int widths = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("rec_", 0) == 0 && entry.path().extension() == ".onnx") ++widths;
    }
    const DnnTextRecognizer many(DnnTextRecognizerOptions{dir, 8, 1});
    many.warmUp();
    auto rendered = productScreen();
    const BgraImage small = render(rendered, 540, 500);
    const BgraImage whole = render(rendered, 540, 1170);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            const auto level = i % 2 ? OCRRecognitionLevel::accurate : OCRRecognitionLevel::fast;
            many.perform(i < 2 ? small : whole, OCRRequestParameters{level, {"zh-Hans"}, false});
        });
    }
    for (auto& t : threads) t.join();
    many.perform(whole, OCRRequestParameters{OCRRecognitionLevel::accurate, {"zh-Hans"}, false});
    EXPECT_LE(many.recognitionNetworkCount(), 2 * widths);
    EXPECT_LE(many.idleDetectionPixels(), DnnTextRecognizer::idleDetectionPixelBound());
    EXPECT_LE(many.peakDetectionPixels(), DnnTextRecognizer::detectionPixelBound());

    // The list region of the simulator's screen, read at both levels as a screen with one card
    // is: its accurate input (672×1408) stays beside its fast one (448×928).
    const BgraImage list = render(rendered, 416, 906);
    for (auto level : {OCRRecognitionLevel::fast, OCRRecognitionLevel::accurate}) {
        many.perform(list, OCRRequestParameters{level, {"zh-Hans"}, false});
    }
    EXPECT_GE(many.idleDetectionPixels(), std::size_t{672 * 1408 + 448 * 928});
    EXPECT_LE(many.idleDetectionPixels(), DnnTextRecognizer::idleDetectionPixelBound());

    // A whole screen read accurately beside them: their memory and its own would exceed the
    // bound, so it drops idle ones; the list is kept again when next read.
    many.perform(whole, OCRRequestParameters{OCRRecognitionLevel::accurate, {"zh-Hans"}, false});
    EXPECT_LE(many.peakDetectionPixels(), DnnTextRecognizer::detectionPixelBound());
    many.perform(list, OCRRequestParameters{OCRRecognitionLevel::fast, {"zh-Hans"}, false});
    EXPECT_GE(many.idleDetectionPixels(), std::size_t{448 * 928});
    EXPECT_LE(many.idleDetectionPixels(), DnnTextRecognizer::idleDetectionPixelBound());
}

TEST(TextRecognizerEngineTest, ReadsAOneBeforeAUnitAfterHanCharacters) {
    REQUIRE_MODELS(engine);
    // A name's quantity "1kg" at the card's name size: the thin 1 after a Han character reads
    // as l or 1 by the pixel the line starts at.
    const QColor ink(34, 34, 34);
    const char* const names[] = {"冷鲜淡味黄油1kg", "有机老姜1kg", "散装香菇1kg", "冷鲜鸡胸肉1kg",
                                 "山野集老陈醋1L",  "鲜牛奶1L",    "红心火龙果1个", "农家土鸡蛋1盒"};
    std::vector<RenderedLine> rendered;
    int baseline = 40;
    for (const char* text : names) {
        for (int shift = 0; shift < 4; ++shift) rendered.push_back({text, 22, ink, false, 20 + shift * 301, baseline, {}});
        baseline += 50;
    }
    const BgraImage image = render(rendered, 1240, baseline);
    for (auto level : {OCRRecognitionLevel::fast, OCRRecognitionLevel::accurate}) {
        const auto lines = readWhole(engine, image, level);
        for (const auto& expected : rendered) {
            const auto at = std::find_if(lines.begin(), lines.end(), [&](const RecognizedLine& line) {
                const double cx = (line.box.x + line.box.width / 2) * image.width();
                const double cy = (line.box.y + line.box.height / 2) * image.height();
                return std::abs(cx - expected.bounds.center().x()) < 60 && std::abs(cy - expected.bounds.center().y()) < 15;
            });
            ASSERT_NE(at, lines.end()) << caseName(level) << ": no line at " << expected.text;
            EXPECT_EQ(at->text, expected.text) << caseName(level) << " at x " << expected.x;
        }
    }
}

// Rarer characters of the goods such stores sell. The networks split their belief on an unsure
// one between it, a common look-alike and the blank (镓 between 镓, 家 and nothing): a line is then
// read right, or with a confidence low enough to be read again and flagged, never surely wrong.
TEST(TextRecognizerEngineTest, RarerCharactersAreReadRightOrNotSurely) {
    REQUIRE_MODELS(engine);
    const QColor ink(34, 34, 34);
    const char* const names[] = {"65W氮化镓充电器双口快", "PD30W氮化镓快充头", "120W氮化镓多口充电器", "氮化镓充电头套装",
                                 "便携氮化镓充电器1个", "33W氮化镓快充套装", "三色藜麦500g", "新鲜荸荠500g", "柳州螺蛳粉3包",
                                 "青稞麦片1kg", "卤味鹌鹑蛋30枚", "东北粳米5kg", "冰鲜鳕鱼块400g", "鲜活蛏子500g", "红糖糍粑300g",
                                 "鲜肉馄饨500g", "散养鹧鸪1只", "有机莴笋500g", "薏米芡实粉500g", "苦荞麦茶250g"};
    std::vector<RenderedLine> rendered;
    int baseline = 40;
    for (const char* name : names) {
        rendered.push_back({name, 22, ink, false, 20, baseline, {}});
        baseline += 50;
    }
    const BgraImage image = render(rendered, 300, baseline);
    const double retry = OCRConfiguration::production().retryConfidenceThreshold;
    for (auto level : {OCRRecognitionLevel::fast, OCRRecognitionLevel::accurate}) {
        const auto lines = readWhole(engine, image, level);
        ASSERT_EQ(lines.size(), rendered.size()) << caseName(level) << ": " << joined(lines);
        size_t gallium = 0;
        for (size_t i = 0; i < lines.size(); ++i) {
            const bool right = lines[i].text == rendered[i].text;
            EXPECT_TRUE(right || lines[i].confidence < retry)
                << caseName(level) << ": " << rendered[i].text << " read " << lines[i].text << " at " << lines[i].confidence;
            gallium += right && rendered[i].text.find("镓") != std::string::npos;
        }
        EXPECT_GE(gallium, 4u) << caseName(level) << ": " << joined(lines);
    }
}

// A name too long for its card ends in "…"; the networks read it as a run of dots ("·.", "··",
// ".·.", "..") or a lone middle dot. It is read as the card shows it; dots inside a line stay.
TEST(TextRecognizerEngineTest, ReadsTheCutMarkAtALinesEndAsTheCardShowsIt) {
    REQUIRE_MODELS(engine);
    const QColor ink(34, 34, 34);
    const char* const texts[] = {"20W快充充电宝小巧便…", "维达抽纸三层120抽…", "农夫山泉饮用天然水…", "康师傅红烧牛肉面五…",
                                 "新鲜荸荠马蹄去皮…",    "Apple数据线1米…",    "No.1精酿啤酒500ml",   "¥12.90"};
    for (int size : {20, 22, 24}) {
        for (int shift : {0, 1}) {
            std::vector<RenderedLine> rendered;
            int baseline = 40 + shift;
            for (const char* text : texts) {
                rendered.push_back({text, size, ink, false, 20 + shift, baseline, {}});
                baseline += 50;
            }
            const BgraImage image = render(rendered, 340, baseline);
            for (auto level : {OCRRecognitionLevel::fast, OCRRecognitionLevel::accurate}) {
                const auto lines = readWhole(engine, image, level);
                ASSERT_EQ(lines.size(), rendered.size()) << caseName(level) << " size " << size << ": " << joined(lines);
                for (size_t i = 0; i < lines.size(); ++i) {
                    EXPECT_EQ(foldCurrency(lines[i].text), foldCurrency(rendered[i].text))
                        << caseName(level) << " size " << size << " shift " << shift << " at " << lines[i].confidence;
                }
            }
        }
    }
}

// A card's text crop begins where its text column does: in a window drawn at another scale
// the first glyph falls between pixels and the crop cuts off the faint column of ink before it.
// A price read from such a crop keeps its sign.
TEST(TextRecognizerEngineTest, ALineStartingAtTheImagesLeftEdgeKeepsItsFirstGlyph) {
    REQUIRE_MODELS(engine);
    ensureGuiApplication();
    const char* const texts[] = {"¥6", "¥69", "¥54.7", "¥38.5"};
    for (int size : {26, 29, 31, 34}) {
        for (double offset : {0.0, 0.4, 0.7}) {
            for (const char* text : texts) {
                QImage image(160, 60, QImage::Format_ARGB32);
                image.fill(QColor(255, 255, 255));
                QPainter painter(&image);
                painter.setRenderHint(QPainter::TextAntialiasing);
                QFont font("Noto Sans CJK SC");
                font.setPixelSize(size);
                font.setBold(true);
                painter.setFont(font);
                painter.setPen(QColor(255, 68, 0));
                // Where the sign's ink begins, less the fraction of a pixel the window's scale
                // left before the crop's first column.
                const QString shown = QString::fromUtf8(text);
                const double left = -QFontMetricsF(font).tightBoundingRect(shown).left() - offset;
                painter.drawText(QPointF(left, 42), shown);
                painter.end();
                std::vector<uint8_t> pixels(static_cast<size_t>(image.width()) * image.height() * 4);
                for (int y = 0; y < image.height(); ++y)
                    std::memcpy(&pixels[static_cast<size_t>(y) * image.width() * 4], image.constScanLine(y), image.width() * 4);
                const BgraImage crop(image.width(), image.height(), static_cast<size_t>(image.width()) * 4, std::move(pixels));
                for (auto level : {OCRRecognitionLevel::fast, OCRRecognitionLevel::accurate}) {
                    const auto lines = readWhole(engine, crop, level);
                    ASSERT_EQ(lines.size(), 1u) << text << " size " << size << " offset " << offset << ": " << joined(lines);
                    EXPECT_EQ(foldCurrency(lines[0].text), text)
                        << caseName(level) << " size " << size << " offset " << offset;
                }
            }
        }
    }
}

// A highlighted chip's label, orange on a peach pill, reads unsure or as another label (生描 for
// 生抽, 掩 for 拖把) by the pixel its crop starts at; read on its least colour channel it shows
// dark on light as a plain chip's does, and reads right.
TEST(TextRecognizerEngineTest, AHighlightedChipsLabelReadsRightOnItsLeastColourChannel) {
    REQUIRE_MODELS(engine);
    ensureGuiApplication();
    const char* const labels[] = {"生抽", "拖把", "男士剃须", "儿童口罩"};
    const int width = 560, rowHeight = 60;
    QImage image(width, rowHeight * 16, QImage::Format_ARGB32);
    image.fill(QColor(255, 255, 255));
    QPainter painter(&image);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setRenderHint(QPainter::Antialiasing);
    QFont font("Noto Sans CJK SC");
    font.setPixelSize(18);
    painter.setFont(font);
    struct Pill {
        std::string text;
        QRect rect;
    };
    std::vector<Pill> pills;
    for (int row = 0; row < 16; ++row) {
        const QString text = QString::fromUtf8(labels[row % 4]);
        const int textWidth = QFontMetrics(font).horizontalAdvance(text);
        const QRect rect(20 + (row / 4) * 3, row * rowHeight + 12 + row % 3, textWidth + 28, 36);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(255, 235, 215));
        painter.drawRoundedRect(rect, 18, 18);
        painter.setPen(QColor(230, 90, 20));
        painter.drawText(rect, Qt::AlignCenter, text);
        pills.push_back({labels[row % 4], rect});
    }
    painter.end();
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * image.height() * 4);
    for (int y = 0; y < image.height(); ++y)
        std::memcpy(&pixels[static_cast<size_t>(y) * width * 4], image.constScanLine(y), width * 4);
    const BgraImage frame(width, image.height(), static_cast<size_t>(width) * 4, std::move(pixels));
    const OCRService service(OCRConfiguration::production(), engine, 30);
    for (auto level : {OCRRecognitionLevel::fast, OCRRecognitionLevel::accurate}) {
        for (const auto& pill : pills) {
            // The row's band around the pill, as the chip row is read.
            const NormalizedRect band{0, (pill.rect.top() - 10.0) / image.height(), 1, 56.0 / image.height()};
            const std::vector<OCRSemanticRegion> region{{RecognizedLineRole::other, band, true}};
            const auto lines = level == OCRRecognitionLevel::fast ? service.recognizeFast(frame, region)
                                                                  : service.recognizeAccurately(frame, region);
            ASSERT_EQ(lines.size(), 1u) << caseName(level) << " " << pill.text << " " << joined(lines);
            EXPECT_EQ(lines[0].text, pill.text) << caseName(level) << " at " << pill.rect.x() << "," << pill.rect.y();
        }
    }
}
