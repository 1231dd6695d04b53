#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "RepositoryTestSupport.hpp"

using namespace zintaro;
using namespace zintaro::testing;
using RepositoryError = CollectionRepository::RepositoryError;

namespace {
class Runs : public StoreTest {
protected:
    // A run with a store name, one product in `category` and a checkpoint.
    ScreenCommit collected(const Uuid& run, const std::string& storeName, const std::string& category = "饮料") {
        store->updateRunMetadata(run, storeName);
        auto c = screen(run, category, {{"可乐" + storeName, 350, {}, {}, kPicture}});
        store->commitScreen(c);
        return c;
    }
    std::optional<std::string> stateOf(const Uuid& run) {
        return textOf("SELECT display_state FROM collection_runs WHERE id = ?", run.uppercaseString());
    }
};
}  // namespace

TEST_F(Runs, MetadataNeedsAStoreNameAndKeepsTheStartTime) {
    const Uuid run = fixedID(1);
    EXPECT_EQ(repositoryError([&] { store->updateRunMetadata(run, " \n\t "); }), RepositoryError::invalidStoreName());
    EXPECT_EQ(integer("SELECT COUNT(*) FROM collection_runs"), 0);
    store->updateRunMetadata(run, "  老王小店 ");
    const double started = clock->now();
    clock->advance(60);
    store->markRunTerminal(run, CollectionRunTerminalState::userStopped);  // empty: removed
    store->updateRunMetadata(run, "老王小店");
    clock->advance(60);
    store->updateRunMetadata(run, "老王新店");
    auto st = look().prepare("SELECT store_name, started_at, updated_at, display_state FROM collection_runs");
    ASSERT_TRUE(st->step());
    EXPECT_EQ(st->columnText(0), "老王新店");
    EXPECT_EQ(st->columnDouble(1), started + 60);
    EXPECT_EQ(st->columnDouble(2), clock->now());
    EXPECT_EQ(st->columnText(3), "in_progress");
}

TEST_F(Runs, ActiveDurationNeverDecreases) {
    const Uuid run = fixedID(1);
    EXPECT_EQ(store->activeCollectionDuration(run), 0);
    store->saveActiveCollectionDuration(run, 10);  // no run: nothing
    store->updateRunMetadata(run, "店");
    const struct {
        double saved, kept;
    } steps[] = {{45, 45}, {30, 45}, {-1, 45}, {std::numeric_limits<double>::infinity(), 45}, {NAN, 45}, {50.5, 50.5}};
    for (const auto& s : steps) {
        clock->advance(1);
        store->saveActiveCollectionDuration(run, s.saved);
        EXPECT_EQ(store->activeCollectionDuration(run), s.kept) << s.saved;
        auto st = look().prepare("SELECT updated_at FROM collection_runs");
        ASSERT_TRUE(st->step());
        EXPECT_EQ(st->columnDouble(0), clock->now());
    }
}

TEST_F(Runs, EndingAnEmptyRunLeavesNoTrace) {
    const Uuid empty = fixedID(1), full = fixedID(2);
    store->updateRunMetadata(empty, "空店");
    store->activateRun(empty);
    store->recordEvent(CollectionLogEvent::debug("run_started", {{"run_id", empty.uppercaseString()}}));
    collected(full, "满店");
    store->recordEvent(CollectionLogEvent::debug("run_started", {{"run_id", full.uppercaseString()}}));
    store->markRunTerminal(empty, CollectionRunTerminalState::completed);
    store->markRunTerminal(full, CollectionRunTerminalState::completed);
    EXPECT_FALSE(stateOf(empty));
    EXPECT_EQ(stateOf(full), "completed");
    EXPECT_EQ(integer("SELECT COUNT(*) FROM active_collection_run"), 0);
    EXPECT_EQ(store->logEntries(empty, 10).size(), 0u);
    EXPECT_EQ(store->logEntries(full, 10).size(), 1u);
}

TEST_F(Runs, ReopeningAnEndedRunMakesItActiveAgain) {
    const Uuid run = fixedID(1), other = fixedID(2);
    collected(run, "甲店");
    collected(other, "乙店");
    store->activateRun(other);
    store->markRunTerminal(run, CollectionRunTerminalState::userStopped);
    EXPECT_FALSE(store->resumableRun(run));
    store->reactivateRun(run);
    EXPECT_EQ(textOf("SELECT terminal_state FROM collection_runs WHERE id = ?", run.uppercaseString()), std::nullopt);
    EXPECT_EQ(stateOf(run), "in_progress");
    EXPECT_EQ(store->latestResumableRun()->runID, run);
    EXPECT_EQ(repositoryError([&] { store->reactivateRun(fixedID(9)); }), RepositoryError::runNotFound(fixedID(9)));
    EXPECT_THROW(store->activateRun(fixedID(9)), SQLiteDatabaseError);
    EXPECT_EQ(store->latestResumableRun()->runID, run);
}

TEST_F(Runs, HistoryFilterIsLiteralAndOrderIsNewestFirst) {
    const Uuid a = fixedID(1), b = fixedID(2), c = fixedID(3), d = fixedID(4);
    collected(c, "500 OFF店");
    clock->advance(1);
    collected(a, "50%_OFF\\店");
    clock->advance(1);
    store->updateRunMetadata(d, "50%_off");  // no backslash
    clock->advance(1);
    collected(b, "50x-off\\店");
    auto ids = [&](const std::optional<std::string>& q) {
        std::vector<Uuid> out;
        for (const auto& item : store->collectionRunHistory(q)) out.push_back(item.runID);
        return out;
    };
    EXPECT_EQ(ids(" 50%_off\\ "), (std::vector<Uuid>{a}));
    EXPECT_EQ(ids(std::nullopt), (std::vector<Uuid>{b, d, a, c}));
    EXPECT_EQ(ids("  "), (std::vector<Uuid>{b, d, a, c}));
    // Same updated time: descending id text.
    look().execute("UPDATE collection_runs SET updated_at = 5");
    EXPECT_EQ(ids({}), (std::vector<Uuid>{d, c, b, a}));
    auto items = store->collectionRunHistory({});
    EXPECT_EQ(items[0].productCount, 0);
    EXPECT_FALSE(items[0].canExport());
    EXPECT_EQ(items[1].productCount, 1);
}

TEST_F(Runs, HistoryCountsAssociationsAndDeletionCountsThem) {
    const Uuid run = fixedID(1);
    store->updateRunMetadata(run, "店");
    const DraftSpec cola{"可乐", 350, {}, {}, kPicture, "饮料", 0.9, "images/shared.webp"};
    store->commitScreen(screen(run, "饮料", {cola, {"薯片", 800, {}, {}, ~kPicture, "饮料", 0.9, "images/chips.webp"}}));
    store->commitScreen(screen(run, "零食", {cola}));
    const Uuid other = fixedID(2);
    store->commitScreen(screen(other, "饮料", {cola}));  // same picture file in another run
    store->saveActiveCollectionDuration(run, 12.5);
    auto item = store->collectionRunHistory("店").at(0);
    EXPECT_EQ(item.productCount, 3);
    EXPECT_EQ(item.categoryCount, 2);
    EXPECT_EQ(item.activeDuration, 12.5);
    EXPECT_EQ(item.displayState, CollectionRunDisplayState::inProgress);

    const std::string colaID = *textOf("SELECT product_id FROM product_categories WHERE category_name = ? LIMIT 1", "零食");
    auto one = store->deleteProduct(run, *Uuid::parse(colaID));
    EXPECT_EQ(one, (ProductDeletionResult{1, {}}));  // the other run still holds the picture
    EXPECT_EQ(store->deleteProduct(run, *Uuid::parse(colaID)), (ProductDeletionResult{}));
    EXPECT_EQ(store->deleteAllProducts(run), (ProductDeletionResult{1, {"images/chips.webp"}}));
    EXPECT_EQ(store->deleteAllProducts(other), (ProductDeletionResult{1, {"images/shared.webp"}}));
}

TEST_F(Runs, RunDeletionRefusesActiveRunsAndCountsAssociations) {
    const Uuid run = fixedID(1);
    collected(run, "店", "饮料");
    store->commitScreen(screen(run, "零食", {{"可乐店", 350, {}, {}, kPicture}}));
    store->recordEvent(CollectionLogEvent::debug("x", {{"run_id", run.uppercaseString()}}));
    EXPECT_EQ(repositoryError([&] { store->deleteCollectionRun(run); }), RepositoryError::runIsActive(run));
    store->markRunDisplayState(run, CollectionRunDisplayState::failed);
    store->activateRun(run);
    store->markRunDisplayState(run, CollectionRunDisplayState::failed);
    EXPECT_EQ(repositoryError([&] { store->deleteCollectionRun(run); }), RepositoryError::runIsActive(run));
    store->abandonResumableRun(fixedID(5));
    EXPECT_EQ(integer("SELECT COUNT(*) FROM active_collection_run"), 1);
    store->abandonResumableRun(run);
    look().execute("UPDATE collection_runs SET display_state = 'paused'");
    EXPECT_EQ(repositoryError([&] { store->deleteCollectionRun(run); }), RepositoryError::runIsActive(run));
    store->markRunDisplayState(run, CollectionRunDisplayState::failed);
    EXPECT_EQ(store->deleteCollectionRun(run), (CollectionRunDeletionResult{run, 2}));
    for (const char* table : {"collection_runs", "products", "product_categories", "captures", "categories",
                              "checkpoints", "collection_events"})
        EXPECT_EQ(integer(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
    EXPECT_EQ(repositoryError([&] { store->deleteCollectionRun(run); }), RepositoryError::runNotFound(run));
}

TEST_F(Runs, ResumableRunsNeedACheckpointNoEndAndAStoreName) {
    const Uuid named = fixedID(1), blank = fixedID(2), newline = fixedID(3), ended = fixedID(4), noCheckpoint = fixedID(5);
    collected(named, "店");
    store->commitScreen(screen(blank, "饮料", {}));
    store->commitScreen(screen(newline, "饮料", {}));
    look().execute("UPDATE collection_runs SET store_name = char(10) WHERE id = '" + newline.uppercaseString() + "'");
    collected(ended, "完店");
    store->markRunTerminal(ended, CollectionRunTerminalState::completed);
    store->updateRunMetadata(noCheckpoint, "无点");
    EXPECT_FALSE(store->latestResumableRun());  // no pointer yet
    const struct {
        Uuid run;
        bool byID, asLatest;
    } cases[] = {{named, true, true}, {blank, false, false}, {newline, true, false}, {ended, false, false},
                 {noCheckpoint, false, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(store->resumableRun(c.run).has_value(), c.byID) << c.run.uppercaseString();
        if (c.run != ended) store->activateRun(c.run);
        EXPECT_EQ(store->latestResumableRun().has_value(), c.asLatest) << c.run.uppercaseString();
    }
    store->activateRun(named);
    auto resumable = store->latestResumableRun();
    ASSERT_TRUE(resumable);
    EXPECT_EQ(resumable->storeName, "店");
    EXPECT_EQ(resumable->checkpoint.category, "饮料");
    ASSERT_TRUE(resumable->anchor);
    EXPECT_EQ(resumable->anchor->productName, "可乐店");
    // The checkpoint's category has no product yet: no anchor.
    store->commitScreen(screen(named, "零食", {}));
    EXPECT_FALSE(store->latestResumableRun()->anchor);
    EXPECT_FALSE(store->resumeCheckpoint(fixedID(77)));
}

TEST_F(Runs, OnlyAnActiveRunThatSavedNothingIsUnsaved) {
    const Uuid fresh = fixedID(1), saved = fixedID(2), ended = fixedID(3);
    EXPECT_FALSE(store->unsavedActiveRun());  // no pointer
    store->updateRunMetadata(fresh, "新店");
    store->activateRun(fresh);
    EXPECT_EQ(store->unsavedActiveRun(), fresh);
    store->commitScreen(screen(fresh, "饮料", {}));  // a checkpoint without products
    EXPECT_FALSE(store->unsavedActiveRun());
    collected(saved, "存店");
    store->activateRun(saved);
    EXPECT_FALSE(store->unsavedActiveRun());
    store->updateRunMetadata(ended, "完店");
    store->activateRun(ended);
    look().execute("UPDATE collection_runs SET terminal_state = 'completed' WHERE id = '" + ended.uppercaseString() + "'");
    EXPECT_FALSE(store->unsavedActiveRun());
}

TEST_F(Runs, EventsAreTrimmedAt700ThenAt500) {
    auto count = [&] { return integer("SELECT COUNT(*) FROM collection_events"); };
    look().execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 699) "
        "INSERT INTO collection_events (level, message, created_at) SELECT 'info', 'old', 0 FROM n");
    store->recordEvent(CollectionLogEvent::info("700"));
    EXPECT_EQ(count(), 700);
    store->recordEvent(CollectionLogEvent::info("701"));
    EXPECT_EQ(count(), 500);
    store->recordEvent(CollectionLogEvent::warning("next"));
    EXPECT_EQ(count(), 500);
    auto newest = store->logEntries(std::nullopt, 0);
    ASSERT_EQ(newest.size(), 1u);
    EXPECT_EQ(newest[0].level, "warning");
    EXPECT_EQ(newest[0].message, "next");
    EXPECT_EQ(store->logEntries(std::nullopt, 1000).size(), 500u);
    // A new store object starts below the high-water mark again.
    reopen();
    store->recordEvent(CollectionLogEvent::error("again"));
    EXPECT_EQ(count(), 501);
}

TEST_F(Runs, WarningsAndErrorsOutliveAStreamOfDebugEvents) {
    const Uuid run = fixedID(1);
    const std::string id = run.uppercaseString();
    store->recordEvent(CollectionLogEvent::warning("翻页未变化，重试"), run);
    store->recordEvent(CollectionLogEvent::info("开始采集 水果"), run);
    store->recordEvent(CollectionLogEvent::error("其他任务的错误"), fixedID(2));
    for (int i = 0; i < 800; ++i) store->recordEvent(CollectionLogEvent::debug("frame_polled", {{"run_id", id}}));
    // The journal keeps its newest 500 rows and, beside them, the two alerts; the info line went.
    EXPECT_EQ(integer("SELECT COUNT(*) FROM collection_events"), 502);
    EXPECT_EQ(integer("SELECT COUNT(*) FROM collection_events WHERE level = 'info'"), 0);

    // The run's entries: its warning first to stay when the limit cuts, then its newest debug
    // events; listed newest first. The other run's error is not among them.
    const auto entries = store->logEntries(run, 200);
    ASSERT_EQ(entries.size(), 200u);
    EXPECT_EQ(entries.back().message, "翻页未变化，重试");
    EXPECT_EQ(entries.back().level, "warning");
    for (size_t i = 0; i + 1 < entries.size(); ++i) {
        EXPECT_GT(entries[i].id, entries[i + 1].id);
        EXPECT_EQ(entries[i].level, "debug");
    }
    EXPECT_EQ(store->logEntries(fixedID(2), 10).size(), 1u);
    // Filed in the run's column, the warning goes when the run is deleted.
    EXPECT_EQ(integer("SELECT COUNT(*) FROM collection_events WHERE run_id = '" + id + "' AND level = 'warning'"), 1);
}

TEST_F(Runs, DebugEventsCarryTheirRunAndDetails) {
    const Uuid run = fixedID(1);
    store->recordEvent(CollectionLogEvent::debug("bare"));
    store->recordEvent(CollectionLogEvent::debug("step", {{"run_id", run.uppercaseString()}, {"a", "x/y"}}));
    look().execute("INSERT INTO collection_events (level, message, created_at) VALUES ('debug', 'old [details={\"run_id\":\"" +
                   run.uppercaseString() + "\"}]', 0)");
    store->recordEvent(CollectionLogEvent::info("plain"));
    EXPECT_EQ(textOf("SELECT message || '|' || COALESCE(run_id, 'NULL') FROM collection_events WHERE id = 1"), "bare|NULL");
    auto entries = store->logEntries(run, 10);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].compactMessage(), "old");
    EXPECT_EQ(entries[1].message, "step [details={\"a\":\"x/y\",\"run_id\":\"" + run.uppercaseString() + "\"}]");
    EXPECT_EQ(entries[1].details().at("a"), "x/y");
    EXPECT_EQ(store->logEntries(fixedID(2), 10).size(), 0u);
    EXPECT_EQ(store->logEntries(std::nullopt, 10).size(), 4u);
}

TEST(LogEntries, DetailsAndCompactMessage) {
    const struct {
        const char* message;
        std::map<std::string, std::string> details;
        const char* compact;
    } cases[] = {
        {"name", {}, "name"},
        {"a [details={\"k\":\"1\"}] [details={\"k\":\"2\"}]", {{"k", "2"}}, "a [details={\"k\":\"1\"}]"},
        {"a [details=]", {}, "a"},
        {"a [details={\"k\":1}]", {}, "a"},
        {"a [details=[\"k\"]]", {}, "a"},
        {"a [details={\"k\":\"1\"}", {}, "a"},
        {"a [details={bad}]", {}, "a"},
    };
    for (const auto& c : cases) {
        CollectionLogEntry entry{1, "debug", c.message, 0};
        EXPECT_EQ(entry.details(), c.details) << c.message;
        EXPECT_EQ(entry.compactMessage(), c.compact) << c.message;
    }
    EXPECT_EQ(CollectionLogEvent::messageWithDetails("n", {}), "n");
    EXPECT_EQ(CollectionLogEvent::messageWithDetails("n", {{"b", "2"}, {"a", "1"}}), "n [details={\"a\":\"1\",\"b\":\"2\"}]");
    EXPECT_EQ(CollectionLogEvent::messageWithDetails("n", {{"a", "\xFF"}}), "n");
}

TEST_F(Runs, IssuesAreRecordedOnlyForTheirStoredCapture) {
    const Uuid run = fixedID(1);
    auto c = collected(run, "店", "饮料");
    ProductIssue issue{run, "饮料", c.captureID, 0x8000'0000'0000'0001ull, 4, 2, "missingRegularPrice", 123.5};
    EXPECT_TRUE(store->recordProductIssue(issue));
    ProductIssue elsewhere = issue;
    elsewhere.category = "零食";
    EXPECT_FALSE(store->recordProductIssue(elsewhere));
    ProductIssue unknown = issue;
    unknown.captureID = fixedID(9);
    EXPECT_FALSE(store->recordProductIssue(unknown));
    EXPECT_EQ(store->productIssues(run), (std::vector<ProductIssue>{issue}));
    EXPECT_TRUE(store->productIssues(fixedID(2)).empty());
}

// A screen the engine could not commit (its category unconfirmed) has no capture: the issue
// about it brings its own, which moves no checkpoint and adds no product.
TEST_F(Runs, AnIssueAboutAnUncommittedScreenIsStoredWithItsCapture) {
    const Uuid run = fixedID(1);
    const auto committed = collected(run, "店", "饮料");
    const auto checkpoint = store->resumeCheckpoint(run);
    struct Case {
        const char* what;
        Uuid capture;
        const char* category;
        bool stored;
    } cases[] = {
        {"a screen never stored", fixedID(20), "饮料", true},
        {"the same screen again", fixedID(20), "饮料", true},
        {"a stored screen of its category", committed.captureID, "饮料", true},
        {"a stored screen of another category", committed.captureID, "零食", false},
    };
    std::vector<ProductIssue> expected;
    for (const auto& c : cases) {
        const ProductIssue issue{run, c.category, c.capture, 0x42, 3, -1, "暂时无法确认当前分类", 200.25};
        EXPECT_EQ(store->recordScreenIssue(issue), c.stored) << c.what;
        if (c.stored) expected.push_back(issue);
    }
    EXPECT_EQ(store->productIssues(run), expected);
    EXPECT_EQ(store->resumeCheckpoint(run), checkpoint);
    EXPECT_EQ(textOf("SELECT category_name FROM captures WHERE id = ?", committed.captureID.uppercaseString()), "饮料");
    EXPECT_EQ(store->exportRows(run).size(), 1u);
}

TEST_F(Runs, TurboCardsCommitOnce) {
    const Uuid run = fixedID(1), card = fixedID(50);
    auto c = screen(run, "饮料", {{"可乐", 350, {}, {}, kPicture}}, 2);
    EXPECT_FALSE(store->hasCommittedTurboCard(card, run));
    EXPECT_EQ(store->commitTurboCard(card, c), (CommitResult{1, 0, 1}));
    EXPECT_TRUE(store->hasCommittedTurboCard(card, run));
    EXPECT_FALSE(store->hasCommittedTurboCard(card, fixedID(2)));
    const auto checkpoint = store->resumeCheckpoint(run);
    clock->advance(3);
    auto again = screen(run, "零食", {{"可乐", 350, {}, {}, kPicture}}, 7);
    EXPECT_EQ(store->commitTurboCard(card, again), (CommitResult{0, 0, 0}));
    EXPECT_EQ(store->resumeCheckpoint(run), checkpoint);

    // Another card resolving to the stored product names that product.
    const Uuid second = fixedID(51);
    EXPECT_EQ(store->commitTurboCard(second, again), (CommitResult{0, 1, 1}));
    EXPECT_EQ(integer("SELECT COUNT(DISTINCT product_id) FROM turbo_card_commits"), 1);
    EXPECT_EQ(textOf("SELECT category_name FROM turbo_card_commits WHERE card_id = ?", second.uppercaseString()), "零食");

    // A card must hold exactly one product.
    auto two = screen(run, "饮料", {{"甲", 1}, {"乙", 2}});
    auto e = repositoryError([&] { store->commitTurboCard(fixedID(52), two); });
    EXPECT_EQ(e, RepositoryError::invalidTurboCardCommit(CollectionRepository::kSingleAssociationReason));
    EXPECT_EQ(repositoryError([&] { store->commitTurboCard(fixedID(52), screen(run, "饮料", {})); }), e);
    EXPECT_EQ(integer("SELECT COUNT(*) FROM products"), 1);
    EXPECT_EQ(store->resumeCheckpoint(run)->captureID, again.captureID);

    // The marker goes with its product; the card can then be stored anew.
    store->deleteAllProducts(run);
    EXPECT_FALSE(store->hasCommittedTurboCard(card, run));
    EXPECT_EQ(store->commitTurboCard(card, c), (CommitResult{1, 0, 1}));
    // The same card in another run collides on the card's key.
    EXPECT_THROW(store->commitTurboCard(card, screen(fixedID(2), "饮料", {{"可乐", 350}})), SQLiteDatabaseError);
    EXPECT_EQ(integer("SELECT COUNT(*) FROM collection_runs"), 1);
}
