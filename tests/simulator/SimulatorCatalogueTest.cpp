// Catalogue reading, price texts, the catalogue generator and the product pictures.

#include "Catalogue.hpp"
#include "ProductPicture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <bit>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace {

using mirrorsim::CatalogueError;
using mirrorsim::parseCatalogue;
using nlohmann::json;

TEST(SimulatorCatalogue, PriceTextsReadLikeTheApp) {
    const std::pair<long long, const char*> cases[] = {
        {1290, "¥12.9"}, {1200, "¥12"}, {1295, "¥12.95"}, {1205, "¥12.05"}, {50, "¥0.5"}, {100000, "¥1000"}};
    for (const auto& [cents, text] : cases) EXPECT_EQ(mirrorsim::priceText(cents), text) << cents;
}

TEST(SimulatorCatalogue, ReadsAStoreWithSectionsAndFlatRows) {
    const auto catalogue = parseCatalogue(R"({"store":{"name":"青禾超市","reviewCount":5},"primaries":[
        {"name":"推荐","special":true,"products":[{"id":"a","name":"苹果1kg","priceCents":990,"sales":"月售3"}]},
        {"name":"水果","secondaries":[{"name":"苹果","products":[
            {"id":"b","name":"香梨500g","priceCents":1290,"activityPriceCents":990,"sales":"3人想买",
             "promotion":"特价","pictureSeed":7}]}]}]})");
    EXPECT_EQ(catalogue.storeName, "青禾超市");
    ASSERT_EQ(catalogue.primaries.size(), 2u);
    EXPECT_TRUE(catalogue.primaries[0].special);
    EXPECT_EQ(catalogue.primaries[0].products[0].name, "苹果1kg");
    const auto& pear = catalogue.primaries[1].secondaries[0].products[0];
    EXPECT_EQ(pear.activityPriceCents, 990);
    EXPECT_EQ(pear.promotion, "特价");
    EXPECT_EQ(pear.pictureSeed, 7u);
}

TEST(SimulatorCatalogue, RejectsBrokenCataloguesWithATypedError) {
    const char* cases[] = {
        "not json",
        R"({"primaries":[]})",
        R"({"store":{"name":"店"},"primaries":[]})",
        R"({"store":{"name":"店"},"primaries":[{"name":"水果","products":[{"id":"a","name":"x","priceCents":0,"sales":"月售1"}]}]})",
        R"({"store":{"name":"店"},"primaries":[{"name":"水果","products":[{"id":"a","name":"x","priceCents":10,"sales":"月售1"},
                                                                          {"id":"a","name":"y","priceCents":10,"sales":"月售1"}]}]})",
        R"({"store":{"name":"店"},"primaries":[{"name":"水果","products":[{"id":"a","name":"x","priceCents":10}]}]})",
        R"({"store":{"name":"店"},"primaries":[{"name":"水果","products":[{"id":"a","name":"x","priceCents":10,"sales":"月售1"}],
                                               "secondaries":[{"name":"苹果","products":[]}]}]})",
    };
    for (const char* text : cases) EXPECT_THROW(parseCatalogue(text), CatalogueError) << text;
}

std::string generate(int seed, int products) {
    const auto out = std::filesystem::path(ZINTARO_BINARY_DIR) / "test-output" / "simulator";
    std::filesystem::create_directories(out);
    const auto file = out / ("generated-" + std::to_string(seed) + "-" + std::to_string(::getpid()) + ".json");
    const std::string command = "python3 " ZINTARO_SOURCE_DIR "/tools/mirror-simulator/generate_catalogue.py --seed " +
                                std::to_string(seed) + " --products " + std::to_string(products) + " --output " + file.string();
    if (std::system(command.c_str()) != 0) throw std::runtime_error("generator failed: " + command);
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    std::filesystem::remove(file);
    return text.str();
}

TEST(SimulatorCatalogue, GeneratorMakesRealisticRepeatableStores) {
    const std::string text = generate(5, 150);
    EXPECT_EQ(generate(5, 150), text);
    EXPECT_NE(generate(6, 150), text);
    const auto catalogue = parseCatalogue(text);
    const std::regex store("^.{2,}(超市|便利店|商行|生鲜|百货|买菜|小铺)(（.+(店|区|城|场|园|路|大厦|中心|广场)）)?$");
    EXPECT_TRUE(std::regex_match(catalogue.storeName, store)) << catalogue.storeName;
    const std::regex sales("^(月售[0-9]+\\+?|已售[0-9.]+万\\+|销量[0-9]+|[0-9]+人想买)$");
    const std::regex quantity("([0-9.]+(g|kg|ml|L|斤装|枚|卷|包|袋装)|×[0-9]+)");
    const std::regex forbidden("(，|¥|月售|已售|销量|人想买|活动价|会员价|特价|限时价| |[0-9]\\.[0-9])");
    std::set<std::string> primaries, chips;
    size_t count = 0;
    auto check = [&](const mirrorsim::Product& p) {
        ++count;
        EXPECT_TRUE(std::regex_match(p.sales, sales)) << p.sales;
        EXPECT_TRUE(std::regex_search(p.name, quantity)) << p.name;
        EXPECT_FALSE(std::regex_search(p.name, forbidden)) << p.name;
        EXPECT_GT(p.priceCents, 0);
        if (p.activityPriceCents) {
            EXPECT_LT(*p.activityPriceCents, p.priceCents);
        }
    };
    for (const auto& primary : catalogue.primaries) {
        primaries.insert(primary.name);
        for (const auto& p : primary.products) check(p);
        for (const auto& secondary : primary.secondaries) {
            chips.insert(secondary.name);
            EXPECT_FALSE(secondary.products.empty());
            for (const auto& p : secondary.products) check(p);
        }
    }
    EXPECT_GE(count, 140u);
    for (const char* special : {"推荐", "神价秒杀", "活动专区", "预售"}) EXPECT_TRUE(primaries.count(special)) << special;
    EXPECT_TRUE(chips.count("预售"));
    EXPECT_EQ(catalogue.primaries.front().name, "推荐");
}

// Difference hash of an image: 8 x 8 comparisons of neighbouring grey pixels.
unsigned long long dHash(const QImage& image) {
    const QImage small = image.convertToFormat(QImage::Format_Grayscale8).scaled(9, 8, Qt::IgnoreAspectRatio,
                                                                                   Qt::SmoothTransformation);
    unsigned long long hash = 0;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) hash = hash << 1 | (qGray(small.pixel(x, y)) > qGray(small.pixel(x + 1, y)));
    return hash;
}

TEST(SimulatorCatalogue, PicturesAreRepeatableSmoothAndDistinct) {
    EXPECT_EQ(mirrorsim::productPicture(42, 147, 189), mirrorsim::productPicture(42, 147, 189));
    std::vector<unsigned long long> hashes;
    for (unsigned long long seed = 1; seed <= 24; ++seed) {
        const QImage picture = mirrorsim::productPicture(seed * 7919, 147, 189);
        const unsigned long long full = dHash(picture);
        // A crop a few pixels off reads as the same picture.
        EXPECT_LT(std::popcount(full ^ dHash(picture.copy(3, 4, 141, 181))), 5) << seed;
        hashes.push_back(full);
    }
    int close = 0;
    for (size_t i = 0; i < hashes.size(); ++i)
        for (size_t j = i + 1; j < hashes.size(); ++j) close += std::popcount(hashes[i] ^ hashes[j]) <= 20;
    EXPECT_EQ(close, 0);
}

}  // namespace
