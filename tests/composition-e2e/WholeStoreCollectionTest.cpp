// A whole generated store collected by the composed application path on the phone
// simulator, with the interruptions an operator meets: a risk page, a lost mirror and the
// collector killed mid-run and started again. The exported workbook must equal what the
// simulator shows, without duplicates, every picture in place.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <memory>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <sqlite3.h>
#include <unistd.h>

#include "RunnerProcess.hpp"
#include "SimulatorHarness.hpp"
#include "StoreTruth.hpp"
#include "platform/DnnTextRecognizer.hpp"
#include "platform/ProcessLauncher.hpp"
#include "recognition/ProductNameSanitizer.hpp"
#include "storage/CalibrationService.hpp"
#include "storage/CategoryPath.hpp"
#include "storage/CollectionSettings.hpp"
#include "support/UserDefaults.hpp"
#include "support/Uuid.hpp"

using namespace zintaro;
using namespace std::chrono_literals;

namespace {

using namespace store_truth;

NormalizedRect unitRect(const Json& r, double w, double h) {
    return {r["x"].get<double>() / w, r["y"].get<double>() / h, r["width"].get<double>() / w,
            r["height"].get<double>() / h};
}

// Where an input event landed, by the simulator's layout (window pixels of a 540 x 1170
// window): the collector clicks category rows and chips, the store title, the close and
// back controls in the header and the mirror's connect button; it scrolls the list, the
// rail and the chips. A click on the product list would open a product's page.
std::string zoneOf(const Json& event) {
    const double x = event["x"].get<double>(), y = event["y"].get<double>();
    if (std::hypot(x - 270, y - 668) <= 60) return "connect";
    if (y < 281) return "header";
    if (x < 129) return "rail";
    if (y <= 410) return "chips";
    return "list";
}

int products(const Json& line) { return line.contains("products") ? line["products"].get<int>() : 0; }
bool inState(const Json& line, const char* state) { return line.contains("state") && line["state"] == state; }

double secondsSinceEpoch() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Kills the collector on the first commit that brings it to `atLeast` products, from now on:
// the screen is stored and the scroll to the next one not yet posted (the pause before each
// scroll is half a second or more at this speed). A continued run must then find its place
// again from the last stored screen.
bool killRightAfterACommit(e2e::RunnerProcess& runner, int atLeast, std::chrono::seconds timeout, double& killedAt) {
    const size_t from = runner.lines().size();
    size_t index = 0;
    int last = products(runner.latest());
    const bool committed = runner.waitFor(
        [&](const Json& l) {
            if (index++ < from || !l.contains("state")) return false;
            const bool grew = products(l) > last && products(l) >= atLeast;
            last = products(l);
            return grew;
        },
        timeout);
    killedAt = secondsSinceEpoch();
    runner.kill();
    return committed;
}

// The run's checkpoint: when its last screen was stored (seconds since the epoch), in which
// category and at which scroll.
struct StoredCheckpoint {
    double committedAt = 0;
    std::string category;
    int scrollIndex = -1;
};
StoredCheckpoint lastCheckpoint(const fs::path& database) {
    sqlite3* db = nullptr;
    StoredCheckpoint checkpoint;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, "SELECT committed_at, category_name, scroll_index FROM checkpoints ORDER BY committed_at DESC LIMIT 1",
                           -1, &statement, nullptr);
        if (statement && sqlite3_step(statement) == SQLITE_ROW) {
            checkpoint.committedAt = sqlite3_column_double(statement, 0);
            checkpoint.category = reinterpret_cast<const char*>(sqlite3_column_text(statement, 1));
            checkpoint.scrollIndex = sqlite3_column_int(statement, 2);
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return checkpoint;
}

// A compact copy of a database that may still have its write-ahead log beside it.
void copyDatabase(const fs::path& from, const fs::path& to) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(from.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, "VACUUM INTO ?", -1, &statement, nullptr);
        if (statement) sqlite3_bind_text(statement, 1, to.c_str(), -1, SQLITE_TRANSIENT);
        if (!statement || sqlite3_step(statement) != SQLITE_DONE)
            std::cerr << "no copy of " << from << ": " << sqlite3_errmsg(db) << "\n";
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
}

// The categories a turbo run opened more than one batch for: a resumed run must reopen the
// batch it was killed in, not collect the category again. None where no turbo run was made.
std::vector<std::string> categoriesInSeveralTurboBatches(const fs::path& database) {
    sqlite3* db = nullptr;
    std::vector<std::string> found;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db,
                           "SELECT primary_category, COALESCE(secondary_category, ''), COUNT(*) FROM turbo_category_batches "
                           "GROUP BY primary_category, secondary_category HAVING COUNT(*) > 1",
                           -1, &statement, nullptr);
        while (statement && sqlite3_step(statement) == SQLITE_ROW)
            found.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))) + " > " +
                            reinterpret_cast<const char*>(sqlite3_column_text(statement, 1)) + " (" +
                            std::to_string(sqlite3_column_int(statement, 2)) + " batches)");
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return found;
}

// The turbo batch open last, with the cards committed in it, as text for the kill record.
std::string latestTurboBatch(const fs::path& database) {
    sqlite3* db = nullptr;
    std::string batch = "no turbo batch";
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db,
                           "SELECT b.primary_category, COALESCE(b.secondary_category, ''), b.state, "
                           "(SELECT COUNT(*) FROM turbo_cards AS c WHERE c.batch_id = b.id AND c.state = 'committed') "
                           "FROM turbo_category_batches AS b ORDER BY b.started_at DESC, b.id DESC LIMIT 1",
                           -1, &statement, nullptr);
        if (statement && sqlite3_step(statement) == SQLITE_ROW)
            batch = std::string("turbo batch ") + reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)) + " > " +
                    reinterpret_cast<const char*>(sqlite3_column_text(statement, 1)) + " " +
                    reinterpret_cast<const char*>(sqlite3_column_text(statement, 2)) + ", " +
                    std::to_string(sqlite3_column_int(statement, 3)) + " cards committed";
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return batch;
}

// The raw frame files left in the runs' turbo/frames folders.
std::vector<std::string> rawFramesLeft(const fs::path& data) {
    std::vector<std::string> left;
    std::error_code ignored;
    for (const auto& run : fs::directory_iterator(data / "runs", ignored))
        for (const auto& frame : fs::directory_iterator(run.path() / "turbo" / "frames", ignored))
            left.push_back(frame.path().string());
    return left;
}

class WholeStore : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(fs::path(DnnTextRecognizer::defaultModelDirectory()) / "det.onnx"))
            GTEST_SKIP() << "text recognition models are missing: run scripts/setup";
        if (!hasPython("openpyxl")) GTEST_SKIP() << "python3-openpyxl is missing: run scripts/setup";
        scratch_ = fs::temp_directory_path() / ("whole-store-" + Uuid::random().uppercaseString());
        fs::create_directories(scratch_);
    }
    void TearDown() override {
        if (HasFailure()) keepForDiagnosis();
        harness_.reset();
        std::error_code ignored;
        if (!HasFailure()) fs::remove_all(scratch_, ignored);
        else std::cerr << "kept " << scratch_ << "\n";
    }

    simtest::Harness& startSimulator(const Json& catalogue) {
        harness_ = std::make_unique<simtest::Harness>(catalogue);
        return *harness_;
    }

    // What a failed run needs to be understood where only the build folder is kept: the run's
    // database (its log, checkpoint and products), the run's log file, every input the phone
    // received with its time, the ground truth and where each kill landed; no pictures.
    void keepForDiagnosis() {
        const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        const fs::path out =
            fs::path(ZINTARO_BINARY_DIR) / "test-output" / "whole-store" / (test + "-" + std::to_string(::getpid()));
        std::error_code ignored;
        fs::create_directories(out, ignored);
        fs::remove(out / "collection.sqlite3", ignored);
        copyDatabase(data() / "collection.sqlite3", out / "collection.sqlite3");
        if (fs::exists(scratch_ / "truth.json"))
            fs::copy_file(scratch_ / "truth.json", out / "truth.json", fs::copy_options::overwrite_existing, ignored);
        try {
            if (harness_) harness_->sim().eventLog((out / "input-events.jsonl").string());
        } catch (const std::exception& error) {
            std::cerr << "no input log: " << error.what() << "\n";
        }
        // A loaded machine may fail a preparation or two before the run that collects: each
        // attempt has a run folder of its own. The longest log is the collecting run's.
        std::uintmax_t longest = 0;
        for (const auto& run : fs::directory_iterator(data() / "runs", ignored)) {
            const fs::path log = run.path() / "logs" / "collector.jsonl";
            fs::create_directories(out / "runs" / run.path().filename(), ignored);
            fs::copy_file(log, out / "runs" / run.path().filename() / "collector.jsonl",
                          fs::copy_options::overwrite_existing, ignored);
            const std::uintmax_t size = fs::file_size(log, ignored);
            if (size == static_cast<std::uintmax_t>(-1) || size < longest) continue;
            longest = size;
            fs::copy_file(log, out / "collector.jsonl", fs::copy_options::overwrite_existing, ignored);
        }
        std::ofstream(out / "kills.txt") << kills_.str();
        std::cerr << "diagnosis kept in " << out << "\n";
    }

    // Calibration and settings as the operator leaves them before starting.
    void prepareOperatorSettings(simtest::Harness& harness, const char* speed) {
        const auto state = harness.settle();
        const double width = state["window"]["width"].get<double>();
        const double height = state["window"]["height"].get<double>();
        const auto layout = harness.sim().json("layout");
        CalibrationService(AppPaths(data())).save(
            CalibrationProfile{unitRect(layout["categoryRegion"], width, height), unitRect(layout["listRegion"], width, height)});
        UserDefaults defaults(settings());
        defaults.set("ZintaroCollector.collectionInteractionMode", "automatic");
        defaults.set("ZintaroCollector.collectionSpeed", speed);
        speed_ = speed;
    }

    std::vector<std::string> runnerArguments(bool start) const {
        std::vector<std::string> a{COMPOSED_COLLECTOR_RUNNER, "--data", data().string(), "--settings", settings().string(),
                                   "--export", workbook().string(), "--timeout", "1500"};
        if (start) a.push_back("--start");
        // A turbo run asks for 20 GB free before it starts; test machines may have less.
        if (speed_ == "turbo") a.insert(a.end(), {"--turbo-minimum-free-disk", "1000000000"});
        return a;
    }

    // The kill must have landed between the last commit and the scroll after it: a resumed run
    // then has cards below its last stored screen that only a read from its anchor finds. At
    // turbo the capture loop scrolls beside the commits, so input after the last commit is only
    // recorded, with the batch the kill interrupted.
    void expectKilledBeforeTheNextScroll(simtest::Harness& harness, double killedAt, const char* which) {
        const StoredCheckpoint checkpoint = lastCheckpoint(data() / "collection.sqlite3");
        const double committed = checkpoint.committedAt;
        ASSERT_GT(committed, 0) << which << ": no screen stored before the kill";
        int after = 0;
        for (const auto& event : harness.sim().eventLog((scratch_ / "events.jsonl").string()))
            if (event["wallMs"].get<double>() > committed * 1000) ++after;
        std::ostringstream line;
        line << which << " kill: " << std::llround((killedAt - committed) * 1000) << " ms after the last commit ("
             << checkpoint.category << ", scroll " << checkpoint.scrollIndex << ", at " << std::fixed
             << std::setprecision(3) << committed << "), " << after << " input events between them";
        if (speed_ == "turbo") line << "; " << latestTurboBatch(data() / "collection.sqlite3");
        line << "\n";
        kills_ << line.str();
        std::cerr << line.str();
        if (speed_ != "turbo") EXPECT_EQ(after, 0) << which << ": input reached the phone between the last commit and the kill";
    }

    fs::path data() const { return scratch_ / "data"; }
    fs::path settings() const { return scratch_ / "settings.json"; }
    fs::path workbook() const { return scratch_ / "store.xlsx"; }

    fs::path scratch_;
    std::unique_ptr<simtest::Harness> harness_;
    std::ostringstream kills_;
    std::string speed_;

    void collectThroughRiskPageLostMirrorAndKillThenExport(const char* speed);

    // The turbo engine does not read pages: on a risk page or a lost mirror it cannot place the
    // list, stops and tells the operator to check the page. Its run stays unfinished and the
    // next start continues it; the runner ends there, so the caller starts it again.
    void expectTurboStoppedForTheOperator(e2e::RunnerProcess& runner) {
        ASSERT_TRUE(runner.waitFor(
            [](const Json& l) { return inState(l, "idle") && !l["banner"].get<std::string>().empty(); }, 120s))
            << runner.transcript();
        ASSERT_EQ(runner.waitExit(), 2) << runner.transcript();
    }
};

TEST_F(WholeStore, CollectsThroughRiskPageLostMirrorAndKillThenExportsTheStore) {
    collectThroughRiskPageLostMirrorAndKillThenExport("high");
}

TEST_F(WholeStore, CollectsAtTurboThroughRiskPageLostMirrorAndKillThenExportsTheStore) {
    collectThroughRiskPageLostMirrorAndKillThenExport("turbo");
}

void WholeStore::collectThroughRiskPageLostMirrorAndKillThenExport(const char* speed) {
    // Eight regular primaries with 2 to 4 secondaries each, the four special rows and a
    // presale chip; about 150 collectable products.
    const Json catalogue = generatedStore(3, 230, 8);
    simtest::Harness& harness = startSimulator(catalogue);
    prepareOperatorSettings(harness, speed);
    const Json truth = harness.sim().groundTruth((scratch_ / "truth.json").string());
    const auto expected = expectedRows(truth);
    ASSERT_GE(expected.size(), 150u);

    {
        auto first = std::make_unique<e2e::RunnerProcess>(runnerArguments(true));

        // A risk page: the run waits for the operator, who clears it and resumes.
        ASSERT_TRUE(first->waitFor([](const Json& l) { return products(l) >= 20; }, 600s)) << first->transcript();
        harness.sim().command("show risk");
        if (speed_ != "turbo") {
            // The run waits for the operator with the page named in its banner (a status line may
            // already follow the one that shows it by the time this is checked).
            ASSERT_TRUE(first->waitFor([](const Json& l) { return inState(l, "waitingForUser"); }, 60s)) << first->transcript();
            EXPECT_TRUE(first->waitFor(
                [](const Json& l) { return inState(l, "waitingForUser") && !l["banner"].get<std::string>().empty(); }, 60s))
                << first->transcript();
            harness.sim().command("show store");
            first->send("resume");
        } else {
            ASSERT_NO_FATAL_FAILURE(expectTurboStoppedForTheOperator(*first));
            harness.sim().command("show store");
            first = std::make_unique<e2e::RunnerProcess>(runnerArguments(false));
        }
        ASSERT_TRUE(first->waitFor([&](const Json& l) { return inState(l, "running") && products(l) >= 30; }, 600s))
            << first->transcript();

        // The mirror drops: the collector reconnects on its own and goes on (at turbo once the
        // operator started the stopped run again).
        harness.sim().command("show disconnected");
        if (speed_ == "turbo") {
            ASSERT_NO_FATAL_FAILURE(expectTurboStoppedForTheOperator(*first));
            first = std::make_unique<e2e::RunnerProcess>(runnerArguments(false));
        }
        ASSERT_TRUE(first->waitFor([](const Json& l) { return inState(l, "waitingForMirror"); }, 60s)) << first->transcript();
        ASSERT_TRUE(first->waitFor([](const Json& l) { return products(l) >= 60; }, 600s)) << first->transcript();
        EXPECT_EQ(harness.sim().json("screen")["screen"], "store");

        // Killed mid-run, as a crash or a forced quit would, right after a commit.
        double killedAt = 0;
        ASSERT_TRUE(killRightAfterACommit(*first, 60, 600s, killedAt)) << first->transcript();
        expectKilledBeforeTheNextScroll(harness, killedAt, "first");
    }
    {
        // Continued, and killed again right after one of its own commits.
        e2e::RunnerProcess resumed(runnerArguments(false));
        double killedAt = 0;
        ASSERT_TRUE(killRightAfterACommit(resumed, 100, 600s, killedAt)) << resumed.transcript();
        expectKilledBeforeTheNextScroll(harness, killedAt, "second");
    }

    // Started again: the automatic launch resumes the unfinished run and finishes it.
    e2e::RunnerProcess second(runnerArguments(false));
    ASSERT_EQ(second.waitExit(), 0) << second.transcript();
    const auto lines = second.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const Json& l) { return products(l) >= 60 && products(l) < 150; }))
        << "the second start did not continue the first run:\n" << second.transcript();

    // Input: left clicks on controls only; scrolls over the list, the rail or the chips.
    std::map<std::string, int> clicks, scrolls;
    for (const auto& event : harness.sim().eventLog((scratch_ / "events.jsonl").string())) {
        const std::string zone = zoneOf(event);
        if (event["kind"] == "wheel") {
            ++scrolls[zone];
            EXPECT_NE(zone, "header") << event.dump();
        } else {
            if (event["kind"] == "press") ++clicks[zone];
            EXPECT_EQ(event["button"], 1) << event.dump();
            EXPECT_NE(zone, "list") << "a click on the product list: " << event.dump();
        }
    }
    for (const auto& [zone, n] : clicks) std::cerr << "clicks on " << zone << ": " << n << "\n";
    for (const auto& [zone, n] : scrolls) std::cerr << "scrolls over " << zone << ": " << n << "\n";

    // The walk: products of every collectable leaf, first seen in rail and chip order; nothing
    // of a filtered primary; presale sections only where the list runs into them.
    const auto walk = expectedWalk(truth);
    const auto visited = visitedCategories(data() / "collection.sqlite3");
    std::vector<std::string> inWalk;
    for (const auto& category : visited) {
        if (std::find(walk.begin(), walk.end(), category) != walk.end()) inWalk.push_back(category);
        else EXPECT_NE(category.find(" > 预售"), std::string::npos) << "visited outside the walk: " << category;
    }
    EXPECT_EQ(inWalk, walk);

    // Resumed, not started over: one run, no category collected again, no raw frame kept.
    std::error_code ignored;
    EXPECT_EQ(std::distance(fs::directory_iterator(data() / "runs", ignored), fs::directory_iterator()), 1);
    EXPECT_EQ(categoriesInSeveralTurboBatches(data() / "collection.sqlite3"), std::vector<std::string>{});
    EXPECT_EQ(rawFramesLeft(data()), std::vector<std::string>{});

    const Json book = readWorkbook(workbook());
    std::multiset<Row> exported;
    std::set<std::string> stores;
    for (const auto& p : book["products"]) {
        exported.insert({p["primary"], p["secondary"], p["name"], p["sales"], cents(p["price"]), cents(p["activity"])});
        stores.insert(p["store"].get<std::string>());
        EXPECT_TRUE(p["pictureFile"].get<bool>()) << p.dump();
    }
    EXPECT_EQ(stores, std::set<std::string>{truth["store"].get<std::string>()});

    std::vector<Row> missing, extra;
    std::set_difference(expected.begin(), expected.end(), exported.begin(), exported.end(), std::back_inserter(missing));
    std::set_difference(exported.begin(), exported.end(), expected.begin(), expected.end(), std::back_inserter(extra));
    // A turbo batch ends where the next section shows and presale chips are never selected, so
    // a presale section's rows are optional there (the benchmark counts them so at every speed).
    if (speed_ == "turbo")
        std::erase_if(missing, [](const Row& r) {
            if (r.secondary.find("预售") == std::string::npos) return false;
            std::cerr << "presale row not collected at turbo: " << r << "\n";
            return true;
        });
    std::ostringstream report;
    for (const auto& r : missing) report << "missing: " << r << "\n";
    for (const auto& r : extra) report << "unexpected: " << r << "\n";
    EXPECT_TRUE(missing.empty() && extra.empty()) << report.str();

    // One picture per product row, in the picture column.
    std::vector<Json> anchors;
    for (size_t row = 1; row <= book["products"].size(); ++row) anchors.push_back(Json::array({row, 3}));
    EXPECT_EQ(book["pictureAnchors"], Json(anchors));
}

// The rows of the exported workbook next to the ground truth, and the walk next to the rail.
void expectCollectedAsShown(const Json& truth, const fs::path& database, const fs::path& workbook) {
    const auto walk = expectedWalk(truth);
    std::vector<std::string> inWalk;
    for (const auto& category : visitedCategories(database)) {
        if (std::find(walk.begin(), walk.end(), category) != walk.end()) inWalk.push_back(category);
        else EXPECT_NE(category.find(" > 预售"), std::string::npos) << "visited outside the walk: " << category;
    }
    EXPECT_EQ(inWalk, walk);

    const auto expected = expectedRows(truth);
    const Json book = readWorkbook(workbook);
    std::multiset<Row> exported;
    for (const auto& p : book["products"])
        exported.insert({p["primary"], p["secondary"], p["name"], p["sales"], cents(p["price"]), cents(p["activity"])});
    std::vector<Row> missing;
    std::set_difference(expected.begin(), expected.end(), exported.begin(), exported.end(), std::back_inserter(missing));
    std::ostringstream report;
    for (const auto& r : missing) report << "missing: " << r << "\n";
    EXPECT_TRUE(missing.empty()) << report.str();
}

TEST_F(WholeStore, CollectsAStoreOfTheShapesRealStoresHave) {
    // Fifteen rail rows; 酒水 with eleven chips (an empty first section, one of a single
    // product); 文具数码 as one long flat list; an emoji in a label; names with spaces,
    // traditional characters, tags, model names and "…" cuts; prices from ¥0.01 to four digits;
    // every sales form; one product in two categories.
    const Json catalogue = generatedStore(11, 80, 8, "varied");
    simtest::Harness& harness = startSimulator(catalogue);
    prepareOperatorSettings(harness, "high");
    const Json truth = harness.sim().groundTruth((scratch_ / "truth.json").string());
    ASSERT_GE(catalogue["primaries"].size(), 15u);

    e2e::RunnerProcess run(runnerArguments(true));
    ASSERT_EQ(run.waitExit(), 0) << run.transcript();
    expectCollectedAsShown(truth, data() / "collection.sqlite3", workbook());
}

TEST_F(WholeStore, CollectsTheDemoShapedStoreOnARailThatMustScrollStartedFarDownIt) {
    // The demo store's shape (日用 closed by a presale chip, then 海鲜) on fourteen rows: the
    // rail must scroll to show its last row, 饮料, and its end. The operator left the rail
    // scrolled to its end with 零食 selected; the run still starts at the top.
    const Json catalogue = generatedStore(7, 94, 11);
    simtest::Harness& harness = startSimulator(catalogue);
    prepareOperatorSettings(harness, "high");
    const Json truth = harness.sim().groundTruth((scratch_ / "truth.json").string());
    const auto& rows = catalogue["primaries"];
    const auto snacks = std::find_if(rows.begin(), rows.end(), [](const Json& p) { return p["name"] == "零食"; });
    ASSERT_NE(snacks, rows.end());
    harness.sim().command("goto primary " + std::to_string(snacks - rows.begin()));
    const int railEnd = harness.settle()["maxRailOffset"].get<int>();
    ASSERT_GT(railEnd, 0);
    harness.sim().command("goto rail " + std::to_string(railEnd));
    harness.settle();

    e2e::RunnerProcess run(runnerArguments(true));
    ASSERT_EQ(run.waitExit(), 0) << run.transcript();
    expectCollectedAsShown(truth, data() / "collection.sqlite3", workbook());
}

}  // namespace
