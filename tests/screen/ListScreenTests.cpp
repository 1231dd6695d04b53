#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <tuple>

#include "ScreenFixtures.hpp"
#include "composition/TurboEngineAssembly.hpp"
#include "recognition/ProductFieldParser.hpp"

using namespace zintaro;
using namespace zintaro::testing;
using LSR = LocalScreenRecognizer;

namespace {

// Rails need three rows or more: of two rows the darker one is the distinct one.
// A store page without the tab strip: the calibrated regions are used, the list region is
// (0.24, 0.24, 0.76, 0.76) and its chip band reaches down to 0.35.
struct StorePage {
    Canvas canvas{400, 800};
    std::vector<RecognizedLine> lines;
    std::vector<std::pair<RecognizedLine, CannedScreen::Levels>> levelled;

    void railRow(const std::string& label, double y, bool selected) {
        const uint8_t g = selected ? 255 : 244;
        canvas.fillUnit({0, y - 0.02, 0.24, 0.06}, g, g, g);
        lines.push_back(line(label, 0.07, y, 0.08, 0.02));
    }
    void rail(const std::vector<std::string>& labels, const std::string& selected) {
        for (size_t i = 0; i < labels.size(); ++i) railRow(labels[i], 0.30 + 0.06 * i, labels[i] == selected);
    }
    void chips(const std::vector<std::string>& labels, const std::string& warm) {
        for (size_t i = 0; i < labels.size(); ++i) {
            const double x = 0.30 + 0.15 * i;
            if (labels[i] == warm)
                canvas.fillUnit({x - 0.02, 0.25, 0.12, 0.045}, 255, 235, 215);
            else
                canvas.fillUnit({x - 0.02, 0.25, 0.12, 0.045}, 240, 240, 240);
            lines.push_back(line(labels[i], x, 0.26, 0.08, 0.025));
        }
    }
    void card(const std::string& name, double top, CannedScreen::Levels levels = CannedScreen::Levels::both) {
        for (const auto& l : cardLines(name, top)) levelled.push_back({l, levels});
    }
    void text(const std::string& t, double x, double y, double w = 0.2) { lines.push_back(line(t, x, y, w, 0.02)); }

    std::unique_ptr<Rig> rig() const {
        auto r = std::make_unique<Rig>(canvas.image());
        r->screen->add(lines);
        for (const auto& [l, levels] : levelled) r->screen->add(l, levels);
        return r;
    }
};

// Two whole cards under the chip row of the selected rail row 饮料.
StorePage colaPage() {
    StorePage page;
    page.rail({"饮料", "乳品", "零食"}, "饮料");
    page.chips({"全部", "可乐", "雪碧"}, "");
    page.card("可口可乐330ml", 0.40);
    page.card("百事可乐500ml", 0.55);
    return page;
}

// The section 可乐 ends and the heading of 雪碧 stands above its two cards.
StorePage spritePage() {
    StorePage page;
    page.rail({"饮料", "乳品", "零食"}, "饮料");
    page.chips({"全部", "可乐", "雪碧"}, "雪碧");
    page.card("可口可乐330ml", 0.40);
    page.text("雪碧", 0.26, 0.525, 0.08);
    page.card("雪碧500ml", 0.55);
    page.card("雪碧2L", 0.70);
    return page;
}

std::vector<std::string> names(const RecognizedScreen& s) {
    std::vector<std::string> out;
    for (const auto& p : s.products) out.push_back(p.rawName);
    return out;
}
std::vector<std::string> categories(const RecognizedScreen& s) {
    std::vector<std::string> out;
    for (const auto& p : s.products) out.push_back(p.category);
    return out;
}

bool readRegion(const std::vector<CannedScreen::Request>& requests, const NormalizedRect& region) {
    return std::any_of(requests.begin(), requests.end(), [&](const auto& r) {
        return std::fabs(r.crop.x - region.x) < 0.01 && std::fabs(r.crop.y - region.y) < 0.01 &&
               std::fabs(r.crop.width - region.width) < 0.01;
    });
}

// Holds each read of the list screen's regions (those below the tab search band) until three
// are under way together; read one at a time, each goes on alone after a while.
class GatedScreen final : public OCRRequestPerforming {
public:
    GatedScreen(std::shared_ptr<CannedScreen> inner, BgraImage frame) : inner_(std::move(inner)), frame_(std::move(frame)) {}

    std::vector<OCRTextObservation> perform(const BgraImage& image, const OCRRequestParameters& parameters) const override {
        const double top = static_cast<double>((image.data() - frame_.data()) / static_cast<ptrdiff_t>(frame_.bytesPerRow())) / frame_.height();
        if (top < 0.2) return inner_->perform(image, parameters);
        {
            std::unique_lock lock(mutex_);
            mostAtOnce_ = std::max(mostAtOnce_, ++underWay_);
            if (underWay_ >= 3) opened_ = true;
            changed_.notify_all();
            changed_.wait_for(lock, std::chrono::seconds(2), [&] { return opened_; });
        }
        auto lines = inner_->perform(image, parameters);
        std::lock_guard lock(mutex_);
        --underWay_;
        return lines;
    }
    int mostAtOnce() const {
        std::lock_guard lock(mutex_);
        return mostAtOnce_;
    }

private:
    std::shared_ptr<CannedScreen> inner_;
    BgraImage frame_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable int underWay_ = 0, mostAtOnce_ = 0;
    mutable bool opened_ = false;
};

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
    auto gated = std::make_shared<GatedScreen>(rig->screen, rig->frame.image);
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

TEST(ListScreen, SecondaryDividerMovesLaterCardsIntoTheNextSecondary) {
    auto rig = spritePage().rig();
    const auto screen = rig->recognizer->recognize(rig->frame, "饮料 > 可乐");
    EXPECT_TRUE(screen.confirmedCategoryTransition);
    EXPECT_EQ(categories(screen), (std::vector<std::string>{"饮料 > 可乐", "饮料 > 雪碧", "饮料 > 雪碧"}));
    ASSERT_TRUE(screen.confirmedCategory);
    EXPECT_EQ(screen.confirmedCategory->label, "饮料 > 雪碧");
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

TEST(ListScreen, PrimaryHeadingMovesLaterCardsIntoTheNextPrimary) {
    StorePage page;
    page.rail({"饮料", "乳品", "零食"}, "零食");
    page.card("可口可乐330ml", 0.40);
    page.text("零食", 0.26, 0.525, 0.08);
    page.card("薯片", 0.55);
    auto rig = page.rig();
    const auto screen = rig->recognizer->recognize(rig->frame, "饮料");
    EXPECT_TRUE(screen.confirmedCategoryTransition);
    EXPECT_EQ(categories(screen), (std::vector<std::string>{"饮料", "零食"}));
    EXPECT_EQ(screen.confirmedCategory, (ConfirmedCategory{"零食", "零食"}));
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

// A heading whose chip is not in view is believed on its second reading only (a frame caught
// mid-repaint can garble one): the first reading says so, the same screen read again does not.
TEST(ListScreen, CardsBelowAHeadingTakeItsSectionWhereverItsChipIs) {
    struct Case {
        const char* name;
        std::vector<std::string> chips;
        std::string heading;
        std::vector<std::string> categories;
        bool readOnce;
    };
    const std::vector<Case> cases = {
        {"chip in view", {"全部", "饼干糕点", "坚果炒货"}, "坚果炒货",
         {"零食 > 饼干糕点", "零食 > 坚果炒货", "零食 > 坚果炒货"}, false},
        {"chip scrolled out of the row", {"全部", "糖果巧克力", "饼干糕点"}, "坚果炒货",
         {"零食 > 饼干糕点", "零食 > 坚果炒货", "零食 > 坚果炒货"}, true},
        {"chip cut off at the band's edge", {"全部", "饼干糕点", "坚果"}, "坚果炒货",
         {"零食 > 饼干糕点", "零食 > 坚果炒货", "零食 > 坚果炒货"}, false},
    };
    for (const auto& c : cases) {
        StorePage page;
        page.rail({"饮料", "零食", "水果"}, "零食");
        page.chips(c.chips, "饼干糕点");
        page.card("苏打饼干250g", 0.40);
        page.text(c.heading, 0.26, 0.525, 0.1);
        page.card("坚果炒货礼盒1kg", 0.55);
        page.card("冷鲜开心果1500g", 0.70);
        auto rig = page.rig();
        const auto screen = rig->recognizer->recognize(rig->frame, "零食 > 饼干糕点");
        EXPECT_EQ(categories(screen), c.categories) << c.name;
        // A name that starts with the heading stays whole.
        EXPECT_EQ(names(screen), (std::vector<std::string>{"苏打饼干250g", "坚果炒货礼盒1kg", "冷鲜开心果1500g"})) << c.name;
        ASSERT_TRUE(screen.confirmedCategory) << c.name;
        EXPECT_EQ(screen.confirmedCategory->label, "零食 > 坚果炒货") << c.name;
        EXPECT_EQ(screen.headingReadOnce, c.readOnce) << c.name;
        const auto again = rig->recognizer->recognize(rig->frame, "零食 > 饼干糕点");
        EXPECT_FALSE(again.headingReadOnce) << c.name;
        EXPECT_EQ(categories(again), c.categories) << c.name;
        // What one primary's screens showed vouches for no heading of another.
        EXPECT_EQ(rig->recognizer->recognize(rig->frame, "饮料").headingReadOnce, c.readOnce) << c.name;
        EXPECT_EQ(rig->recognizer->recognize(rig->frame, "零食 > 饼干糕点").headingReadOnce, c.readOnce) << c.name;
    }
}

TEST(ListScreen, CardsAboveEveryHeadingTakeTheHighlightedSection) {
    struct Case {
        const char* name;
        std::vector<std::string> chips;
        std::string highlighted;
        std::vector<std::string> categories;
    };
    const std::vector<Case> cases = {
        {"the list has run into the next section", {"全部", "菌菇", "叶菜", "根茎"}, "叶菜",
         {"蔬菜 > 叶菜", "蔬菜 > 叶菜"}},
        {"the engine's own section", {"全部", "菌菇", "叶菜", "根茎"}, "菌菇", {"蔬菜 > 菌菇", "蔬菜 > 菌菇"}},
        {"the highlighted chip may be cut at the row's end", {"全部", "菌菇", "根茎", "豆制品", "叶菜"}, "叶菜",
         {"蔬菜 > 菌菇", "蔬菜 > 菌菇"}},
        {"the row's last chip ends well before the row's end", {"全部", "菌菇", "叶菜"}, "叶菜",
         {"蔬菜 > 叶菜", "蔬菜 > 叶菜"}},
    };
    for (const auto& c : cases) {
        StorePage page;
        page.rail({"水果", "蔬菜", "饮料"}, "蔬菜");
        page.chips(c.chips, c.highlighted);
        page.card("青禾有机油麦菜500g", 0.40);
        page.card("国产小白菜约400g", 0.55);
        auto rig = page.rig();
        const auto screen = rig->recognizer->recognize(rig->frame, "蔬菜 > 菌菇");
        EXPECT_EQ(categories(screen), c.categories) << c.name;
    }
}

TEST(ListScreen, ANameHalfHiddenUnderTheChipsIsNotReadAsAProduct) {
    StorePage page;
    page.rail({"饮料", "速食", "水果"}, "速食");
    page.chips({"全部", "方便面", "速冻食品"}, "速冻食品");
    page.card("远口四15UUg", 0.343);  // its name line reaches up under the chip band
    page.card("进口汤圆1500g", 0.50);
    auto rig = page.rig();
    const auto screen = rig->recognizer->recognize(rig->frame, "速食 > 速冻食品");
    EXPECT_EQ(names(screen), (std::vector<std::string>{"进口汤圆1500g"}));
}

TEST(ListScreen, ACardWhoseFirstNameLineIsUnderTheChipsIsNotReadFromThatScreen) {
    struct Case {
        const char* name;
        std::optional<RecognizedLine> cut;  // a line cut by the chip band's edge
        double top;                         // of the first card's lines in view: a name line, sales and price
        double salesBelow;                  // from that name line down to the sales line
        bool read;
    };
    const Case cases[] = {
        {"first name line mostly under the band", line("四15UUg", 0.55, 0.335, 0.3, 0.021), 0.365, 0.035, false},
        {"first name line cut by the band's edge", line("远口四15UUg", 0.55, 0.345, 0.3, 0.02), 0.372, 0.035, false},
        {"the card above ends with a cut price", line("¥9.9", 0.55, 0.345, 0.15, 0.02), 0.372, 0.035, true},
        {"a cut heading above the card", line("速冻食品", 0.26, 0.345, 0.1, 0.02), 0.372, 0.035, true},
        // Nothing of the first line is left to read: the name in view starts a line lower above
        // the sales line than the other card's does.
        {"first name line wholly under the band", std::nullopt, 0.37, 0.015, false},
        {"a whole first card right under the band", std::nullopt, 0.362, 0.04, true},
    };
    for (const auto& c : cases) {
        StorePage page;
        page.rail({"饮料", "速食", "水果"}, "速食");
        page.chips({"全部", "方便面", "速冻食品"}, "速冻食品");
        if (c.cut) page.lines.push_back(*c.cut);
        page.lines.insert(page.lines.end(), {line("10个装", 0.55, c.top, 0.2, 0.02), line("月售12", 0.55, c.top + c.salesBelow, 0.2, 0.018),
                                             line("¥12.9", 0.55, c.top + c.salesBelow + 0.035, 0.15, 0.025)});
        page.card("进口汤圆1500g", 0.47);
        auto rig = page.rig();
        const auto screen = rig->recognizer->recognize(rig->frame, "速食 > 速冻食品");
        if (c.read) {
            EXPECT_EQ(names(screen), (std::vector<std::string>{"10个装", "进口汤圆1500g"})) << c.name;
            EXPECT_TRUE(screen.parseFailures.empty()) << c.name;
        } else {
            EXPECT_EQ(names(screen), (std::vector<std::string>{"进口汤圆1500g"})) << c.name;
            // Left out on purpose: the collection does not stop for it.
            EXPECT_EQ(screen.parseFailures, (std::vector<ProductParseFailure>{
                                                 {0, "partlyHiddenUnderChips", ProductParseFailureDisposition::intentionallyIgnored}}))
                << c.name;
        }
    }
}

TEST(ListScreen, CardsAboveAHeadingBelongToTheSectionBeforeIt) {
    struct Case {
        const char* name;
        std::string highlighted;
        std::vector<std::pair<std::string, double>> headings;  // label, centre
        std::vector<std::string> categories;
    };
    const std::vector<Case> cases = {
        {"the last chip clicked leaves its heading part-way down", "根茎", {{"根茎", 0.525}},
         {"蔬菜 > 叶菜", "蔬菜 > 根茎", "蔬菜 > 根茎"}},
        {"a section of one product", "叶菜", {{"叶菜", 0.525}, {"根茎", 0.675}},
         {"蔬菜 > 菌菇", "蔬菜 > 叶菜", "蔬菜 > 根茎"}},
    };
    for (const auto& c : cases) {
        StorePage page;
        page.rail({"水果", "蔬菜", "饮料"}, "蔬菜");
        page.chips({"全部", "菌菇", "叶菜", "根茎"}, c.highlighted);
        page.card("青禾有机油麦菜500g", 0.40);
        page.card("国产小白菜约400g", 0.55);
        page.card("山东土豆2.5kg", 0.70);
        for (const auto& [label, y] : c.headings) page.text(label, 0.26, y, 0.08);
        auto rig = page.rig();
        const auto screen = rig->recognizer->recognize(rig->frame, "蔬菜 > " + c.highlighted);
        EXPECT_EQ(categories(screen), c.categories) << c.name;
    }
}

TEST(ListScreen, CardsAboveTheHeadingOfTheSectionTheRunIsInAreLeftWithoutAWholeLabel) {
    // The run followed the list into 坚果炒货; at the list's end the cards of 饼干糕点 sit above
    // its heading, while the chip row still shows its start with 饼干糕点 cut at the row's end.
    struct Case {
        const char* name;
        std::vector<std::string> chips;
        std::string highlighted;
        std::vector<std::string> names;
    };
    const std::vector<Case> cases = {
        {"the chip before is cut", {"全部", "膨化食品", "糖果巧克力", "果冻布丁", "饼干"}, "饼干", {"禾润有机开心果500g"}},
        {"the heading's chip is shown after a whole chip", {"全部", "饼干糕点", "坚果炒货"}, "坚果炒货",
         {"特级夹心饼干2kg", "禾润有机开心果500g"}},
    };
    for (const auto& c : cases) {
        StorePage page;
        page.rail({"饮料", "零食", "水果"}, "零食");
        page.chips(c.chips, c.highlighted);
        page.card("特级夹心饼干2kg", 0.40);
        page.text("坚果炒货", 0.26, 0.525, 0.08);
        page.card("禾润有机开心果500g", 0.55);
        auto rig = page.rig();
        const auto screen = rig->recognizer->recognize(rig->frame, "零食 > 坚果炒货");
        EXPECT_EQ(names(screen), c.names) << c.name;
    }
}

// Reads each of several screens (their frames) with its own canned lines, through one recogniser.
class ScreenSequence final : public OCRRequestPerforming {
public:
    void add(std::shared_ptr<CannedScreen> screen, BgraImage frame) { screens_.push_back({std::move(screen), std::move(frame)}); }
    std::vector<OCRTextObservation> perform(const BgraImage& image, const OCRRequestParameters& parameters) const override {
        for (const auto& [screen, frame] : screens_) {
            const uint8_t* begin = frame.data();
            const uint8_t* end = begin + frame.bytesPerRow() * static_cast<size_t>(frame.height());
            if (image.data() >= begin && image.data() < end) return screen->perform(image, parameters);
        }
        return {};
    }

private:
    std::vector<std::pair<std::shared_ptr<CannedScreen>, BgraImage>> screens_;
};

// The categories of the cards of the screen `after`, read through one recogniser right after `before`.
std::vector<std::string> categoriesReadAfter(const StorePage& before, const StorePage& after, const std::string& category) {
    auto sequence = std::make_shared<ScreenSequence>();
    std::vector<CapturedFrame> frames;
    for (const StorePage* page : {&before, &after}) {
        frames.push_back(frameOf(page->canvas.image()));
        auto canned = std::make_shared<CannedScreen>(frames.back().image);
        canned->add(page->lines);
        for (const auto& [l, levels] : page->levelled) canned->add(l, levels);
        sequence->add(canned, frames.back().image);
    }
    WindowDescriptor window{7, 1, kMirroringBundleIdentifier, "iPhone", true, kWindowFrame};
    LocalScreenRecognizer recognizer(kProfile, window, OCRService(OCRConfiguration::production(), sequence, 5.0), LayoutAnalyzer{0.99},
                                     std::make_shared<FakeImageStore>(), std::make_shared<FakeParser>());
    recognizer.recognize(frames[0], category);
    return categories(recognizer.recognize(frames[1], category));
}

TEST(ListScreen, CardsUnderAChipCutAtTheRowsEndTakeTheSectionWhoseHeadingWasReadBefore) {
    // The run is in 河海鲜; the list has gone on into the next section, whose chip is cut at the
    // chip row's end ("特色"). Its heading went by on the screen before.
    struct Case {
        const char* name;
        std::vector<std::string> headingsBefore;
        std::string cutChip;
        std::vector<std::string> categories;
    };
    const std::vector<Case> cases = {
        {"the heading read before", {"特色速食"}, "特色", {"特色食材 > 特色速食", "特色食材 > 特色速食"}},
        {"the chip shows the whole name", {"特色速食"}, "特色速食", {"特色食材 > 特色速食", "特色食材 > 特色速食"}},
        {"two headings begin alike", {"特色速食", "特色小吃"}, "特色", {"特色食材 > 河海鲜", "特色食材 > 河海鲜"}},
        {"no such heading", {"禽蛋"}, "特色", {"特色食材 > 河海鲜", "特色食材 > 河海鲜"}},
    };
    for (const auto& c : cases) {
        const std::vector<std::string> chips{"全部", "杂粮", "鲜蔬", "河海鲜", c.cutChip};
        StorePage before;
        before.rail({"水果", "特色食材", "数码电器"}, "特色食材");
        before.chips(chips, "河海鲜");
        before.card("花蛤蛤蜊500g", 0.40);
        double y = 0.52;
        for (const auto& heading : c.headingsBefore) {
            before.text(heading, 0.26, y, 0.1);
            y += 0.03;
        }
        StorePage after;
        after.rail({"水果", "特色食材", "数码电器"}, "特色食材");
        after.chips(chips, c.cutChip);
        after.card("红糖糍粑300g", 0.40);
        after.card("柳州螺蛳粉3包", 0.55);
        EXPECT_EQ(categoriesReadAfter(before, after, "特色食材 > 河海鲜"), c.categories) << c.name;
    }
}

TEST(ListScreen, CardsAtTheTopTakeTheSectionWhoseHeadingWentByOnTheScreenBefore) {
    // The run is in the one-product section 数据线; the screen before showed the heading of
    // 耳机音箱 under its card. One scroll on, the highlighted chip is beyond the row's end, so no
    // chip names the section at the top of the list.
    struct Case {
        const char* name;
        std::vector<std::string> headingsBefore;
        std::string highlighted;                                // chip highlighted after the scroll
        std::optional<std::string> atTop;                       // a line just under the chip band
        std::optional<std::string> below;                       // a heading under the two cards
        bool cardUnderIt;                                       // that heading's first card is in view
        std::vector<std::string> categories;
    };
    const std::string cable = "数码电器 > 数据线", audio = "数码电器 > 耳机音箱", battery = "数码电器 > 电池";
    const std::vector<Case> cases = {
        // The heading starts where cut lines start, yet reads whole.
        {"the heading just under the band", {"耳机音箱", "电池"}, "", "耳机音箱", std::nullopt, false, {audio, audio}},
        {"the heading gone, the next one below", {"耳机音箱"}, "", std::nullopt, "电池", true, {audio, audio, battery}},
        {"the next heading at the screen's foot", {"耳机音箱"}, "", std::nullopt, "电池", false, {audio, audio}},
        {"the heading read garbled under the band", {"耳机音箱"}, "", "年机目相", "电池", true, {audio, audio, battery}},
        {"no heading on screen", {"耳机音箱"}, "", std::nullopt, std::nullopt, false, {audio, audio}},
        // Not known: which of two sections the list is in, or the chip says the run's own.
        {"two headings went by", {"耳机音箱", "电池"}, "", std::nullopt, std::nullopt, false, {cable, cable}},
        {"the run's own chip is highlighted", {"耳机音箱"}, "数据线", std::nullopt, std::nullopt, false, {cable, cable}},
        {"a cut line no heading matches", {"耳机音箱", "电池"}, "", "耳机", std::nullopt, false, {cable, cable}},
    };
    for (const auto& c : cases) {
        const std::vector<std::string> chips{"全部", "充电宝", "充电器", "数据线"};
        StorePage before;
        before.rail({"推荐", "数码电器", "水果"}, "数码电器");
        before.chips(chips, "数据线");
        before.text("数据线", 0.26, 0.36, 0.08);
        before.card("Type-C快充数据线1米", 0.40);
        double y = 0.52;
        for (const auto& heading : c.headingsBefore) {
            before.text(heading, 0.26, y, 0.1);
            y += 0.03;
        }
        before.card("蓝牙音箱小巧便携", 0.60);
        StorePage after;
        after.rail({"推荐", "数码电器", "水果"}, "数码电器");
        after.chips(chips, c.highlighted);
        if (c.atTop) after.text(*c.atTop, 0.26, 0.353, 0.1);
        after.card("蓝牙音箱小巧便携", 0.40);
        after.card("有线耳机带麦克风", 0.55);
        if (c.below) {
            after.text(*c.below, 0.26, 0.675, 0.08);
            if (c.cardUnderIt) after.card("纽扣电池4粒", 0.70);
        }
        EXPECT_EQ(categoriesReadAfter(before, after, cable), c.categories) << c.name;
    }
}

TEST(ListScreen, APresaleHeadingWhoseChipIsNotShownStartsItsSection) {
    // The rail has a presale row too; the presale heading is still this primary's last section,
    // while a heading naming another rail row introduces that primary. Once the run has gone on
    // into the presale section (the list's end shows both), the card above its heading is left
    // to the screen that read it before: the last chip shown may be cut, so it names no section.
    const std::tuple<std::string, std::string, std::vector<std::string>> cases[] = {
        {"预售", "水果 > 柑橘橙柚", {"水果 > 柑橘橙柚", "水果 > 预售", "水果 > 预售"}},
        {"预售", "水果 > 预售", {"水果 > 预售", "水果 > 预售"}},
        {"饮料", "水果 > 柑橘橙柚", {"水果 > 柑橘橙柚", "水果 > 柑橘橙柚", "水果 > 柑橘橙柚"}},
    };
    for (const auto& [heading, current, expected] : cases) {
        StorePage page;
        page.rail({"水果", "预售", "饮料"}, "水果");
        page.chips({"全部", "苹果梨", "热带水果", "浆果", "柑橘橙柚"}, "柑橘橙柚");
        page.card("赣南脐橙5斤装", 0.40);
        page.text(heading, 0.26, 0.525, 0.08);
        page.card("阳光玫瑰葡萄1kg", 0.55);
        page.card("智利车厘子2kg", 0.70);
        auto rig = page.rig();
        EXPECT_EQ(categories(rig->recognizer->recognize(rig->frame, current)), expected) << heading << " in " << current;
    }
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
        StorePage page;
        page.rail({"饮料", "水果", "零食"}, "水果");
        page.chips({"全部", "柑橘橙柚", "苹果梨"}, "柑橘橙柚");
        page.card("谷丰赣南脐橙1kg", 0.40);
        page.text("散装赣南脐橙1500g", 0.55, 0.55, 0.3);
        page.lines.push_back(line("88人想买", 0.55, 0.59, 0.15, 0.018));
        page.lines.push_back(line("¥3.2", 0.55, 0.63, 0.1, 0.025));
        page.levelled.push_back({line(c.fast, 0.70, 0.633, 0.04, 0.018), CannedScreen::Levels::fastOnly});
        if (!c.again.empty())
            page.levelled.push_back({line(c.again, 0.70, 0.633, 0.04, 0.018), CannedScreen::Levels::accurateOnly});
        page.card("香梨2kg", 0.75);
        auto rig = page.rig();
        LocalScreenRecognizer recognizer(kProfile, WindowDescriptor{7, 1, kMirroringBundleIdentifier, "iPhone", true, kWindowFrame},
                                         OCRService(OCRConfiguration::production(), rig->screen, 5.0), LayoutAnalyzer{0.99},
                                         rig->images, std::make_shared<ProductFieldParser>());
        const auto screen = recognizer.recognize(rig->frame, "水果 > 柑橘橙柚");
        ASSERT_EQ(screen.products.size(), 3u) << c.name;
        EXPECT_EQ(screen.products[1].regularPriceCents, c.regular) << c.name;
        EXPECT_EQ(screen.products[1].activityPriceCents, c.activity) << c.name;
    }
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
