// The raw frame store on a real folder: the file format, publication that never leaves a
// torn final file whichever system call fails, checked removal, reconciliation and the
// removal of abandoned partial files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "TurboModelFixtures.hpp"
#include "turbo/model/TurboFrameStore.hpp"

using namespace zintaro;
using namespace zintaro::testing;
namespace fs = std::filesystem;
using SE = TurboFrameStoreError::Case;

namespace {

// Fails chosen system calls: the given occurrence of a member (counted from 1) fails with
// `code`, `times` calls in a row.
class FaultInjector {
public:
    struct Fault {
        std::string member;
        int occurrence;
        int32_t code;
        int times = 1;
    };
    struct State {
        std::map<std::string, int> counts;
        std::vector<std::string> trace;
        std::vector<Fault> faults;
        // Reports another inode for this occurrence of statusAt.
        int forgedStatusAt = 0;
    };

    std::shared_ptr<State> state = std::make_shared<State>();

    void fail(std::string member, int occurrence, int32_t code, int times = 1) {
        state->faults.push_back({std::move(member), occurrence, code, times});
    }
    void reset() {
        state->counts.clear();
        state->trace.clear();
        state->faults.clear();
        state->forgedStatusAt = 0;
    }

    TurboFrameStoreSystemCalls calls() const {
        auto live = TurboFrameStoreSystemCalls::live();
        auto s = state;
        auto check = [s](const std::string& member) -> int32_t {
            int n = ++s->counts[member];
            s->trace.push_back(member);
            for (const auto& f : s->faults)
                if (f.member == member && n >= f.occurrence && n < f.occurrence + f.times) return f.code;
            return 0;
        };
        TurboFrameStoreSystemCalls c;
        auto wrap = [&](auto& target, auto source, const char* member) {
            target = [check, source, member](auto&&... args) -> decltype(source(args...)) {
                using Result = decltype(source(args...));
                if (int32_t code = check(member)) {
                    // A failed close still closes; a failed listing still consumes its descriptor.
                    if (std::string(member) == "close" || std::string(member) == "readDirectory") source(args...);
                    return Result::failure(code);
                }
                return source(args...);
            };
        };
        wrap(c.openPath, live.openPath, "openPath");
        wrap(c.makeDirectoryAt, live.makeDirectoryAt, "makeDirectoryAt");
        wrap(c.openAt, live.openAt, "openAt");
        wrap(c.syncFile, live.syncFile, "syncFile");
        wrap(c.syncDirectory, live.syncDirectory, "syncDirectory");
        wrap(c.close, live.close, "close");
        wrap(c.lock, live.lock, "lock");
        wrap(c.write, live.write, "write");
        wrap(c.read, live.read, "read");
        wrap(c.renameAt, live.renameAt, "renameAt");
        wrap(c.unlinkAt, live.unlinkAt, "unlinkAt");
        wrap(c.status, live.status, "status");
        wrap(c.duplicate, live.duplicate, "duplicate");
        wrap(c.readDirectory, live.readDirectory, "readDirectory");
        auto statusAt = live.statusAt;
        c.statusAt = [check, statusAt, s](int32_t dir, const std::string& name) {
            if (int32_t code = check("statusAt")) return TurboFrameStoreSystemResult<TurboFrameStoreFileStatus>::failure(code);
            auto result = statusAt(dir, name);
            if (result.ok() && s->counts["statusAt"] == s->forgedStatusAt) result.value.inode += 1;
            return result;
        };
        return c;
    }
};

class TurboFrameStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = fs::temp_directory_path() / ("turbo-store-" + Uuid::random().uppercaseString());
        fs::create_directories(base_);
        root_ = base_ / "数据";
        frames_ = root_ / "runs" / kRun.uppercaseString() / "turbo" / "frames";
    }
    void TearDown() override { fs::remove_all(base_); }

    std::unique_ptr<TurboFrameStore> makeStore(TurboAutoreleaseBoundary boundary = {}) {
        return std::make_unique<TurboFrameStore>(AppPaths(root_), kRun, injector_.calls(), std::move(boundary));
    }

    // A 7 × 5 frame whose rows carry 4 bytes of padding, every byte distinct per position.
    static TurboCapturedFrame capturedFrame(const Uuid& id) {
        std::vector<uint8_t> pixels(32 * 5);
        for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7 + 3);
        TurboCapturedFrame frame;
        frame.id = id;
        frame.pixelBuffer = BgraImage(7, 5, 32, std::move(pixels));
        frame.capturedAt = captureTime(0);
        frame.contentRect = {0, 0, 7, 5};
        return frame;
    }
    static TurboFrameRecord record(const Uuid& id) { return frameRecord(id, 7, 5, 32, {0, 1, 7, 3}); }
    static TurboFrameRecord storedRecord(const Uuid& id) {
        TurboFrameRecord r = record(id);
        r.relativePath = TurboFrameStore::canonicalRelativePath(id);
        return r;
    }

    std::set<std::string> folderNames() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(frames_)) names.insert(entry.path().filename().string());
        return names;
    }
    fs::path finalPath(const Uuid& id) const { return frames_ / (id.uppercaseString() + ".bgra"); }

    static std::string readBytes(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static void writeBytes(const fs::path& path, const std::string& bytes) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    static void age(const fs::path& path, double secondsSince1970) {
        timespec times[2];
        times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(secondsSince1970);
        times[0].tv_nsec = times[1].tv_nsec = 0;
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }

    template <typename Call>
    static std::optional<TurboFrameStoreError> errorOf(Call&& call) {
        try {
            call();
        } catch (const TurboFrameStoreError& e) {
            return e;
        }
        return std::nullopt;
    }

    fs::path base_, root_, frames_;
    FaultInjector injector_;
};

}  // namespace

TEST_F(TurboFrameStoreTest, PublishedFrameHasTheHeaderTheRowsAndOwnerOnlyModes) {
    int units[6] = {};
    auto store = makeStore({[&](TurboAutoreleaseUnit unit) { ++units[static_cast<int>(unit)]; }});
    TurboCapturedFrame frame = capturedFrame(kFrameA);
    TurboFrameRecord stored = store->store(frame, record(kFrameA));  // empty relative path accepted
    EXPECT_EQ(stored, storedRecord(kFrameA));
    EXPECT_EQ(stored.relativePath, "turbo/frames/AAAAAAAA-0000-4000-8000-00000000000A.bgra");

    std::string bytes = readBytes(finalPath(kFrameA));
    ASSERT_EQ(bytes.size(), 28u + 5 * 32);
    EXPECT_EQ(bytes.substr(0, 28), std::string("PVTBGRA1\x07\0\0\0\x05\0\0\0\x20\0\0\0\xA0\0\0\0\0\0\0\0", 28));
    // The rows keep the capture's stride; the last row's padding is written as zeros.
    EXPECT_EQ(std::memcmp(bytes.data() + 28, frame.pixelBuffer.data(), 4 * 32 + 7 * 4), 0);
    EXPECT_EQ(bytes.substr(28 + 4 * 32 + 7 * 4), std::string(4, '\0'));
    EXPECT_EQ(TurboFrameStore::persistedByteCount(stored), bytes.size());
    EXPECT_EQ(fs::status(finalPath(kFrameA)).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    for (fs::path folder = frames_; folder != root_.parent_path(); folder = folder.parent_path())
        EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all) << folder;
    EXPECT_EQ(folderNames(), (std::set<std::string>{"AAAAAAAA-0000-4000-8000-00000000000A.bgra"}));

    BgraImage loaded = store->load(stored);
    EXPECT_TRUE(loaded.samePixels(frame.pixelBuffer));
    EXPECT_EQ(loaded.bytesPerRow(), 32u);
    EXPECT_EQ(units[static_cast<int>(TurboAutoreleaseUnit::framePayloadCopy)], 1);
    EXPECT_EQ(units[static_cast<int>(TurboAutoreleaseUnit::frameImageCreation)], 1);
}

TEST_F(TurboFrameStoreTest, RecordsThatContradictTheFrameOrTheRunAreRefusedBeforeAnyFileWork) {
    auto store = makeStore();
    struct Case {
        const char* name;
        std::function<void(TurboCapturedFrame&, TurboFrameRecord&)> change;
        SE expected;
    };
    const std::vector<Case> cases = {
        {"another run", [](auto&, auto& r) { r.runID = kBatch; }, SE::recordRunMismatch},
        {"another frame", [](auto&, auto& r) { r.id = kFrameB; }, SE::invalidRecord},
        {"foreign path", [](auto&, auto& r) { r.relativePath = "turbo/frames/x.bgra"; }, SE::pathMismatch},
        {"lower-case path",
         [](auto&, auto& r) { r.relativePath = "turbo/frames/" + kFrameA.lowercaseString() + ".bgra"; },
         SE::pathMismatch},
        {"other width", [](auto&, auto& r) { r.width = 6; }, SE::invalidRecord},
        {"other stride", [](auto&, auto& r) { r.bytesPerRow = 28; }, SE::invalidRecord},
        {"list beyond the image", [](auto&, auto& r) { r.sourceListRect = {1, 0, 7, 5}; }, SE::invalidRecord},
        {"empty pixel buffer", [](auto& f, auto&) { f.pixelBuffer = BgraImage(); }, SE::invalidDimensions},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TurboCapturedFrame frame = capturedFrame(kFrameA);
        TurboFrameRecord r = record(kFrameA);
        c.change(frame, r);
        auto error = errorOf([&] { store->store(frame, r); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), c.expected);
    }
    EXPECT_TRUE(folderNames().empty());

    TurboFrameRecord otherRun = storedRecord(kFrameA);
    otherRun.runID = kBatch;
    EXPECT_EQ(errorOf([&] { store->load(otherRun); })->kind(), SE::recordRunMismatch);
    EXPECT_EQ(errorOf([&] { store->remove(otherRun); })->kind(), SE::recordRunMismatch);
    EXPECT_EQ(errorOf([&] { store->load(record(kFrameA)); })->kind(), SE::pathMismatch);
    EXPECT_EQ(errorOf([&] { store->remove(record(kFrameA)); })->kind(), SE::pathMismatch);
    EXPECT_EQ(TurboFrameStore::persistedByteCount([] {
                  TurboFrameRecord r;
                  r.height = 1080;
                  r.bytesPerRow = 7680;
                  return r;
              }()),
              8'294'428u);
    EXPECT_EQ(errorOf([] { TurboFrameStore::persistedByteCount(TurboFrameRecord{}); })->kind(), SE::invalidRecord);
}

TEST_F(TurboFrameStoreTest, EveryFailingSystemCallLeavesTheOldStateOrTheCompleteFrame) {
    // The calls of one successful publication, then each of them failing in turn, alone
    // and together with a failure of each call of the cleanup that follows it.
    auto store = makeStore();
    injector_.reset();
    store->store(capturedFrame(kFrameA), record(kFrameA));
    const std::vector<std::string> publication = injector_.state->trace;
    ASSERT_GE(publication.size(), 9u);
    store->remove(storedRecord(kFrameA));

    auto occurrence = [](const std::vector<std::string>& trace, size_t index) {
        return static_cast<int>(std::count(trace.begin(), trace.begin() + index + 1, trace[index]));
    };
    auto checkFolder = [&](const std::optional<TurboFrameStoreError>& error, const std::string& context) {
        SCOPED_TRACE(context);
        injector_.reset();
        std::set<std::string> names = folderNames();
        if (!error) {
            EXPECT_EQ(names, (std::set<std::string>{kFrameA.uppercaseString() + ".bgra"}));
        }
        for (const auto& name : names) {
            if (TurboFrameStore::frameID(name)) {
                // A final name only ever holds the whole frame.
                EXPECT_TRUE(store->load(storedRecord(kFrameA)).samePixels(capturedFrame(kFrameA).pixelBuffer));
            } else if (error) {
                // Anything else is a file the error names for recovery or a partial or
                // cleanup name whose removal failed.
                bool named = (error->artifact() && error->artifact()->name == name) ||
                             !error->cleanupFailures().empty();
                EXPECT_TRUE(named) << name << " " << error->what();
            }
        }
        if (error && error->kind() == SE::systemCall) {
            EXPECT_TRUE(names.empty()) << error->what();
        }
        // Back to the old state for the next case.
        for (const auto& name : names) fs::remove(frames_ / name);
    };

    for (size_t i = 0; i < publication.size(); ++i) {
        for (int32_t code : {EIO, ENOSPC}) {
            injector_.reset();
            injector_.fail(publication[i], occurrence(publication, i), code);
            auto error = errorOf([&] { store->store(capturedFrame(kFrameA), record(kFrameA)); });
            const std::string context = publication[i] + " #" + std::to_string(i) + " errno " + std::to_string(code);
            ASSERT_TRUE(error) << context;
            ASSERT_TRUE(error->primary()) << context;
            EXPECT_EQ(error->primary()->code, code) << context;
            const std::vector<std::string> failing = injector_.state->trace;
            checkFolder(error, context);

            // The same failure with each cleanup call failing as well.
            for (size_t j = i + 1; j < failing.size(); ++j) {
                injector_.reset();
                injector_.fail(publication[i], occurrence(publication, i), code);
                injector_.fail(failing[j], occurrence(failing, j), EIO);
                auto both = errorOf([&] { store->store(capturedFrame(kFrameA), record(kFrameA)); });
                ASSERT_TRUE(both);
                checkFolder(both, context + " and cleanup " + failing[j] + " #" + std::to_string(j));
            }
        }
    }
}

TEST_F(TurboFrameStoreTest, InterruptedCallsAreRepeatedExceptClose) {
    auto store = makeStore();
    injector_.reset();
    store->store(capturedFrame(kFrameA), record(kFrameA));
    const std::vector<std::string> publication = injector_.state->trace;
    store->remove(storedRecord(kFrameA));

    std::set<std::string> tried;
    for (size_t i = 0; i < publication.size(); ++i) {
        if (!tried.insert(publication[i]).second) continue;
        SCOPED_TRACE(publication[i]);
        injector_.reset();
        injector_.fail(publication[i], 1, EINTR, 3);
        auto error = errorOf([&] { store->store(capturedFrame(kFrameA), record(kFrameA)); });
        if (publication[i] == "close") {
            ASSERT_TRUE(error);
            EXPECT_EQ(*error, TurboFrameStoreError::systemCall({"close(file)", EINTR}));
            EXPECT_TRUE(folderNames().empty());
        } else {
            EXPECT_FALSE(error) << error->what();
            EXPECT_TRUE(store->load(storedRecord(kFrameA)).samePixels(capturedFrame(kFrameA).pixelBuffer));
            store->remove(storedRecord(kFrameA));
        }
    }
    injector_.reset();
    injector_.fail("readDirectory", 1, EINTR);
    EXPECT_NO_THROW(store->reconcilePublishedFrames({}));
}

TEST_F(TurboFrameStoreTest, AnExistingFinalNameIsNeverReplaced) {
    auto store = makeStore();
    store->store(capturedFrame(kFrameA), record(kFrameA));
    const std::string first = readBytes(finalPath(kFrameA));

    auto error = errorOf([&] { store->store(capturedFrame(kFrameA), record(kFrameA)); });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, TurboFrameStoreError::systemCall({"renameatx_np(publication)", EEXIST}));
    EXPECT_EQ(readBytes(finalPath(kFrameA)), first);
    EXPECT_EQ(folderNames().size(), 1u);

    // A symbolic link planted under the final name is neither replaced nor followed.
    fs::path target = base_ / "elsewhere.bgra";
    writeBytes(target, first);
    fs::create_symlink(target, finalPath(kFrameB));
    error = errorOf([&] { store->store(capturedFrame(kFrameB), record(kFrameB)); });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, TurboFrameStoreError::systemCall({"renameatx_np(publication)", EEXIST}));
    EXPECT_TRUE(fs::is_symlink(finalPath(kFrameB)));
    error = errorOf([&] { store->load(storedRecord(kFrameB)); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), SE::systemCall);
    EXPECT_EQ(error->primary()->operation, "openat(final)");
    EXPECT_EQ(error->primary()->code, ELOOP);
}

TEST_F(TurboFrameStoreTest, DamagedFilesAreRefusedOnLoading) {
    auto store = makeStore();
    store->store(capturedFrame(kFrameA), record(kFrameA));
    const std::string good = readBytes(finalPath(kFrameA));
    auto patched = [&](size_t offset, std::string bytes) {
        std::string copy = good;
        copy.replace(offset, bytes.size(), bytes);
        return copy;
    };
    struct Case {
        const char* name;
        std::string bytes;
        SE expected;
    };
    const std::vector<Case> cases = {
        {"one byte short", good.substr(0, good.size() - 1), SE::invalidPayload},
        {"one byte long", good + "x", SE::invalidPayload},
        {"27 bytes", good.substr(0, 27), SE::invalidPayload},
        {"other magic", patched(0, "PVTBGRA2"), SE::invalidHeader},
        {"width differs from the record", patched(8, std::string("\x06", 1)), SE::invalidRecord},
        {"width 0", patched(8, std::string("\0", 1)), SE::invalidDimensions},
        {"stride below the row", patched(16, std::string("\x1B", 1)), SE::invalidStride},
        {"payload length beyond 2^63", patched(27, "\x80"), SE::invalidPayload},
        {"payload length off by one", patched(20, "\xA1"), SE::invalidPayload},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeBytes(finalPath(kFrameA), c.bytes);
        auto error = errorOf([&] { store->load(storedRecord(kFrameA)); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), c.expected);
    }
    fs::remove(finalPath(kFrameA));
    fs::create_directory(finalPath(kFrameA));
    EXPECT_EQ(errorOf([&] { store->load(storedRecord(kFrameA)); })->kind(), SE::invalidPayload);
}

TEST_F(TurboFrameStoreTest, RemovalChecksTheFileItRemoves) {
    auto store = makeStore();
    store->store(capturedFrame(kFrameA), record(kFrameA));
    store->remove(storedRecord(kFrameA));
    EXPECT_TRUE(folderNames().empty());
    EXPECT_NO_THROW(store->removeIfPresent(storedRecord(kFrameA)));
    EXPECT_EQ(*errorOf([&] { store->remove(storedRecord(kFrameA)); }),
              TurboFrameStoreError::systemCall({"fstatat(final)", ENOENT}));

    // The entry changes between its status and its removal: it is put back, not removed.
    store->store(capturedFrame(kFrameA), record(kFrameA));
    injector_.reset();
    injector_.state->forgedStatusAt = 2;
    auto error = errorOf([&] { store->remove(storedRecord(kFrameA)); });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, TurboFrameStoreError::identityMismatch(kFrameA.uppercaseString() + ".bgra"));
    EXPECT_EQ(folderNames(), (std::set<std::string>{kFrameA.uppercaseString() + ".bgra"}));

    injector_.reset();
    injector_.fail("unlinkAt", 1, EIO);
    error = errorOf([&] { store->removeIfPresent(storedRecord(kFrameA)); });
    EXPECT_EQ(*error, TurboFrameStoreError::systemCall({"unlinkat(final)", EIO}));
}

TEST_F(TurboFrameStoreTest, ReconciliationRemovesOnlyUnreferencedCanonicalFrameFiles) {
    auto store = makeStore();
    store->store(capturedFrame(kFrameA), record(kFrameA));
    store->store(capturedFrame(kFrameB), record(kFrameB));
    store->store(capturedFrame(kFrameC), record(kFrameC));
    const std::string a = kFrameA.uppercaseString() + ".bgra";
    const std::vector<std::string> others = {a + ".partial." + kCard.uppercaseString(),
                                             a + ".cleanup." + kCard.uppercaseString(),
                                             a + ".recovery." + kCard.uppercaseString(),
                                             kFrameB.lowercaseString() + ".bgra"};
    for (const auto& name : others) writeBytes(frames_ / name, "x");
    fs::create_directory(frames_ / (kEntry.uppercaseString() + ".bgra"));

    EXPECT_EQ(errorOf([&] {
                  store->reconcilePublishedFrames({storedRecord(kFrameA).relativePath,
                                                   "turbo/frames/" + kFrameB.lowercaseString() + ".bgra"});
              })->kind(),
              SE::pathMismatch);
    EXPECT_EQ(errorOf([&] { store->reconcilePublishedFrames({"turbo/frames/x/" + a}); })->kind(), SE::pathMismatch);
    EXPECT_EQ(folderNames().size(), 8u);

    store->reconcilePublishedFrames({storedRecord(kFrameB).relativePath});
    std::set<std::string> expected(others.begin(), others.end());
    expected.insert(kFrameB.uppercaseString() + ".bgra");
    expected.insert(kEntry.uppercaseString() + ".bgra");
    EXPECT_EQ(folderNames(), expected);

    store->reconcilePublishedFrames({});
    expected.erase(kFrameB.uppercaseString() + ".bgra");
    EXPECT_EQ(folderNames(), expected);
}

TEST_F(TurboFrameStoreTest, AbandonedPartialFilesAreRemovedWhenABatchOpens) {
    auto store = makeStore();
    const double now = 1'800'000'000;
    const std::string a = kFrameA.uppercaseString() + ".bgra";
    const std::string oldPartial = a + ".partial." + kCard.uppercaseString();
    const std::string oldRecovery = a + ".recovery." + kEntry.uppercaseString();
    const std::string heldPartial = a + ".partial." + kDivider.uppercaseString();
    const std::string newPartial = a + ".partial." + kBatch.uppercaseString();
    const std::string oldCleanup = a + ".cleanup." + kCard.uppercaseString();
    for (const auto& name : {oldPartial, oldRecovery, heldPartial, newPartial, oldCleanup}) {
        writeBytes(frames_ / name, "partial");
        age(frames_ / name, now - 3600);
    }
    age(frames_ / newPartial, now - 1);
    // Another writer still holds its partial file.
    int held = ::open((frames_ / heldPartial).c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    store->store(capturedFrame(kFrameB), record(kFrameB));
    store->reconcileAtBatchOpening({storedRecord(kFrameB).relativePath}, now);
    EXPECT_EQ(folderNames(),
              (std::set<std::string>{heldPartial, newPartial, oldCleanup, kFrameB.uppercaseString() + ".bgra"}));
    ::close(held);

    store->removeStalePartials(now);
    EXPECT_EQ(folderNames(), (std::set<std::string>{oldCleanup, kFrameB.uppercaseString() + ".bgra"}));

    injector_.reset();
    writeBytes(frames_ / oldPartial, "partial");
    age(frames_ / oldPartial, now - 3600);
    injector_.fail("lock", 1, EIO);
    EXPECT_EQ(*errorOf([&] { store->removeStalePartials(now); }),
              TurboFrameStoreError::systemCall({"flock(stale candidate)", EIO}));
    EXPECT_TRUE(fs::exists(frames_ / oldPartial));
}

TEST_F(TurboFrameStoreTest, TheFramesFolderIsBoundOnlyThroughRealFolders) {
    EXPECT_EQ(errorOf([] { TurboFrameStore(AppPaths("/"), kRun); })->kind(), SE::unsafeDirectory);
    EXPECT_EQ(errorOf([&] { TurboFrameStore(AppPaths(base_ / "a\\b"), kRun); })->kind(), SE::unsafeDirectory);

    // A regular file or a symbolic link where a folder belongs.
    fs::create_directories(root_ / "runs" / kRun.uppercaseString());
    writeBytes(root_ / "runs" / kRun.uppercaseString() / "turbo", "");
    auto error = errorOf([&] { makeStore(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->primary()->operation, "openat(directory)");
    fs::remove(root_ / "runs" / kRun.uppercaseString() / "turbo");
    fs::create_directories(base_ / "outside");
    fs::create_directory_symlink(base_ / "outside", root_ / "runs" / kRun.uppercaseString() / "turbo");
    error = errorOf([&] { makeStore(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->primary()->operation, "openat(directory)");
    EXPECT_TRUE(fs::is_empty(base_ / "outside"));

    // An existing folder with other permissions is used as it is.
    fs::remove(root_ / "runs" / kRun.uppercaseString() / "turbo");
    fs::create_directories(frames_);
    fs::permissions(frames_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    auto store = makeStore();
    store->store(capturedFrame(kFrameA), record(kFrameA));
    EXPECT_EQ(fs::status(frames_).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);

    // Failures while binding close what was opened and name the step.
    injector_.reset();
    injector_.fail("status", 3, EIO);
    error = errorOf([&] { makeStore(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, TurboFrameStoreError::systemCall({"fstat(directory)", EIO}));
}
