#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <tuple>

#include "ListScreenFixtures.hpp"
#include "ScreenFixtures.hpp"
#include "composition/TurboEngineAssembly.hpp"
#include "recognition/ProductFieldParser.hpp"

using namespace zintaro;
using namespace zintaro::testing;
using LSR = LocalScreenRecognizer;

namespace {

bool readRegion(const std::vector<CannedScreen::Request>& requests, const NormalizedRect& region) {
    return std::any_of(requests.begin(), requests.end(), [&](const auto& r) {
        return std::fabs(r.crop.x - region.x) < 0.01 && std::fabs(r.crop.y - region.y) < 0.01 &&
               std::fabs(r.crop.width - region.width) < 0.01;
    });
}

// Three cards under 水果 > 柑橘橙柚; the middle one, 0.55 down, has its name and sales line and
// the prices the test adds.
StorePage priceCardPage(const std::string& name, const std::string& sales) {
    StorePage page;
    page.rail({"饮料", "水果", "零食"}, "水果");
    page.chips({"全部", "柑橘橙柚", "苹果梨"}, "柑橘橙柚");
    page.card("谷丰赣南脐橙1kg", 0.40);
    page.text(name, 0.55, 0.55, 0.3);
    page.lines.push_back(line(sales, 0.55, 0.59, 0.15, 0.018));
    page.card("香梨2kg", 0.75);
    return page;
}

// The page read through the product parser itself, as a run reads it.
RecognizedScreen readWithProductParser(const StorePage& page) {
    auto rig = page.rig();
    LocalScreenRecognizer recognizer(kProfile, WindowDescriptor{7, 1, kMirroringBundleIdentifier, "iPhone", true, kWindowFrame},
                                     OCRService(OCRConfiguration::production(), rig->screen, 5.0), LayoutAnalyzer{0.99},
                                     rig->images, std::make_shared<ProductFieldParser>());
    return recognizer.recognize(rig->frame, "水果 > 柑橘橙柚");
}

}  // namespace

TEST(ListScreen, FullyVisibleCardsBecomeDraftsWithTheBottomMarker) {
    StorePage page;
    page.rail({"饮料", "乳品", "零食"}, "饮料");
    page.chips({"全部", "可乐", "雪碧"}, "");
    page.card("可口可乐330ml", 0.40);
    page.card("百事可乐500ml", 0.55);
    page.text("已经到底了", 0.5, 0.75);
    auto rig = page.rig();
    const auto screen = rig->recognizer->recognize(rig->frame, "饮料");
    EXPECT_EQ(names(screen), (std::vector<std::string>{"可口可乐330ml", "百事可乐500ml"}));
    EXPECT_EQ(categories(screen), (std::vector<std::string>{"饮料", "饮料"}));
    EXPECT_TRUE(screen.hasBottomMarker);
    EXPECT_TRUE(screen.parseFailures.empty());
    EXPECT_EQ(screen.evidence.productCardCount, 2);
    EXPECT_EQ(screen.evidence.loadingCoverage, 0.0);
    EXPECT_FALSE(screen.evidence.detailCloseTarget);
    EXPECT_EQ(screen.confirmedCategory, (ConfirmedCategory{"饮料", "饮料"}));
    EXPECT_FALSE(screen.confirmedCategoryTransition);
    EXPECT_EQ(screen.frameHash, LSR::perceptualHash(rig->frame.image, kProfile.listRegion));
    // Two tab searches (no tab on screen), then the rail, the chip row and the list.
    EXPECT_EQ(rig->screen->requests().size(), 5u);
    EXPECT_EQ(rig->images->regions.size(), 2u);
}

TEST(ListScreen, TheRailTheChipRowAndTheListAreReadAtOnce) {
    // One region's text detection then runs while another's lines are read.
    auto rig = colaPage().rig();
    auto gated = std::make_shared<GatedScreen>(rig->screen, rig->frame.image, 3);
    const WindowDescriptor window{7, 1, kMirroringBundleIdentifier, "iPhone", true, kWindowFrame};
    LocalScreenRecognizer recognizer(kProfile, window, OCRService(OCRConfiguration::production(), gated, 5.0), LayoutAnalyzer{0.99},
                                     rig->images, std::make_shared<FakeParser>());
    const auto screen = recognizer.recognize(rig->frame, "饮料");
    EXPECT_EQ(gated->mostAtOnce(), 3);
    EXPECT_EQ(names(screen), (std::vector<std::string>{"可口可乐330ml", "百事可乐500ml"}));
    EXPECT_EQ(screen.confirmedCategory, (ConfirmedCategory{"饮料", "饮料"}));
}

TEST(ListScreen, TheRailsEndMarkerIsNotTheListsBottom) {
    StorePage page;
    page.rail({"饮料", "乳品", "零食", "分类到底了"}, "饮料");
    page.chips({"全部", "可乐", "雪碧"}, "");
    page.card("可口可乐330ml", 0.40);
    page.card("百事可乐500ml", 0.55);
    auto rig = page.rig();
    EXPECT_FALSE(rig->recognizer->recognize(rig->frame, "饮料").hasBottomMarker);
}

TEST(ListScreen, AccurateRereadIsUsedOnlyWhenItFindsMoreCards) {
    {
        StorePage page;
        page.rail({"饮料", "乳品", "零食"}, "饮料");
        page.card("可口可乐330ml", 0.40);
        page.card("百事可乐500ml", 0.55, CannedScreen::Levels::accurateOnly);
        page.card("雪碧500ml", 0.70, CannedScreen::Levels::accurateOnly);
        auto rig = page.rig();
        const auto screen = rig->recognizer->recognize(rig->frame, "饮料");
        EXPECT_EQ(names(screen), (std::vector<std::string>{"可口可乐330ml", "百事可乐500ml", "雪碧500ml"}));
        EXPECT_FALSE(readRegion(rig->screen->requests(), {0, 0.48, 1.0, 0.5}));
    }
    StorePage page;
    page.rail({"饮料", "乳品", "零食"}, "饮料");
    page.card("可口可乐330ml", 0.40);
    page.text("加载中", 0.05, 0.9);
    auto rig = page.rig();
    const auto screen = rig->recognizer->recognize(rig->frame, "饮料");
    EXPECT_TRUE(readRegion(rig->screen->requests(), {0, 0.48, 1.0, 0.5}));
    EXPECT_EQ(screen.evidence.productCardCount, 1);
    EXPECT_EQ(screen.evidence.loadingCoverage, 1.0);  // the rail's 加载中 read in the lower half
}

TEST(ListScreen, ProductDetailScreen) {
    StorePage page;
    page.text("加入购物车", 0.7, 0.92);
    page.text("规格", 0.3, 0.6);
    page.canvas.fillUnit({0.66, 0.91, 0.3, 0.06}, 255, 160, 20);
    auto rig = page.rig();
    const auto screen = rig->recognizer->recognize(rig->frame, "饮料");
    EXPECT_EQ(screen.evidence.detailContentSignals, 3);
    ASSERT_TRUE(screen.evidence.detailCloseTarget);
    EXPECT_NEAR(screen.evidence.detailCloseTarget->x, 100 + 0.09 * 400, 1e-9);
    EXPECT_NEAR(screen.evidence.detailCloseTarget->y, 50 + 0.14 * 800, 1e-9);
    EXPECT_TRUE(screen.products.empty());
}

TEST(ListScreen, PageThatIsNoProductListYieldsNoProductsButTheRest) {
    StorePage page;
    page.rail({"饮料", "乳品", "零食"}, "饮料");
    page.card("可口可乐330ml", 0.40);
    page.card("百事可乐500ml", 0.55);
    page.text("iPhone已断开连接", 0.3, 0.8);
    page.text("没有更多", 0.3, 0.9);
    auto rig = page.rig();
    const auto screen = rig->recognizer->recognize(rig->frame, "饮料");
    EXPECT_TRUE(screen.products.empty());
    EXPECT_TRUE(screen.parseFailures.empty());
    EXPECT_TRUE(rig->images->regions.empty());
    EXPECT_TRUE(screen.hasBottomMarker);
    EXPECT_EQ(screen.confirmedCategory, (ConfirmedCategory{"饮料", "饮料"}));
    EXPECT_NE(screen.frameHash, 0u);
}

TEST(ListScreen, RejectedCardsAndSlashHeadingsKeepTheirIndices) {
    StorePage page;
    page.rail({"饮料", "乳品", "零食"}, "饮料");
    page.card("饮料/酒水", 0.40);
    page.card("无名", 0.55);
    page.card("雪碧500ml", 0.70);
    auto rig = page.rig();
    const auto screen = rig->recognizer->recognize(rig->frame, "饮料");
    EXPECT_EQ(names(screen), (std::vector<std::string>{"雪碧500ml"}));
    ASSERT_EQ(screen.parseFailures.size(), 1u);
    EXPECT_EQ(screen.parseFailures[0], (ProductParseFailure{1, "missingName", ProductParseFailureDisposition::unresolved}));
}

TEST(ListScreen, PictureThatCannotBeStoredCostsOnlyItsCard) {
    StorePage page;
    page.rail({"饮料", "乳品", "零食"}, "饮料");
    page.card("可口可乐330ml", 0.40);
    page.card("百事可乐500ml", 0.55);
    page.card("雪碧500ml", 0.70);
    auto rig = page.rig();
    rig->images->failingCalls = {0};
    const auto screen = rig->recognizer->recognize(rig->frame, "饮料");
    EXPECT_EQ(names(screen), (std::vector<std::string>{"百事可乐500ml", "雪碧500ml"}));
    ASSERT_EQ(screen.parseFailures.size(), 1u);
    EXPECT_EQ(screen.parseFailures[0], (ProductParseFailure{0, "webPEncodingFailed", ProductParseFailureDisposition::unresolved}));
}

// A picture folder that takes no picture would cost every card: the reading ends with the
// file system's error instead of a screen of unreadable cards.
TEST(ListScreen, APictureFolderThatTakesNoPictureEndsTheReading) {
    const std::exception_ptr failures[] = {
        std::make_exception_ptr(ProductImageStorageError(std::make_error_code(std::errc::no_space_on_device), "/data/images", "write")),
        std::make_exception_ptr(std::filesystem::filesystem_error("cannot create directories", "/data/runs/R/images",
                                                                  std::make_error_code(std::errc::not_a_directory))),
        std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::read_only_file_system), "write")),
        std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::permission_denied), "open")),
    };
    for (const auto& failure : failures) {
        StorePage page;
        page.rail({"饮料", "乳品", "零食"}, "饮料");
        page.card("可口可乐330ml", 0.40);
        page.card("百事可乐500ml", 0.55);
        auto rig = page.rig();
        rig->images->failingCalls = {1};
        rig->images->failure = failure;
        try {
            rig->recognizer->recognize(rig->frame, "饮料");
            ADD_FAILURE() << "the reading went on";
        } catch (const std::system_error& e) {
            try {
                std::rethrow_exception(failure);
            } catch (const std::system_error& expected) {
                EXPECT_EQ(e.code(), expected.code());
                EXPECT_STREQ(e.what(), expected.what());
            }
        }
        EXPECT_EQ(rig->images->regions.size(), 2u);  // stopped at the failing card
    }
}

TEST(ListScreen, FirstCardInsideTheChipBandIsKeptWhenThereAreNoChips) {
    StorePage page;
    page.rail({"饮料", "乳品", "零食"}, "饮料");
    page.card("可口可乐330ml", 0.30);  // name and sales lie in the chip band (down to 0.35)
    page.card("百事可乐500ml", 0.45);
    page.card("雪碧500ml", 0.60);
    auto rig = page.rig();
    const auto screen = rig->recognizer->recognize(rig->frame, "饮料");
    EXPECT_EQ(names(screen), (std::vector<std::string>{"可口可乐330ml", "百事可乐500ml", "雪碧500ml"}));

    // With a chip row the band is the chips' and its lines are left out of the list.
    StorePage withChips;
    withChips.rail({"饮料", "乳品", "零食"}, "饮料");
    withChips.chips({"全部", "可乐", "雪碧"}, "");
    withChips.card("百事可乐500ml", 0.40);
    withChips.card("雪碧500ml", 0.55);
    rig = withChips.rig();
    const auto chipped = rig->recognizer->recognize(rig->frame, "饮料");
    EXPECT_EQ(names(chipped), (std::vector<std::string>{"百事可乐500ml", "雪碧500ml"}));
    EXPECT_EQ(chipped.evidence.text.find("全部\n可乐"), std::string::npos);
}

// The turbo engine reads whole screens only for a list's end and its sections; its products
// and their pictures come from the card evidence. Its reader still sees each card under its
// section, and leaves no picture behind for cards no product will refer to.
TEST(ListScreen, TheTurboReaderReadsEachCardsSectionAndKeepsNoPicture) {
    auto rig = spritePage().rig();
    const WindowDescriptor window{7, 1, kMirroringBundleIdentifier, "iPhone", true, kWindowFrame};
    const auto reader =
        TurboEngineAssembly::screenReader(kProfile, window, OCRService(OCRConfiguration::production(), rig->screen, 5.0));
    const auto screen = reader->recognize(rig->frame, "饮料 > 可乐");
    EXPECT_EQ(names(screen), (std::vector<std::string>{"可口可乐330ml", "雪碧500ml", "雪碧2L"}));
    EXPECT_EQ(categories(screen), (std::vector<std::string>{"饮料 > 可乐", "饮料 > 雪碧", "饮料 > 雪碧"}));
    for (const auto& p : screen.products) {
        EXPECT_EQ(p.imageRelativePath, "");
        EXPECT_EQ(p.sourceCaptureID, rig->frame.id);
    }
}

TEST(ListScreen, RecognitionErrorsEndTheReading) {
    class Failing final : public OCRRequestPerforming {
    public:
        std::vector<OCRTextObservation> perform(const BgraImage&, const OCRRequestParameters&) const override {
            throw std::runtime_error("engine failed");
        }
    };
    WindowDescriptor window{7, 1, kMirroringBundleIdentifier, "iPhone", true, kWindowFrame};
    LocalScreenRecognizer recognizer(kProfile, window, OCRService(OCRConfiguration::production(), std::make_shared<Failing>(), 5.0),
                                     LayoutAnalyzer{0.99}, std::make_shared<FakeImageStore>(), std::make_shared<FakeParser>());
    const auto frame = frameOf(Canvas(400, 800).image());
    EXPECT_THROW(recognizer.recognize(frame, "饮料"), std::runtime_error);
    EXPECT_THROW(recognizer.analyzeCategories(frame), std::runtime_error);
    EXPECT_THROW(recognizer.hasReviewOverlay(frame), std::runtime_error);
}

TEST(ListScreen, AStruckPriceReadWithoutItsDigitsOrItsSignIsReadAgain) {
    // The strike line took the "5" of "¥5", or its sign: the fast reading of the list has the
    // sign alone, or the amount alone beside the activity price.
    struct Case {
        const char* name;
        std::string fast;   // the fast reading of the struck price
        std::string again;  // the accurate reading of the line's strip
        int64_t regular;
        std::optional<int64_t> activity;
    };
    const std::vector<Case> cases = {
        {"read whole at the accurate level", "￥", "￥5", 500, 320},
        {"the amount without its sign", "￥", "5", 500, 320},
        {"never read", "￥", "", 320, std::nullopt},
        {"the sign lost, read whole again", "5", "￥5", 500, 320},
        {"the sign lost, never read again", "5", "", 500, 320},
    };
    for (const auto& c : cases) {
        StorePage page = priceCardPage("散装赣南脐橙1500g", "88人想买");
        page.lines.push_back(line("¥3.2", 0.55, 0.63, 0.1, 0.025));
        page.levelled.push_back({line(c.fast, 0.70, 0.633, 0.04, 0.018), CannedScreen::Levels::fastOnly});
        if (!c.again.empty())
            page.levelled.push_back({line(c.again, 0.70, 0.633, 0.04, 0.018), CannedScreen::Levels::accurateOnly});
        const auto screen = readWithProductParser(page);
        ASSERT_EQ(screen.products.size(), 3u) << c.name;
        EXPECT_EQ(screen.products[1].regularPriceCents, c.regular) << c.name;
        EXPECT_EQ(screen.products[1].activityPriceCents, c.activity) << c.name;
    }
}

TEST(ListScreen, AStruckPriceWithTheTallerBoxIsStillTheRegularPrice) {
    // The detector pads the small grey struck price about as much as the large price beside
    // it; here its box came out a little taller.
    StorePage page = priceCardPage("禾润进口奶酪棒1500g", "月售994");
    page.lines.push_back(line("¥18.8", 0.55, 0.63, 0.1, 0.0176));
    auto struck = line("￥28.9", 0.70, 0.631, 0.07, 0.0182);
    struck.struckThrough = true;
    page.lines.push_back(struck);
    const auto screen = readWithProductParser(page);
    ASSERT_EQ(screen.products.size(), 3u);
    EXPECT_EQ(screen.products[1].regularPriceCents, 2890);
    EXPECT_EQ(screen.products[1].activityPriceCents, 1880);
}

TEST(ListScreen, AStillScreenIsReadOnce) {
    auto rig = colaPage().rig();
    const auto first = rig->recognizer->recognize(rig->frame, "饮料");
    const size_t reads = rig->screen->requests().size();

    // The same pixels captured again: the same reading, its products from the new capture.
    const CapturedFrame again(Uuid::random(), rig->frame.image, 1, kWindowFrame);
    auto second = rig->recognizer->recognize(again, "饮料");
    EXPECT_EQ(rig->screen->requests().size(), reads);
    ASSERT_EQ(second.products.size(), 2u);
    for (auto& p : second.products) {
        EXPECT_EQ(p.sourceCaptureID, again.id);
        p.sourceCaptureID = rig->frame.id;
    }
    EXPECT_EQ(second.products, first.products);
    EXPECT_EQ(second.frameHash, first.frameHash);
    EXPECT_EQ(second.evidence, first.evidence);

    // Another category, or the window elsewhere on the screen, is read afresh.
    rig->recognizer->recognize(again, "乳品");
    EXPECT_GT(rig->screen->requests().size(), reads);
    const size_t afterCategory = rig->screen->requests().size();
    const CapturedFrame moved(Uuid::random(), rig->frame.image, 2, Rect{300, 50, 400, 800});
    rig->recognizer->recognize(moved, "乳品");
    EXPECT_GT(rig->screen->requests().size(), afterCategory);
}

// A flat list shows no chips, but its band stays blank and the list starts below it: a card at
// the list's top is cut at the band's edge as it is under chips.
TEST(ListScreen, AFlatListsBlankChipBandHidesTheTopCardsCutLines) {
    struct Case {
        const char* name;
        std::vector<RecognizedLine> top;  // the first card's lines in view
        std::vector<ProductParseFailure> failures;
    };
    const std::vector<Case> cases = {
        {"a name half hidden reads garbled",
         {line("不始", 0.55, 0.345, 0.3, 0.012), line("已售1.5万+", 0.55, 0.375, 0.2, 0.018), line("¥68.9", 0.55, 0.41, 0.15, 0.025)},
         {}},
        {"a wrapped name's first line cut by the band's edge",
         {line("远口四15UUg", 0.55, 0.345, 0.3, 0.02), line("10个装", 0.55, 0.372, 0.2, 0.02), line("月售12", 0.55, 0.407, 0.2, 0.018),
          line("¥12.9", 0.55, 0.442, 0.15, 0.025)},
         {{0, "partlyHiddenUnderChips", ProductParseFailureDisposition::intentionallyIgnored}}},
    };
    for (const auto& c : cases) {
        StorePage page;
        page.rail({"饮料", "整箱量贩", "水果"}, "整箱量贩");
        page.lines.insert(page.lines.end(), c.top.begin(), c.top.end());
        page.card("进口汤圆1500g", 0.48);
        page.card("冷鲜淡味黄油1kg", 0.63);
        auto rig = page.rig();
        const auto screen = rig->recognizer->recognize(rig->frame, "整箱量贩");
        EXPECT_EQ(names(screen), (std::vector<std::string>{"进口汤圆1500g", "冷鲜淡味黄油1kg"})) << c.name;
        EXPECT_EQ(screen.parseFailures, c.failures) << c.name;
    }
}
