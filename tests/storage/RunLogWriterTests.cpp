#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <fstream>

#include "storage/RunLogWriter.hpp"
#include "support/AtomicFile.hpp"

using namespace zintaro;
namespace fs = std::filesystem;

namespace {
struct LogFixture : ::testing::Test {
    fs::path root = fs::temp_directory_path() / ("zintaro-log-" + Uuid::random().uppercaseString());
    Uuid run = *Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'800'000'000.5);
    ~LogFixture() override { fs::remove_all(root); }
    fs::path folder() const { return root / "runs" / run.uppercaseString() / "logs"; }
    std::vector<std::string> lines(const std::string& name) const {
        std::ifstream in(folder() / name);
        std::vector<std::string> out;
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
};
}  // namespace

TEST_F(LogFixture, WritesSortedCompactLinesWithRedaction) {
    RunLogWriter writer(AppPaths(root), 1 << 20, 5, clock);
    writer.append(CollectionLogEvent::info("开始 a/b"), run);
    writer.append(CollectionLogEvent::debug("screen_committed", {{"run_id", "R"},
                                                                 {"category", "饮料"},
                                                                 {"accessToken", "t0ps3cret"},
                                                                 {"Api_Key", "k"},
                                                                 {"PASSWORD_HASH", "h"},
                                                                 {"api-key", "visible"}}),
                  run);
    writer.append(CollectionLogEvent::debug("empty"), run);
    auto l = lines("collector.jsonl");
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[0], R"({"level":"info","message":"开始 a\/b","run_id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","timestamp":1800000000.5})");
    EXPECT_EQ(l[1],
              R"({"details":{"Api_Key":"[REDACTED]","PASSWORD_HASH":"[REDACTED]","accessToken":"[REDACTED]","api-key":"visible","category":"饮料","run_id":"R"},)"
              R"("level":"debug","message":"screen_committed","run_id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","timestamp":1800000000.5})");
    EXPECT_EQ(parseJson(l[0])["message"], "开始 a/b");
    EXPECT_FALSE(parseJson(l[2]).contains("details"));
    EXPECT_EQ(readWholeFile(folder() / "collector.jsonl").back(), '\n');
}

TEST_F(LogFixture, RotatesWhenTheNextLineWouldPassTheLimit) {
    RunLogWriter writer(AppPaths(root), 1000, 3, clock);
    fs::create_directories(folder());
    const std::string line = writer.encodeLine(CollectionLogEvent::info("x"), run) + "\n";
    // Fill the current file so that exactly one more line fits.
    std::ofstream(folder() / "collector.jsonl") << std::string(1000 - line.size(), 'Q');
    writer.append(CollectionLogEvent::info("x"), run);
    EXPECT_EQ(fs::file_size(folder() / "collector.jsonl"), 1000u);
    EXPECT_FALSE(fs::exists(folder() / "collector.1.jsonl"));
    writer.append(CollectionLogEvent::info("x"), run);
    EXPECT_EQ(fs::file_size(folder() / "collector.1.jsonl"), 1000u);
    EXPECT_EQ(lines("collector.jsonl").size(), 1u);
    std::ofstream(folder() / "collector.jsonl", std::ios::app) << std::string(1000, 'W');
    writer.append(CollectionLogEvent::info("x"), run);
    std::ofstream(folder() / "collector.jsonl", std::ios::app) << std::string(1000, 'K');
    writer.append(CollectionLogEvent::info("x"), run);
    // Three files at most: the oldest content has gone.
    EXPECT_TRUE(fs::exists(folder() / "collector.2.jsonl"));
    EXPECT_FALSE(fs::exists(folder() / "collector.3.jsonl"));
    EXPECT_EQ(readWholeFile(folder() / "collector.2.jsonl").find('Q'), std::string::npos);
}

TEST_F(LogFixture, OneFileKeepsOnlyTheNewestLinesAndLimitsAreRaised) {
    RunLogWriter writer(AppPaths(root), 0, 0, clock);
    EXPECT_EQ(writer.maximumFileBytes(), 128);
    EXPECT_EQ(writer.maximumFileCount(), 1);
    for (int i = 0; i < 5; ++i) writer.append(CollectionLogEvent::warning("w" + std::to_string(i)), run);
    auto l = lines("collector.jsonl");
    ASSERT_FALSE(l.empty());
    EXPECT_NE(l.back().find("w4"), std::string::npos);
    EXPECT_LT(l.size(), 5u);
    EXPECT_FALSE(fs::exists(folder() / "collector.1.jsonl"));
}

TEST_F(LogFixture, AnUnwritableFolderDropsTheEventSilently) {
    fs::create_directories(root);
    std::ofstream(root / "runs") << "a file where the runs folder should be";
    RunLogWriter writer(AppPaths(root), 1000, 2, clock);
    EXPECT_NO_THROW(writer.append(CollectionLogEvent::error("lost"), run));
}

namespace {
// Limits the size of files this process may write, as a quota or a full disk would: a write
// across the limit is cut short, the next one fails. Restored when it goes out of scope.
struct FileSizeLimit {
    rlimit saved{};
    void (*savedSignal)(int) = nullptr;
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved);
        savedSignal = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, savedSignal);
    }
};
}  // namespace

TEST_F(LogFixture, AWriteCutShortLeavesTheFileAsItWas) {
    struct Case {
        const char* name;
        bool existingFile;
        double limitInLine;  // where in the new line the limit falls, as a share of its length
    };
    const Case cases[] = {
        {"cut in the middle of the line", true, 0.5},
        {"cut before the line feed", true, 0.99},
        {"no room at all", true, 0.0},
        {"cut in the first line of a new file", false, 0.4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        RunLogWriter writer(AppPaths(root), 1 << 20, 5, clock);
        if (c.existingFile) {
            writer.append(CollectionLogEvent::info("first"), run);
            writer.append(CollectionLogEvent::info("second"), run);
        }
        fs::create_directories(folder());
        const std::string before = fs::exists(folder() / "collector.jsonl") ? readWholeFile(folder() / "collector.jsonl") : "";
        const auto event = CollectionLogEvent::debug("screen_committed", {{"category", "饮料 > 果汁"}, {"note", std::string(400, 'x')}});
        const std::string line = writer.encodeLine(event, run) + "\n";
        {
            FileSizeLimit limit(before.size() + static_cast<rlim_t>(c.limitInLine * static_cast<double>(line.size())));
            EXPECT_NO_THROW(writer.append(event, run));
        }
        EXPECT_EQ(readWholeFile(folder() / "collector.jsonl"), before);
        // The next append, with room again, continues a file of whole lines.
        writer.append(CollectionLogEvent::info("after"), run);
        const auto l = lines("collector.jsonl");
        ASSERT_EQ(l.size(), c.existingFile ? 3u : 1u);
        for (const auto& text : l) EXPECT_NO_THROW(parseJson(text)) << text;
        EXPECT_EQ(parseJson(l.back())["message"], "after");
    }
}
