#pragma once
// The store a test collected, as the simulator's ground truth states it and as the exported
// workbook and the run's database show it: shared by the whole-store tests and the road
// through the application's window.

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "platform/ProcessLauncher.hpp"
#include "recognition/ProductNameSanitizer.hpp"
#include "storage/CategoryPath.hpp"
#include "storage/CollectionSettings.hpp"

namespace store_truth {

using namespace zintaro;
namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr const char* kPython = "/usr/bin/python3";

inline Json generatedStore(int seed, int products, int primaries, const std::string& shapes = "plain") {
    const auto result = ProcessLauncher::run(
        kPython, {std::string(ZINTARO_SOURCE_DIR) + "/tools/mirror-simulator/generate_catalogue.py", "--seed",
                  std::to_string(seed), "--products", std::to_string(products), "--primaries", std::to_string(primaries),
                  "--shapes", shapes});
    if (result.status != 0) throw std::runtime_error("catalogue generator failed: " + result.output);
    return Json::parse(result.output);
}

// One product as both sides can state it.
struct Row {
    std::string primary, secondary, name, sales;
    long long priceCents = 0;
    long long activityCents = -1;  // none
    bool operator<(const Row& o) const {
        return std::tie(primary, secondary, name, priceCents, activityCents, sales) <
               std::tie(o.primary, o.secondary, o.name, o.priceCents, o.activityCents, o.sales);
    }
    bool operator==(const Row& o) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Row& r) {
    return out << r.primary << " > " << r.secondary << " | " << r.name << " | " << r.priceCents << " / "
               << r.activityCents << " | " << r.sales;
}

inline long long cents(const Json& yuan) {
    return yuan.is_null() ? -1 : std::llround(yuan.get<double>() * 100);
}

// A product's name as the collector stores it: the card's name lines without white space, the
// "…" of a cut name or the leading tags it drops (as the generator writes them).
inline std::string storedName(const Json& product) {
    std::string shown;
    for (const auto& line : product["nameLines"]) shown += line.get<std::string>();
    std::string name = ProductNameSanitizer::singleLine(shown.empty() ? product["name"].get<std::string>() : shown);
    while (name.ends_with("…")) name.resize(name.size() - std::string("…").size());
    for (const std::string tag : {"【冰镇】", "【冷藏】", "【时令】", "网红热销："})
        if (name.starts_with(tag)) return name.substr(tag.size());
    return name;
}

// The ground-truth products a walk with the default filter collects, with their category
// path as stored (labels without emoji): special primaries are passed over. A presale section is never selected, but the list
// runs into it at its primary's end and its cards are read there with their own section.
struct Collectable {
    const Json& product;
    std::string primary, secondary;
};
inline std::vector<Collectable> collectable(const Json& truth) {
    const PrimaryCategoryFilterPolicy policy;
    std::vector<Collectable> kept;
    for (const auto& p : truth["products"]) {
        const auto& path = p["categoryPath"];
        const std::string primary = CategoryLabelNormalizer::removingEmoji(path[0].get<std::string>());
        if (p["special"].get<bool>() || policy.shouldSkipPrimary(primary)) continue;
        kept.push_back({p, primary, path.size() > 1 ? CategoryLabelNormalizer::removingEmoji(path[1].get<std::string>()) : ""});
    }
    return kept;
}

inline std::multiset<Row> expectedRows(const Json& truth) {
    std::multiset<Row> rows;
    for (const auto& [p, primary, secondary] : collectable(truth))
        rows.insert({primary, secondary, storedName(p), p["sales"], p["priceCents"].get<long long>(),
                     p["activityPriceCents"].is_null() ? -1 : p["activityPriceCents"].get<long long>()});
    return rows;
}

// The leaf categories the walk visits, in rail and chip order (presale sections aside).
inline std::vector<std::string> expectedWalk(const Json& truth) {
    std::vector<std::string> walk;
    for (const auto& [p, primary, secondary] : collectable(truth)) {
        if (secondary.find("预售") != std::string::npos) continue;
        const std::string leaf = secondary.empty() ? primary : primary + " > " + secondary;
        if (walk.empty() || walk.back() != leaf) walk.push_back(leaf);
    }
    return walk;
}

// The categories of the stored products in the order they were first seen.
inline std::vector<std::string> visitedCategories(const fs::path& database) {
    sqlite3* db = nullptr;
    std::vector<std::string> visited;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        throw std::runtime_error("cannot open " + database.string());
    }
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT category_name FROM product_categories ORDER BY first_seen_at, rowid", -1, &statement, nullptr);
    while (statement && sqlite3_step(statement) == SQLITE_ROW) {
        const std::string category = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        if (std::find(visited.begin(), visited.end(), category) == visited.end()) visited.push_back(category);
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return visited;
}

inline Json readWorkbook(const fs::path& workbook) {
    const auto result = ProcessLauncher::run(
        kPython, {std::string(ZINTARO_SOURCE_DIR) + "/tests/composition-e2e/read_workbook.py", workbook.string()});
    if (result.status != 0) throw std::runtime_error("workbook reader failed: " + result.output);
    return Json::parse(result.output);
}

inline bool hasPython(const char* module) {
    return ProcessLauncher::run(kPython, {"-c", std::string("import ") + module}).status == 0;
}

}  // namespace store_truth
