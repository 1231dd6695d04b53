// Catalogue reading, price texts, the catalogue generator and the product pictures.

#include "Catalogue.hpp"
#include "ProductPicture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <functional>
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

std::string generate(int seed, int products, const std::string& options = "") {
    const auto out = std::filesystem::path(ZINTARO_BINARY_DIR) / "test-output" / "simulator";
    std::filesystem::create_directories(out);
    const auto file = out / ("generated-" + std::to_string(seed) + "-" + std::to_string(::getpid()) + ".json");
    const std::string command = "python3 " ZINTARO_SOURCE_DIR "/tools/mirror-simulator/generate_catalogue.py --seed " +
                                std::to_string(seed) + " --products " + std::to_string(products) + " " + options +
                                " --output " + file.string();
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

size_t productCount(const mirrorsim::Primary& primary) {
    size_t count = primary.products.size();
    for (const auto& secondary : primary.secondaries) count += secondary.products.size();
    return count;
}

bool holdsEmoji(const std::string& text) {
    // Four-byte UTF-8 sequences: U+10000 and above.
    return std::any_of(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xF8) == 0xF0; });
}

// Each shape set adds its primaries to the store without it, which stays as it was.
TEST(SimulatorCatalogue, GeneratorShapeSetsAddTheirPrimariesToTheSameStore) {
    using Check = std::function<bool(const mirrorsim::Primary&)>;
    const auto flatOf = [](size_t low, size_t high) {
        return [=](const mirrorsim::Primary& p) {
            return p.secondaries.empty() && p.products.size() >= low && p.products.size() <= high;
        };
    };
    const auto longSection = [](size_t size) {
        return [=](const mirrorsim::Primary& p) {
            if (p.secondaries.size() != 3 || p.secondaries[1].products.size() != size) return false;
            return p.secondaries[0].products.size() < 10 && p.secondaries[2].products.size() < 10;
        };
    };
    const Check tiny = [](const mirrorsim::Primary& p) {
        std::set<size_t> sizes;
        for (const auto& s : p.secondaries) sizes.insert(s.products.size());
        return holdsEmoji(p.name) && sizes == std::set<size_t>{1, 2};
    };
    const struct {
        const char* shapes;
        size_t added;  // primaries added, each passing check
        Check check;
    } cases[] = {
        {"plain,flat60", 1, flatOf(60, 60)},
        {"flat300", 1, flatOf(300, 300)},
        {"sec150", 1, longSection(150)},
        {"plain,sec60,sec300", 2, [](const mirrorsim::Primary& p) { return p.secondaries.size() == 3; }},
        {"flat", 3, flatOf(6, 20)},
        {"tiny", 1, tiny},
        {"varied,tiny", 1, tiny},
    };
    for (const int seed : {401, 406}) {
        const mirrorsim::Catalogue bases[2] = {parseCatalogue(generate(seed, 120)),
                                               parseCatalogue(generate(seed, 120, "--shapes varied"))};
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.shapes) + " seed " + std::to_string(seed));
            const bool varied = std::string(c.shapes).find("varied") != std::string::npos;
            const auto& base = bases[varied ? 1 : 0];
            const auto shaped = parseCatalogue(generate(seed, 120, std::string("--shapes ") + c.shapes));
            ASSERT_EQ(shaped.primaries.size(), base.primaries.size() + c.added);
            EXPECT_EQ(shaped.storeName, base.storeName);
            std::set<std::string> ids;
            std::set<unsigned long long> pictures;
            size_t kept = 0, passing = 0;
            for (const auto& primary : shaped.primaries) {
                const auto same = std::find_if(base.primaries.begin(), base.primaries.end(),
                                               [&](const mirrorsim::Primary& b) { return b.name == primary.name; });
                if (same != base.primaries.end()) {
                    ++kept;
                    EXPECT_EQ(productCount(primary), productCount(*same)) << primary.name;
                } else {
                    passing += c.check(primary);
                }
                for (const auto& product : primary.products) {
                    ids.insert(product.id);
                    pictures.insert(product.pictureSeed & 0xFFFF);
                }
                for (const auto& secondary : primary.secondaries) {
                    EXPECT_FALSE(secondary.products.empty() && !varied) << secondary.name;
                    for (const auto& product : secondary.products) {
                        ids.insert(product.id);
                        pictures.insert(product.pictureSeed & 0xFFFF);
                    }
                }
            }
            EXPECT_EQ(kept, base.primaries.size());
            EXPECT_EQ(passing, c.added);
            size_t total = 0;
            for (const auto& primary : shaped.primaries) total += productCount(primary);
            EXPECT_EQ(ids.size(), total);
            // varied lists one product twice, with its picture.
            EXPECT_EQ(pictures.size(), total - (varied ? 1 : 0));
            EXPECT_EQ(shaped.primaries.front().name, "推荐");
        }
    }
}

// wrap lengthens some names in front of their quantity; the rest of the store stays.
TEST(SimulatorCatalogue, GeneratorWrapShapeLengthensNamesBeforeTheirQuantity) {
    for (const int seed : {402, 407}) {
        const auto base = parseCatalogue(generate(seed, 120));
        const auto shaped = parseCatalogue(generate(seed, 120, "--shapes wrap"));
        ASSERT_EQ(shaped.primaries.size(), base.primaries.size());
        size_t changed = 0, total = 0;
        const std::regex quantity("([0-9]|×|约[0-9]).*$");
        for (size_t i = 0; i < base.primaries.size(); ++i) {
            std::vector<mirrorsim::Product> before = base.primaries[i].products, after = shaped.primaries[i].products;
            for (const auto& s : base.primaries[i].secondaries) before.insert(before.end(), s.products.begin(), s.products.end());
            for (const auto& s : shaped.primaries[i].secondaries) after.insert(after.end(), s.products.begin(), s.products.end());
            ASSERT_EQ(before.size(), after.size());
            for (size_t k = 0; k < before.size(); ++k) {
                ++total;
                EXPECT_EQ(before[k].id, after[k].id);
                EXPECT_EQ(before[k].priceCents, after[k].priceCents);
                if (before[k].name == after[k].name) continue;
                ++changed;
                std::smatch tail;
                ASSERT_TRUE(std::regex_search(before[k].name, tail, quantity)) << before[k].name;
                EXPECT_GT(after[k].name.size(), before[k].name.size()) << after[k].name;
                EXPECT_TRUE(after[k].name.ends_with(tail.str())) << before[k].name << " -> " << after[k].name;
            }
        }
        EXPECT_GT(changed, total / 5) << seed;
    }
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
