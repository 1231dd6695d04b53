#include <gtest/gtest.h>

#include <limits>

#include <optional>
#include <string>
#include <vector>

#include "recognition/ProductFieldParser.hpp"

using namespace zintaro;

namespace {

using Role = RecognizedLineRole;
using Case = ProductFieldParserError::Case;

RecognizedLine line(std::string text, Role role, double confidence = 0.9) {
    return RecognizedLine{std::move(text), confidence, NormalizedRect{0, 0, 1, 0.1}, role};
}

StoredProductImage picture() {
    return StoredProductImage{"images/" + std::string(64, 'a') + ".webp", 0x0123456789abcdefULL,
                              *Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F")};
}

// Runs the parser and reports either the draft or the error case.
struct Outcome {
    std::optional<ProductDraft> draft;
    std::optional<Case> error;
};
Outcome parse(std::vector<RecognizedLine> lines, const std::string& category = "水果") {
    try {
        return {ProductFieldParser().parse(RecognizedCard{std::move(lines)}, category, picture()), std::nullopt};
    } catch (const ProductFieldParserError& e) {
        return {std::nullopt, e.errorCase()};
    }
}

// The name stored for a card whose name reads as these lines (a price line follows); none when
// the parser refuses the card.
std::optional<std::string> storedName(const std::vector<std::string>& nameLines) {
    std::vector<RecognizedLine> lines;
    for (const auto& text : nameLines) lines.push_back(line(text, Role::name));
    lines.push_back(line("¥9.90", Role::prominentPrice));
    auto outcome = parse(std::move(lines));
    if (!outcome.draft) return std::nullopt;
    return outcome.draft->rawName;
}

struct NameCase {
    std::vector<std::pair<const char*, double>> nameLines;  // text, confidence
    std::optional<const char*> expected;                    // absent: missingName
};

TEST(ProductFieldParser, ReadsNamesFromNameLines) {
    const NameCase cases[] = {
        {{{"推荐", 0.9}}, std::nullopt},
        {{{"500ml", 0.9}}, std::nullopt},
        {{{"梨", 0.9}}, std::nullopt},
        {{{"梨", 0.5}}, std::nullopt},
        {{{"   ", 0.9}}, std::nullopt},
        {{{"ABC", 0.9}}, std::nullopt},
        {{{"（新品上市", 0.9}}, std::nullopt},
        {{{"鲜榨橙汁", 0.9}, {"果粒 300ml", 0.9}}, "鲜榨橙汁果粒300ml"},
        {{{"【冰镇】可乐", 0.9}}, "可乐"},
        {{{"【时令〗蓝湾冰红茶500ml×24", 0.9}}, "蓝湾冰红茶500ml×24"},
        {{{"〗家庭装本酿造清酒250ml×24", 0.9}}, "家庭装本酿造清酒250ml×24"},
        {{{"网红热销：薯片", 0.9}}, "薯片"},
        {{{"农夫山泉 550ml 连包装", 0.9}}, "农夫山泉550ml"},
        {{{"牛奶 (250ml", 0.9}}, "牛奶"},
        {{{"牛奶 (250ml)", 0.9}}, "牛奶(250ml)"},
        {{{"牛奶) 250ml", 0.9}}, "牛奶)250ml"},
        {{{"梨", 0.5}, {"香梨 500g", 0.9}}, "香梨500g"},
        {{{"梨", 0.9}, {"香梨 500g", 0.9}}, "梨香梨500g"},
        {{{"ABC", 0.9}, {"富士苹果", 0.9}}, "富士苹果"},
        {{{"推荐\n蒙牛纯牛奶", 0.9}}, "蒙牛纯牛奶"},
        {{{"蒙牛纯牛奶", 0.9}, {"浓醇奶香", 0.9}}, "蒙牛纯牛奶"},
        {{{"蒙牛纯牛奶", 0.9}, {"生产日期：2024-05-01", 0.9}}, "蒙牛纯牛奶"},
        {{{"元气森林", 0.9}, {"白桃味|无糖", 0.9}}, "元气森林"},
        {{{"可口可乐，雪碧", 0.9}, {"芬达 330ml", 0.9}}, "芬达330ml"},
        {{{"田园鲜甜米酒家庭装大份", 0.9}, {"量实惠超值装聚会分享，…", 0.9}}, "田园鲜甜米酒家庭装大份量实惠超值装聚会分享"},
        {{{"精选鲜榨橙汁", 0.9}, {"鲜果，每日现榨", 0.9}}, "精选鲜榨橙汁"},
        {{{"① 蒙牛纯牛奶", 0.9}}, "蒙牛纯牛奶"},
        {{{"l 蒙牛纯牛奶", 0.9}}, "蒙牛纯牛奶"},
        {{{"｜｜ 三只松鼠坚果", 0.9}}, "三只松鼠坚果"},
        {{{"7天锁鲜】 鲜牛奶", 0.9}}, "鲜牛奶"},
        {{{"冰品节：绿豆冰棒", 0.9}}, "绿豆冰棒"},
        {{{"霸王茶R蜜桃 500ml", 0.9}}, "霸王茶π蜜桃500ml"},
        {{{"散装鹤鹑蛋", 0.9}, {"24包", 0.9}}, "散装鹌鹑蛋24包"},
        // A name cut with "…" at the card's edge, as the networks read the mark.
        {{{"田园鲜猪肉水饺家庭装大份量实", 0.9}, {"惠囤货装聚会分…", 0.9}}, "田园鲜猪肉水饺家庭装大份量实惠囤货装聚会分"},
        {{{"田园鲜猪肉水饺家庭装大份量实", 0.9}, {"惠囤货装聚会分··", 0.9}}, "田园鲜猪肉水饺家庭装大份量实惠囤货装聚会分"},
        {{{"田园鲜猪肉水饺家庭装大份量实", 0.9}, {"惠囤货装聚会分·", 0.9}}, "田园鲜猪肉水饺家庭装大份量实惠囤货装聚会分"},
        {{{"田园鲜猪肉水饺家庭装大份量实", 0.9}, {"惠囤货装聚会分·.", 0.9}}, "田园鲜猪肉水饺家庭装大份量实惠囤货装聚会分"},
        {{{"田园鲜猪肉水饺家庭装大份量实", 0.9}, {"惠囤货装聚会分.·", 0.9}}, "田园鲜猪肉水饺家庭装大份量实惠囤货装聚会分"},
        {{{"田园鲜猪肉水饺家庭装大份量实", 0.9}, {"惠囤货装聚会分…..", 0.9}}, "田园鲜猪肉水饺家庭装大份量实惠囤货装聚会分"},
        {{{"禾润白兰地家庭装大份量", 0.9}, {"实惠超值装聚会分享4.", 0.9}}, "禾润白兰地家庭装大份量实惠超值装聚会分享4"},
        {{{"No.1精酿啤酒500ml", 0.9}}, "No.1精酿啤酒500ml"},
        {{{"二 AB 旺仔牛奶", 0.9}}, "旺仔牛奶"},
        {{{"规格: 500ml", 0.9}}, std::nullopt},
        {{{"约 500g", 0.9}}, std::nullopt},
        {{{"梨 500g", 0.9}}, std::nullopt},
        {{{"+ 加购", 0.9}}, std::nullopt},
        {{{"可乐 2-瓶", 0.9}}, std::nullopt},
        {{{"可乐 12-", 0.9}, {"瓶)", 0.9}}, std::nullopt},
        {{{"可乐 12-", 0.9}}, "可乐12-"},
        {{{"啊啊", 0.9}}, std::nullopt},
        // A name wrapped so that its pack count fills the second line alone.
        {{{"农家当季红烧牛肉面", 0.9}, {"×12", 0.9}}, "农家当季红烧牛肉面×12"},
        {{{"悦享散装饮用天然水", 0.9}, {"x12", 0.9}}, "悦享散装饮用天然水×12"},
        {{{"蓝湾特级螺蛳粉", 0.9}, {"× 6", 0.9}}, "蓝湾特级螺蛳粉×6"},
        {{{"农家当季红烧牛肉面\n×12", 0.9}}, "农家当季红烧牛肉面×12"},
        {{{"×12", 0.9}}, std::nullopt},
        {{{"ABC", 0.9}, {"×12", 0.9}}, std::nullopt},
        {{{"×12", 0.9}, {"红烧牛肉面", 0.9}}, "红烧牛肉面"},
        // A model name wrapped onto the second line belongs to the name; alone it is no name.
        {{{"苹果手机 Apple", 0.9}, {"iPhone15", 0.9}}, "苹果手机AppleiPhone15"},
        {{{"华为智能手机Mate60", 0.9}, {"Pro Max", 0.9}}, "华为智能手机Mate60ProMax"},
        {{{"3M胶带透明宽", 0.9}, {"4.8cm", 0.9}}, "3M胶带透明宽4.8cm"},
        {{{"iPhone15", 0.9}}, std::nullopt},
        {{{"iPhone15", 0.9}, {"Pro", 0.9}}, std::nullopt},
        {{{"富士苹果", 0.9}, {"ABC", 0.9}}, "富士苹果"},
        {{{"富士苹果", 0.9}, {"abc", 0.9}}, "富士苹果"},
        // A run of Latin letters and digits cut by the wrap: the first line is the name's.
        {{{"PD", 0.9}, {"20W快充充电宝小巧便…", 0.9}}, "PD20W快充充电宝小巧便"},
        {{{"CR", 0.9}, {"2032纽扣电池汽车钥…", 0.9}}, "CR2032纽扣电池汽车钥"},
        {{{"10000", 0.9}, {"mAh迷你充电宝", 0.9}}, "10000mAh迷你充电宝"},
        {{{"NEW", 0.9}, {"富士苹果", 0.9}}, "富士苹果"},
        {{{"l", 0.9}, {"10个装鸡蛋", 0.9}}, "10个装鸡蛋"},
    };
    for (const auto& c : cases) {
        std::vector<RecognizedLine> lines;
        std::string described;
        for (const auto& [text, confidence] : c.nameLines) {
            lines.push_back(line(text, Role::name, confidence));
            described += std::string(text) + " / ";
        }
        lines.push_back(line("¥9.90", Role::prominentPrice));
        auto outcome = parse(lines);
        if (c.expected) {
            ASSERT_TRUE(outcome.draft) << described;
            EXPECT_EQ(outcome.draft->rawName, *c.expected) << described;
            EXPECT_EQ(outcome.draft->normalizedName, *c.expected) << described;
        } else {
            EXPECT_EQ(outcome.error, Case::missingName) << described << " read as " << (outcome.draft ? outcome.draft->rawName : "");
        }
    }
}

// The networks read the digit 1 as "l" where a pack size starts; the letter elsewhere stays.
TEST(ProductFieldParser, ReadsALoneLStartingAPackSizeAsOne) {
    const std::pair<const char*, const char*> cases[] = {
        {"散装香菇lkg", "散装香菇1kg"},
        {"lkg 散装香菇", "1kg散装香菇"},
        {"散装香菇 lkg", "散装香菇1kg"},
        {"散装香菇(lkg)", "散装香菇(1kg)"},
        {"散装香菇（l.5kg）", "散装香菇（1.5kg）"},
        {"大米5kg/l0kg", "大米5kg/10kg"},
        {"纯牛奶lL", "纯牛奶1L"},
        {"纯牛奶l.5L", "纯牛奶1.5L"},
        {"纯牛奶l00ml", "纯牛奶100ml"},
        {"花生油l.8升", "花生油1.8升"},
        {"土鸡蛋l斤装", "土鸡蛋1斤装"},
        {"精选牛肉l千克", "精选牛肉1千克"},
        {"坚果l5g", "坚果15g"},
        // No pack size, or the letter inside a Latin word: left as read.
        {"纯牛奶lml", "纯牛奶lml"},
        {"坚果lg", "坚果lg"},
        {"纯牛奶ll", "纯牛奶ll"},
        {"Alkaline碱性水", "Alkaline碱性水"},
        {"碱性水Alkg", "碱性水Alkg"},
        {"散装香菇lkgx", "散装香菇lkgx"},
        {"散装香菇lkgX2", "散装香菇lkgX2"},
        {"香菇l号", "香菇l号"},
        {"香菇2lkg", "香菇2lkg"},
        {"香菇-lkg", "香菇-lkg"},
        {"lemon柠檬水", "lemon柠檬水"},
    };
    for (const auto& [read, stored] : cases) EXPECT_EQ(storedName({read}), stored) << read;
    // The size wrapped onto its own line is the name's, as a size read right would be.
    EXPECT_EQ(storedName({"散装香菇", "lkg"}), "散装香菇1kg");
}

// Rare characters read as common ones are mended inside the words they belong to only.
TEST(ProductFieldParser, MendsRareCharactersReadAsCommonOnesInTheirWords) {
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"氮化家快充充电器65W"}, "氮化镓快充充电器65W"},
        {{"家用氮化家充电器"}, "家用氮化镓充电器"},
        {{"东北梗米5kg"}, "东北粳米5kg"},
        {{"新鲜菱白500g"}, "新鲜茭白500g"},
        {{"散装鹤鹑蛋"}, "散装鹌鹑蛋"},
        {{"筒蒿菜300g"}, "茼蒿菜300g"},
        {{"荷蒿菜300g"}, "茼蒿菜300g"},
        {{"茴蒿菜300g"}, "茼蒿菜300g"},
        {{"酵糟汤圆400g"}, "醪糟汤圆400g"},
        // A word the card wraps.
        {{"65W快充氮化", "家充电器"}, "65W快充氮化镓充电器"},
        {{"东北梗", "米5kg"}, "东北粳米5kg"},
        // The common characters elsewhere stay.
        {{"家庭装鲜牛奶"}, "家庭装鲜牛奶"},
        {{"氮化硅陶瓷刀"}, "氮化硅陶瓷刀"},
        {{"竹筒饭300g"}, "竹筒饭300g"},
        {{"荷叶饭300g"}, "荷叶饭300g"},
        {{"发酵乳1kg"}, "发酵乳1kg"},
        {{"芹菜梗500g"}, "芹菜梗500g"},
        {{"新鲜菱角500g"}, "新鲜菱角500g"},
        {{"大白菜"}, "大白菜"},
        {{"丹顶鹤摆件"}, "丹顶鹤摆件"},
    };
    for (const auto& [read, stored] : cases) EXPECT_EQ(storedName(read), stored) << read.front();
}

// The networks read the pack-count sign × as the letter x; an x that is a letter stays.
TEST(ProductFieldParser, ReadsALowercaseXBeforeAPackCountAsTheTimesSign) {
    const std::pair<const char*, const char*> cases[] = {
        {"当季西柚汁加量装礼盒装x6", "当季西柚汁加量装礼盒装×6"},
        {"矿泉水550mlx12瓶", "矿泉水550ml×12瓶"},
        {"薯片70gx3 组合装", "薯片70g×3组合装"},
        {"纸巾3x10包", "纸巾3×10包"},
        {"可乐330ml×6", "可乐330ml×6"},
        // Upper case, a letter word, no count, or a longer number: left as read.
        {"运动饮料X6", "运动饮料X6"},
        {"Max5能量饮料", "Max5能量饮料"},
        {"矿泉水550mlx", "矿泉水550mlx"},
        {"礼盒装x6x", "礼盒装x6x"},
        {"礼盒装x2024", "礼盒装x2024"},
    };
    for (const auto& [read, stored] : cases) EXPECT_EQ(storedName({read}), stored) << read;
    // The count wrapped onto its own line is the name's too.
    EXPECT_EQ(storedName({"当季西柚汁加量装礼盒装", "x6"}), "当季西柚汁加量装礼盒装×6");
}

struct PriceCase {
    const char* prominent;
    std::optional<const char*> struck;
    std::optional<const char*> promotion;  // an extra card line, context for the prominent price
    std::optional<int64_t> regular;        // absent: invalidPrice
    std::optional<int64_t> activity;
};

TEST(ProductFieldParser, ReadsPricesInExactCents) {
    const PriceCase cases[] = {
        {"¥9.90", "¥-12.80", std::nullopt, 1280, 990},
        {"¥9.90", "￥−12.80", std::nullopt, 1280, 990},
        {"¥9.90", "¥5", std::nullopt, 990, std::nullopt},
        {"¥9.90", "原价", std::nullopt, 990, std::nullopt},
        {"¥9.90", "¥9.9", std::nullopt, 990, 990},
        {"¥9.90", "¥12.345", std::nullopt, 990, std::nullopt},
        {"¥-9.9", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"-9.9", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"¥12.345", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"1,2345", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"¥9.9.特价", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"¥9.9 1-2人份", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"¥9.9五折", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"到手价", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"¥1,29,9", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"¥1299,000", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"¥１２", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"1,299", std::nullopt, std::nullopt, 129900, std::nullopt},
        {"¥1,299.00", std::nullopt, std::nullopt, 129900, std::nullopt},
        {"¥1,299,000", std::nullopt, std::nullopt, 129900000, std::nullopt},
        {"12,5", std::nullopt, std::nullopt, 1250, std::nullopt},
        {"¥12，50", std::nullopt, std::nullopt, 1250, std::nullopt},
        {"¥0", std::nullopt, std::nullopt, 0, std::nullopt},
        {"¥ 7", std::nullopt, std::nullopt, 700, std::nullopt},
        // A per-item price on a multi-buy card whose slash was read as a last 1 or 5: 件 still
        // follows the number.
        {"¥12.91件", std::nullopt, "第2件半价", 1290, std::nullopt},
        {"¥12.95 件", std::nullopt, "第2件半价", 1290, std::nullopt},
        {"¥12.9件", std::nullopt, "第2件半价", 1290, std::nullopt},
        {"¥12.98件", std::nullopt, "第2件半价", 1298, std::nullopt},
        // A plain price beside a multi-buy offer is the price as shown.
        {"¥12.91", std::nullopt, "第2件半价", 1291, std::nullopt},
        {"¥0.95", std::nullopt, "第2件半价", 95, std::nullopt},
        // A price of one or five fen is no per-item price with a lost slash: nothing would be left.
        {"¥0.01件", std::nullopt, "第2件半价", 1, std::nullopt},
        {"¥0.05件", std::nullopt, "第2件半价", 5, std::nullopt},
        {"¥0.11件", std::nullopt, "第2件半价", 10, std::nullopt},
        {"¥12.91", std::nullopt, std::nullopt, 1291, std::nullopt},
        {"¥12.91件", std::nullopt, "第2件 6.5/件", 1291, std::nullopt},
        {"第2件 9.9", std::nullopt, std::nullopt, 990, std::nullopt},
        {"9.9 起", std::nullopt, std::nullopt, 990, std::nullopt},
        {"¥92233720368547758.07", std::nullopt, std::nullopt, INT64_MAX, std::nullopt},
        {"¥92233720368547758.08", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"¥99999999999999999999999999", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"¥9.90", "¥99999999999999999999999999", std::nullopt, 990, std::nullopt},
    };
    for (const auto& c : cases) {
        std::vector<RecognizedLine> lines{line("蒙牛纯牛奶", Role::name)};
        if (c.struck) lines.push_back(line(*c.struck, Role::struckPrice));
        lines.push_back(line(c.prominent, Role::prominentPrice));
        if (c.promotion) lines.push_back(line(*c.promotion, Role::promotionLabel));
        auto outcome = parse(lines);
        const std::string described = std::string(c.prominent) + " struck " + (c.struck ? *c.struck : "-");
        if (!c.regular) {
            EXPECT_EQ(outcome.error, Case::invalidPrice) << described;
            continue;
        }
        ASSERT_TRUE(outcome.draft) << described;
        EXPECT_EQ(outcome.draft->regularPriceCents, *c.regular) << described;
        EXPECT_EQ(outcome.draft->activityPriceCents, c.activity) << described;
    }
}

TEST(ProductFieldParser, ReportsMissingFieldsByCase) {
    EXPECT_EQ(parse({}).error, Case::missingName);
    EXPECT_EQ(parse({line("¥9.9", Role::prominentPrice)}).error, Case::missingName);
    EXPECT_EQ(parse({line("蒙牛纯牛奶", Role::name)}).error, Case::missingRegularPrice);
    EXPECT_EQ(parse({line("蒙牛纯牛奶", Role::name), line("¥12.80", Role::struckPrice)}).error, Case::missingRegularPrice);
    EXPECT_EQ(parse({line("蒙牛纯牛奶", Role::name), line("¥9.9", Role::other)}).error, Case::missingRegularPrice);
}

struct SalesCase {
    const char* text;
    Role role;
    std::optional<int64_t> count;
};

TEST(ProductFieldParser, ReadsSalesTextAndCount) {
    const SalesCase cases[] = {
        {"月售1.5万+", Role::sales, 15000},
        {"已售2千", Role::sales, 2000},
        {"销量12", Role::sales, 12},
        {"月售 300", Role::other, 300},
        {"3人想买", Role::other, 0},
        {"月售", Role::sales, std::nullopt},
        {"热卖中", Role::sales, std::nullopt},
        {"1赠叉子2月售30", Role::sales, 30},
        {"月售1.23456万", Role::sales, 12346},
        {"月售1.23454万", Role::sales, 12345},
        {"月售0.00005万", Role::sales, 1},
        {"月售99999999999999999999", Role::sales, std::nullopt},
        {"月售922337203685477.5807万", Role::sales, INT64_MAX},
        {"月售922337203685477.5808万", Role::sales, std::nullopt},
    };
    for (const auto& c : cases) {
        auto outcome = parse({line("蒙牛纯牛奶", Role::name), line("¥9.9", Role::prominentPrice), line(c.text, c.role)});
        ASSERT_TRUE(outcome.draft) << c.text;
        EXPECT_EQ(outcome.draft->salesRaw, std::optional<std::string>(c.text)) << c.text;
        EXPECT_EQ(outcome.draft->salesCount, c.count) << c.text;
    }
}

TEST(ProductFieldParser, KeepsTheSalesTextAsRecognisedAndPrefersTheSalesRole) {
    auto outcome = parse({line("蒙牛纯牛奶", Role::name), line("¥9.9", Role::prominentPrice), line("月售5", Role::other),
                          line("  已售7 ", Role::sales)});
    ASSERT_TRUE(outcome.draft);
    EXPECT_EQ(outcome.draft->salesRaw, "  已售7 ");
    EXPECT_EQ(outcome.draft->salesCount, 7);

    auto none = parse({line("蒙牛纯牛奶", Role::name), line("¥9.9", Role::prominentPrice), line("包邮", Role::other)});
    ASSERT_TRUE(none.draft);
    EXPECT_EQ(none.draft->salesRaw, std::nullopt);
    EXPECT_EQ(none.draft->salesCount, std::nullopt);
}

TEST(ProductFieldParser, FillsTheDraftAndTakesTheWeakestLineUsed) {
    const std::vector<RecognizedLine> lines{
        line("蒙牛纯牛奶", Role::name, 0.95), line("250ml", Role::name, 0.85), line("限时特价", Role::promotionLabel, 0.1),
        line("¥5.00", Role::struckPrice, 0.2),  line("¥9.90", Role::prominentPrice, 0.8), line("月售30", Role::sales, 0.75)};
    auto outcome = parse(lines, "乳品 > 纯牛奶");
    ASSERT_TRUE(outcome.draft);
    const auto& d = *outcome.draft;
    EXPECT_EQ(d.rawName, "蒙牛纯牛奶250ml");
    EXPECT_EQ(d.category, "乳品 > 纯牛奶");
    EXPECT_EQ(d.regularPriceCents, 990);
    EXPECT_EQ(d.activityPriceCents, std::nullopt);
    EXPECT_EQ(d.imageFingerprint, picture().fingerprint);
    EXPECT_EQ(d.imageRelativePath, picture().relativePath);
    EXPECT_EQ(d.sourceCaptureID, picture().sourceCaptureID);
    EXPECT_DOUBLE_EQ(d.confidence, 0.75);  // struck line not taken, promotion never counts

    auto taken = lines;
    taken[3].text = "¥19.90";
    auto withStruck = parse(taken);
    ASSERT_TRUE(withStruck.draft);
    EXPECT_EQ(withStruck.draft->regularPriceCents, 1990);
    EXPECT_EQ(withStruck.draft->activityPriceCents, 990);
    EXPECT_DOUBLE_EQ(withStruck.draft->confidence, 0.2);

    // A name line whose segments are all dropped still counts.
    auto dropped = parse({line("推荐", Role::name, 0.3), line("蒙牛纯牛奶", Role::name), line("¥9.9", Role::prominentPrice)});
    ASSERT_TRUE(dropped.draft);
    EXPECT_DOUBLE_EQ(dropped.draft->confidence, 0.3);
}

// Readings that must not pass as sure ones: the export flags a draft below 0.8.
TEST(ProductFieldParser, ConfidenceFlagsDoubtfulReadings) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::vector<RecognizedLine> lines;
        double confidence;
        std::optional<int64_t> activity;
    };
    const Case cases[] = {
        // A struck price that is there but unreadable: the regular price is unknown.
        {{line("蒙牛纯牛奶", Role::name), line("¥1299.", Role::struckPrice, 0.95), line("¥999.00", Role::prominentPrice)}, 0.5, std::nullopt},
        {{line("蒙牛纯牛奶", Role::name), line("¥12.345", Role::struckPrice, 0.3), line("¥9.90", Role::prominentPrice)}, 0.3, std::nullopt},
        // A readable struck price below the prominent one is simply not taken.
        {{line("蒙牛纯牛奶", Role::name), line("¥5.00", Role::struckPrice, 0.2), line("¥9.90", Role::prominentPrice)}, 0.9, std::nullopt},
        // A confidence that is not a number is none; one out of range is bounded.
        {{line("蒙牛纯牛奶", Role::name, nan), line("¥9.90", Role::prominentPrice)}, 0.0, std::nullopt},
        {{line("蒙牛纯牛奶", Role::name), line("¥9.90", Role::prominentPrice, nan)}, 0.0, std::nullopt},
        {{line("蒙牛纯牛奶", Role::name), line("¥9.90", Role::prominentPrice), line("月售3", Role::sales, nan)}, 0.0, std::nullopt},
        {{line("蒙牛纯牛奶", Role::name), line("¥19.90", Role::struckPrice, nan), line("¥9.90", Role::prominentPrice)}, 0.0, 990},
        {{line("蒙牛纯牛奶", Role::name, 7.0), line("¥9.90", Role::prominentPrice, 3.0)}, 1.0, std::nullopt},
        {{line("蒙牛纯牛奶", Role::name, -1.0), line("¥9.90", Role::prominentPrice)}, 0.0, std::nullopt},
    };
    for (const auto& c : cases) {
        auto outcome = parse(c.lines);
        ASSERT_TRUE(outcome.draft) << c.lines[1].text;
        EXPECT_DOUBLE_EQ(outcome.draft->confidence, c.confidence) << c.lines[1].text;
        EXPECT_EQ(outcome.draft->activityPriceCents, c.activity) << c.lines[1].text;
    }
    // A one-character segment of unknown confidence is as doubtful as a weak one.
    EXPECT_EQ(parse({line("梨", Role::name, nan), line("香梨 500g", Role::name), line("¥9.9", Role::prominentPrice)}).draft->rawName,
              "香梨500g");
}

TEST(ProductFieldParser, RemovesAConfirmedHeadingPrefix) {
    struct Case {
        const char* heading;
        const char* text;
        const char* expected;
    } cases[] = {
        {"水果", "水果 富士苹果500g", "富士苹果500g"},
        {"水 果", "水果富士苹果", "富士苹果"},
        {"Fresh Fruit", "freshfruit Apple", "Apple"},
        {"酒水／饮料", "酒水/饮料 可乐", "可乐"},
        {"酒水/饮料", "酒水／饮料 可乐", "可乐"},
        {"水果", "水果", "水果"},
        {"水果", "水果 ！！", "水果 ！！"},
        {"", "水果 苹果", "水果 苹果"},
        {"  ", "水果 苹果", "水果 苹果"},
        {"水果", "蔬菜 水果", "蔬菜 水果"},
        {"水果捞", "水果", "水果"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ProductFieldParser::removingConfirmedHeadingPrefix(c.heading, c.text), c.expected) << c.heading << " | " << c.text;
}

TEST(ProductNameSanitizer, DropsEveryWhitespaceCharacter) {
    struct Case {
        const char* name;
        const char* expected;
    } cases[] = {
        {"蒙牛 纯牛奶\n250ml\t", "蒙牛纯牛奶250ml"},
        {"可口\u3000可乐\u00a0330ml\r\n", "可口可乐330ml"},
        {"\u2028\u2029 ", ""},
        {"", ""},
        {"e\u0301clair", "e\u0301clair"},
    };
    for (const auto& c : cases) EXPECT_EQ(ProductNameSanitizer::singleLine(c.name), c.expected) << c.name;
}

}  // namespace
