#include <gtest/gtest.h>
#include <unicode/locid.h>

#include "RepositoryTestSupport.hpp"
#include "storage/DeduplicationService.hpp"

using namespace zintaro;
using namespace zintaro::testing;

namespace {

StoredProductSummary summary(const DraftSpec& s, const Uuid& id = fixedID(1), std::set<std::string> categories = {}) {
    return {id, s.name, s.regular, s.activity, s.fingerprint, s.sales, std::move(categories)};
}

struct MatchCase {
    const char* why;
    DraftSpec draft;
    DraftSpec stored;
    bool matches;
};

const uint64_t P = kPicture;

}  // namespace

TEST(Deduplication, MatchingRulesForOneName) {
    const std::string n = "可口可乐";
    const MatchCase cases[] = {
        {"S1: same prices whatever pictures and sales say", {n, 1500, {}, 1, P}, {n, 1500, {}, 2, apart(P, 30)}, true},
        {"no rule: 10 cents apart without activity prices", {n, 1280, {}, 10, P}, {n, 1290, {}, 20, apart(P, 3)}, false},
        {"S8: one cent apart", {n, 1280, {}, 10, P}, {n, 1281, {}, 20, apart(P, 3)}, true},
        {"S2: activity reading noise at 6 bits", {n, 1500, 990, {}, P}, {n, 1500, 999, 5, apart(P, 6)}, true},
        {"noise needs pictures within 8 bits", {n, 1500, 990, {}, P}, {n, 1500, 999, 5, apart(P, 9)}, false},
        {"S2: activity price read without its fraction", {n, 1500, 900, {}, P}, {n, 1500, 950, {}, apart(P, 4)}, true},
        {"S5: confirmed sales tolerate 20 bits", {n, 1990, 1290, 35, P}, {n, 1300, 1290, 35, apart(P, 20)}, true},
        {"S5 needs sales on both sides", {n, 1990, 1290, 35, P}, {n, 1300, 1290, {}, apart(P, 20)}, false},
        {"S3: regular price misread by a factor", {n, 1290, 990, {}, P}, {n, 5990, 990, {}, apart(P, 1)}, true},
        {"S4: identical picture", {n, 1290, 990, {}, P}, {n, 2000, 991, {}, P}, true},
        {"S6: confirmed sales, near-identical pictures", {n, 1290, {}, 7, P}, {n, 1990, {}, 7, apart(P, 4)}, true},
        {"S7: lost activity price", {n, 1590, 1290, {}, P}, {n, 1290, {}, {}, apart(P, 40)}, true},
        {"S9 at 16 bits", {n, 1000, 700, 1, P}, {n, 1500, {}, 2, apart(P, 16)}, true},
        {"S9 stops at 17 bits", {n, 1000, 700, 1, P}, {n, 1500, {}, 2, apart(P, 17)}, false},
        {"veto before S8", {n, 1000, {}, {}, P}, {n, 1001, {}, {}, apart(P, 22)}, false},
        {"S8 without pictures", {n, 1000, {}, {}, 0}, {n, 1001, {}, {}, 0}, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DeduplicationService::matches(draft(c.draft), summary(c.stored)), c.matches) << c.why;
}

TEST(Deduplication, MatchingRulesForDifferentNames) {
    const MatchCase cases[] = {
        {"chilled marker ignored", {"可口可乐（冰镇）", 350, {}, {}, 0}, {"可口可乐", 350, {}, {}, 0}, true},
        {"incompatible sales need an edge, 4 characters have none",
         {"可口可乐（冰镇）", 350, {}, 10, P}, {"可口可乐", 350, {}, 20, P}, false},
        {"incompatible sales: shared edge, equal pictures, same prices",
         {"零度可口可乐汽水", 350, {}, 10, P}, {"可口可乐汽水", 350, {}, 20, P}, true},
        {"incompatible sales: pictures differ", {"零度可口可乐汽水", 350, {}, 10, P}, {"可口可乐汽水", 350, {}, 20, apart(P, 1)}, false},
        {"one edit apart with pictures 4 bits apart", {"abcdefgh", 1000, {}, {}, P}, {"abcdefgx", 1001, {}, {}, apart(P, 4)}, true},
        {"one edit apart with pictures 5 bits apart", {"abcdefgh", 1000, {}, {}, P}, {"abcdefgx", 1001, {}, {}, apart(P, 5)}, false},
        {"shared edge, same prices, 20 bits", {"零度可口可乐汽水", 350, {}, {}, P}, {"可口可乐汽水", 350, {}, {}, apart(P, 20)}, true},
        {"shared edge, same prices, 21 bits", {"零度可口可乐汽水", 350, {}, {}, P}, {"可口可乐汽水", 350, {}, {}, apart(P, 21)}, false},
        {"close prices and one edit", {"abcdefghijk", 1000, {}, {}, P}, {"abcdefghij", 1001, {}, {}, apart(P, 4)}, true},
        {"close prices but two edits", {"xxabcdefgh", 1000, {}, {}, P}, {"abcdefgh", 1001, {}, {}, apart(P, 4)}, false},
        {"full-width and case do not matter", {"ＣＯＫＥ　Zero", 350, {}, {}, 0}, {"coke zero!", 351, {}, {}, 0}, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DeduplicationService::matches(draft(c.draft), summary(c.stored)), c.matches) << c.why;
}

TEST(Deduplication, IdentityNamesFoldInTheRootLocaleWhateverTheDefault) {
    const icu::Locale previous = icu::Locale::getDefault();
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
    const std::pair<const char*, const char*> cases[] = {
        {"可口可乐（冰镇）", "可口可乐"},
        {"可口可乐 ( 冷藏 )", "可口可乐"},
        {"冰镇饮料可乐", "可乐"},
        {"Ｃｏｃａ－Ｃｏｌａ　５００ｍｌ", "cocacola500ml"},
        {"IPHONE 🥤 Case!", "iphonecase"},
        {"  ", ""},
    };
    for (const auto& [name, identity] : cases) EXPECT_EQ(DeduplicationService::identityName(name), identity) << name;
    icu::Locale::setDefault(previous, status);
}

TEST(Deduplication, StableEdgesAndEditDistanceCountCharacters) {
    const std::tuple<const char*, const char*, bool> edges[] = {
        {"abcd", "abcd", false},          {"abcde", "xabcde", true},         {"abcde", "abcdf", false},
        {"xxabcde", "yyabcde", true},     {"abcdefgh1", "abcdefgh2", true},   {"abcdefg1", "abcdefg2", false},
        {"可口可乐汽水", "百事可乐汽水", false}, {"零度可口可乐", "可口可乐零度", false},
    };
    for (const auto& [a, b, expected] : edges)
        EXPECT_EQ(DeduplicationService::namesShareStableEdge(a, b), expected) << a << " / " << b;
    const std::tuple<const char*, const char*, int> distances[] = {
        {"", "abc", 3}, {"kitten", "sitting", 3}, {"可口可乐", "可口可东", 1}, {"e\xCC\x81x", "ex", 1}, {"abc", "abc", 0},
    };
    for (const auto& [a, b, expected] : distances)
        EXPECT_EQ(DeduplicationService::editDistance(a, b), expected) << a << " / " << b;
}

TEST(Deduplication, DecisionPrefersExactPricesAndReportsNewCategories) {
    const DeduplicationService service;
    const DraftSpec seen{"可口可乐", 1590, 1290, {}, P, "饮料"};
    auto d = draft(seen);
    // Both match; the second has exactly the draft's prices.
    const std::vector<StoredProductSummary> two{summary({"可口可乐", 1290, {}, {}, P}, fixedID(1), {"饮料"}),
                                                summary({"可口可乐", 1590, 1290, {}, P}, fixedID(2), {"零食"})};
    EXPECT_EQ(service.decide(d, two), DeduplicationDecision::existingProductNewCategory(fixedID(2), "饮料"));
    EXPECT_EQ(service.decide(d, {two[0]}), DeduplicationDecision::existingProduct(fixedID(1)));
    EXPECT_EQ(service.decide(d, {summary({"可口可乐", 1590, 1290, {}, P}, fixedID(3))}),
              DeduplicationDecision::existingProduct(fixedID(3)));
    EXPECT_EQ(service.decide(d, {summary({"百事可乐", 800, {}, {}, ~P}, fixedID(4))}), DeduplicationDecision::newProduct());
    EXPECT_EQ(service.decide(d, {}), DeduplicationDecision::newProduct());
}

TEST(Deduplication, IdentityKeyForm) {
    const std::pair<DraftSpec, const char*> cases[] = {
        {{"可乐", 350, {}, {}, 123}, "6:可乐|350|nil|123"},
        {{"可乐", 350, 290, {}, 123}, "6:可乐|350|290|123"},
        {{"", -5, {}, {}, ~uint64_t{0}}, "0:|-5|nil|18446744073709551615"},
    };
    for (const auto& [fields, key] : cases) {
        auto d = draft(fields);
        EXPECT_EQ(productIdentityKey(d, d.imageFingerprint), key);
    }
}
