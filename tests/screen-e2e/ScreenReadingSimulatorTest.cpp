// Reads simulator screens of a small generated store with the real text recogniser and
// compares what the screen recogniser reports with the simulator's ground truth.
#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <filesystem>
#include <map>

#include "SimulatorHarness.hpp"
#include "composition/ProductionServices.hpp"
#include "recognition/LocalScreenRecognizer.hpp"
#include "recognition/PageClassifier.hpp"
#include "support/Text.hpp"

using namespace zintaro;
using simtest::Harness;

namespace {

simtest::Json catalogue() {
    int next = 1;
    auto products = [&](const std::vector<std::string>& names) {
        static const char* sales[] = {"月售123", "已售1.5万+", "销量12", "3人想买", "月售500+"};
        simtest::Json list = simtest::Json::array();
        for (const auto& name : names) {
            const int n = next++;
            list.push_back(simtest::product("s" + std::to_string(n), name, 990 + n * 173,
                                            n % 3 == 0 ? simtest::Json(590 + n * 60) : simtest::Json(), sales[n % 5],
                                            n % 4 == 0 ? simtest::Json("限时特价") : simtest::Json()));
        }
        return list;
    };
    simtest::Json fruit = simtest::Json::array({
        {{"name", "苹果梨"}, {"products", products({"谷丰精选阿克苏苹果2500g", "青禾库尔勒香梨1kg", "烟台红富士苹果6个装"})}},
        {{"name", "柑橘橙柚"}, {"products", products({"赣南脐橙5斤装", "琯溪红心蜜柚2个", "砂糖橘500g"})}},
        {{"name", "莓果"}, {"products", products({"丹东草莓300g", "蓝莓125g×4盒"})}},
    });
    simtest::Json primaries = simtest::Json::array({
        {{"name", "推荐"}, {"special", true}, {"products", products({"冰糖心苹果3kg", "有机上海青500g"})}},
        {{"name", "水果"}, {"secondaries", fruit}},
        {{"name", "乳品"}, {"products", products({"鲜牛奶950ml", "原味酸奶200g×6", "奶酪棒500g"})}},
        {{"name", "饮料"}, {"products", products({"饮用天然水550ml×12", "无糖乌龙茶500ml"})}},
        // Struck prices of one whole digit and of four digits before the point, and a model name
        // wrapped onto the second name line.
        {{"name", "数码"},
         {"products", simtest::Json::array({
                          simtest::product("d1", "国行正品全网通智能手机iPhone15", 129945, 119945, "月售123"),
                          simtest::product("d2", "进口智能扫地机器人", 129909, 99900, "已售3千"),
                          simtest::product("d3", "精选红富士苹果6个", 600, 500, "销量12"),
                          simtest::product("d4", "云南冰糖橙2.5kg", 500, 499, "月售88"),
                      })}},
    });
    return {{"store", {{"name", "青禾生鲜超市（望京店）"}, {"reviewCount", 99}}}, {"primaries", primaries}};
}

BgraImage toBgra(const QImage& image) {
    const QImage rgb = image.convertToFormat(QImage::Format_ARGB32);
    std::vector<uint8_t> pixels(static_cast<size_t>(rgb.width()) * rgb.height() * 4);
    for (int y = 0; y < rgb.height(); ++y)
        std::memcpy(&pixels[static_cast<size_t>(y) * rgb.width() * 4], rgb.constScanLine(y), static_cast<size_t>(rgb.width()) * 4);
    return BgraImage(rgb.width(), rgb.height(), static_cast<size_t>(rgb.width()) * 4, std::move(pixels));
}

NormalizedRect unit(const simtest::Json& r, double w, double h) {
    return {r["x"].get<double>() / w, r["y"].get<double>() / h, r["width"].get<double>() / w, r["height"].get<double>() / h};
}

struct Tally {
    int right = 0, total = 0;
    void add(bool ok) {
        ++total;
        right += ok ? 1 : 0;
    }
    double share() const { return total ? static_cast<double>(right) / total : 1.0; }
};

class ScreenReadingOnSimulator : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(std::filesystem::path(DnnTextRecognizer::defaultModelDirectory()) / "det.onnx"))
            GTEST_SKIP() << "text recognition models are missing: run scripts/setup";
        harness = std::make_unique<Harness>(catalogue());
        harness->sim().command("set railend off");
        const auto state = harness->settle();
        width = state["window"]["width"].get<double>();
        height = state["window"]["height"].get<double>();
        windowFrame = Rect{state["window"]["x"].get<double>(), state["window"]["y"].get<double>(), width, height};
        const auto layout = harness->sim().json("layout");
        const CalibrationProfile profile{unit(layout["categoryRegion"], width, height), unit(layout["listRegion"], width, height)};
        pictures = std::filesystem::path(ZINTARO_BINARY_DIR) / "test-output" / "screen-e2e" / std::to_string(::getpid());
        std::filesystem::create_directories(pictures);
        store = std::make_shared<ProductImageService>(pictures, ProductImageService::productionQuality);
        recognizer = std::make_unique<LocalScreenRecognizer>(
            profile, WindowDescriptor{static_cast<uint32_t>(state["window"]["id"].get<unsigned long>()), 0, kMirroringBundleIdentifier, "Phone Mirror", true, windowFrame},
            OCRService(OCRConfiguration::production(), productionTextRecognizer(), 30.0), LayoutAnalyzer{0.99}, store,
            std::make_shared<ProductFieldParser>());
    }
    void TearDown() override {
        recognizer.reset();
        harness.reset();
        std::error_code ignored;
        std::filesystem::remove_all(pictures, ignored);
    }

    // The smallest fingerprint distance between a picture and the squares that fit inside a
    // picture rectangle (window pixels), slid top to bottom.
    int pictureDistance(const CapturedFrame& frame, const simtest::Json& rect, uint64_t fingerprint) {
        const double x = rect["x"].get<double>(), y = rect["y"].get<double>();
        const double w = rect["width"].get<double>(), h = rect["height"].get<double>(), side = 0.93 * std::min(w, h);
        int best = 64;
        for (double top = y; top + side <= y + h + 1e-9; top += 4) {
            const simtest::Json square = {{"x", x + (w - side) / 2}, {"y", top}, {"width", side}, {"height", side}};
            best = std::min(best, std::popcount(store->store(frame, unit(square, width, height)).fingerprint ^ fingerprint));
        }
        return best;
    }

    CapturedFrame capture() {
        harness->settle();
        return CapturedFrame(Uuid::random(), toBgra(harness->capture()), 0, windowFrame);
    }

    std::unique_ptr<Harness> harness;
    std::unique_ptr<LocalScreenRecognizer> recognizer;
    std::shared_ptr<ProductImageService> store;
    std::filesystem::path pictures;
    double width = 0, height = 0;
    Rect windowFrame;
};

}  // namespace

TEST_F(ScreenReadingOnSimulator, ListScreensMatchTheGroundTruth) {
    const auto shop = catalogue();
    std::map<std::string, simtest::Json> byID;
    for (const auto& primary : shop["primaries"]) {
        if (primary.contains("products"))
            for (const auto& p : primary["products"]) byID[p["id"]] = p;
        if (primary.contains("secondaries"))
            for (const auto& s : primary["secondaries"])
                for (const auto& p : s["products"]) byID[p["id"]] = p;
    }
    Tally names, prices, sales, categories, pictureTally, markers, confirmed;
    struct Walk {
        int primary;
        std::string label;
    };
    for (const Walk& walk : {Walk{1, "水果"}, Walk{2, "乳品"}, Walk{4, "数码"}}) {
        harness->sim().command("goto primary " + std::to_string(walk.primary));
        const auto& primary = shop["primaries"][walk.primary];
        const double maxOffset = harness->settle()["maxListOffset"].get<double>();
        for (double offset = 0;; offset = std::min(offset + 330, maxOffset)) {
            harness->sim().command("goto list " + std::to_string(static_cast<int>(offset)));
            const CapturedFrame frame = capture();
            const auto layout = harness->sim().json("layout");
            auto sectionLabel = [&](int section) {
                if (!primary.contains("secondaries") || section < 0) return walk.label;
                return walk.label + " > " + primary["secondaries"][section]["name"].get<std::string>();
            };
            std::vector<simtest::Json> truth;
            for (const auto& card : layout["cards"])
                if (card["complete"].get<bool>()) truth.push_back(card);
            const std::string expected = truth.empty() ? walk.label : sectionLabel(truth.front()["section"].get<int>());
            const auto screen = recognizer->recognize(frame, expected);
            SCOPED_TRACE(walk.label + " at " + std::to_string(offset));

            for (const auto& card : truth) {
                const auto& product = byID.at(card["id"].get<std::string>());
                const std::string name = text::removingWhitespace(product["name"].get<std::string>());
                const ProductDraft* draft = nullptr;
                for (const auto& d : screen.products)
                    if (d.normalizedName == name) draft = &d;
                names.add(draft != nullptr);
                if (!draft) {
                    std::printf("missed card %s\n", name.c_str());
                    continue;
                }
                const bool hasActivity = !product["activityPriceCents"].is_null();
                const bool priceRight =
                    draft->regularPriceCents == product["priceCents"].get<int64_t>() &&
                    draft->activityPriceCents ==
                        (hasActivity ? std::optional<int64_t>(product["activityPriceCents"].get<int64_t>()) : std::nullopt);
                prices.add(priceRight);
                if (!priceRight)
                    std::printf("wrong price of %s: %lld / %lld\n", name.c_str(), static_cast<long long>(draft->regularPriceCents),
                                static_cast<long long>(draft->activityPriceCents.value_or(-1)));
                sales.add(draft->salesRaw == std::optional<std::string>(product["sales"].get<std::string>()));
                categories.add(draft->category == sectionLabel(card["section"].get<int>()));
                // The card's picture is its own: nearer to some square of its own picture than to
                // any square of another card's.
                int own = 64, others = 64;
                for (const auto& other : truth) {
                    const int distance = pictureDistance(frame, other["picture"], draft->imageFingerprint);
                    if (other["id"] == card["id"]) own = distance;
                    else others = std::min(others, distance);
                }
                pictureTally.add(own < others);
            }
            bool endVisible = false;
            if (!layout["endText"].is_null()) {
                const auto end = unit(layout["endText"], width, height);
                endVisible = end.y + end.height <= 1.0 + 1e-9;
            }
            markers.add(screen.hasBottomMarker == endVisible);
            // The confirmed category is one the screen shows: a section of one of its cards.
            if (!truth.empty()) {
                bool shown = false;
                for (const auto& card : truth)
                    shown = shown || (screen.confirmedCategory && screen.confirmedCategory->label == sectionLabel(card["section"].get<int>()));
                confirmed.add(shown);
            }
            if (offset >= maxOffset) break;
        }
    }
    std::printf("names %d/%d, prices %d/%d, sales %d/%d, card categories %d/%d, pictures %d/%d, bottom marker %d/%d, confirmed %d/%d\n",
                names.right, names.total, prices.right, prices.total, sales.right, sales.total, categories.right, categories.total,
                pictureTally.right, pictureTally.total, markers.right, markers.total, confirmed.right, confirmed.total);
    EXPECT_GE(names.total, 8);
    EXPECT_GE(names.share(), 0.98);
    EXPECT_GE(prices.share(), 0.995);
    EXPECT_GE(sales.share(), 0.99);
    EXPECT_GE(categories.share(), 0.99);
    EXPECT_GE(pictureTally.share(), 0.99);
    EXPECT_EQ(markers.right, markers.total);
    EXPECT_EQ(confirmed.right, confirmed.total);
}

TEST_F(ScreenReadingOnSimulator, StoreIdentityScreens) {
    auto frame = capture();
    const auto title = recognizer->locateStoreTitle(frame);
    ASSERT_TRUE(title);
    EXPECT_EQ(title->storeName, "青禾生鲜超市（望京店）");
    const auto tab = recognizer->locateAllProductsTab(frame);
    ASSERT_TRUE(tab);
    EXPECT_TRUE(tab->isSelected);
    EXPECT_TRUE(recognizer->contentRegions(frame).isProductTabAnchored);
    EXPECT_FALSE(recognizer->hasReviewOverlay(frame));

    harness->sim().command("show merchant");
    frame = capture();
    const auto merchant = recognizer->recognizeMerchantInfo(frame);
    ASSERT_TRUE(merchant);
    EXPECT_EQ(merchant->storeName, std::optional<std::string>("青禾生鲜超市（望京店）"));

    harness->sim().command("show review");
    frame = capture();
    EXPECT_TRUE(recognizer->hasReviewOverlay(frame));
    const auto reviewTab = recognizer->locateAllProductsTab(frame);
    ASSERT_TRUE(reviewTab);
    EXPECT_FALSE(reviewTab->isSelected);

    harness->sim().command("show disconnected");
    EXPECT_TRUE(recognizer->hasMirrorInterruption(capture()));
}

// A click on a card opens its detail page; every one must read as the detail page the engine
// leaves by its back control, whatever price and quantity the product's name shows.
TEST_F(ScreenReadingOnSimulator, ProductDetailPagesReadAsDetailPages) {
    int pages = 0;
    // 数码: among its names 云南冰糖橙2.5kg, whose quantity made its page pass for a list.
    harness->sim().command("goto primary 4");
    harness->settle();
    const auto layout = harness->sim().json("layout");
    for (const auto& card : layout["cards"]) {
        const std::string id = card["id"].get<std::string>();
        harness->sim().command("show detail " + id);
        const auto screen = recognizer->recognize(capture(), "x");
        const PageKind kind = PageClassifier().classify(screen.evidence);
        ++pages;
        ASSERT_EQ(kind.kind, PageKind::Kind::productDetail) << id << " read as " << caseName(kind.kind) << ":\n"
                                                           << screen.evidence.text;
        EXPECT_NEAR(kind.closeTarget.x, windowFrame.x + 0.09 * width, 1) << id;
        EXPECT_NEAR(kind.closeTarget.y, windowFrame.y + 0.14 * height, 1) << id;
        EXPECT_TRUE(screen.products.empty()) << id;
        harness->sim().command("show store");
    }
    EXPECT_EQ(pages, 4);
}
