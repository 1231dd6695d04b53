#pragma once
// One small, fully consistent turbo batch for the store's tests: three frames placed on the
// batch's axis, complete coverage, an entry proof and one card whose evidence the store can
// prove from those rows.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "RepositoryTestSupport.hpp"  // TempFolder
#include "storage/SQLiteDatabase.hpp"
#include "support/Clock.hpp"
#include "turbo/model/TurboFrameRepository.hpp"
#include "turbo/model/TurboStandardCardGeometry.hpp"

namespace zintaro {
inline void PrintTo(const TurboRepositoryError& e, std::ostream* out) { *out << e.detail(); }
}  // namespace zintaro

namespace zintaro::testing {

namespace fs = std::filesystem;

inline Uuid uuid(const char* text) { return *Uuid::parse(text); }

inline const Uuid kRun = uuid("11111111-1111-4111-8111-111111111111");
inline const Uuid kOtherRun = uuid("11111111-1111-4111-8111-999999999999");
inline const Uuid kBatch = uuid("22222222-2222-4222-8222-222222222222");
inline const Uuid kFrameA = uuid("AAAAAAAA-0000-4000-8000-00000000000A");
inline const Uuid kFrameB = uuid("BBBBBBBB-0000-4000-8000-00000000000B");
inline const Uuid kFrameC = uuid("CCCCCCCC-0000-4000-8000-00000000000C");
inline const Uuid kEntry = uuid("EEEEEEEE-0000-4000-8000-00000000000E");
inline const Uuid kEnd = uuid("EEEEEEEE-0000-4000-8000-0000000000FF");
inline const Uuid kCard = uuid("CA4D0000-0000-4000-8000-000000000001");
inline const Uuid kLease = uuid("1EA5E000-0000-4000-8000-000000000001");
inline const Uuid kOtherLease = uuid("1EA5E000-0000-4000-8000-000000000002");
inline constexpr uint64_t kEpoch = 7;

inline double captureTime(double offset) { return roundCaptureTime(1'765'000'000.0 + offset); }

class FixedDiskUsage : public TurboDiskUsageProviding {
public:
    uint64_t bytes = 0;
    std::vector<std::string> askedPaths;
    uint64_t diskUsageBytes(const fs::path&, const Uuid&, const std::vector<std::string>& paths) override {
        askedPaths = paths;
        return bytes;
    }
};

inline TurboCategoryBatch batchRecord(const Uuid& id = kBatch, const Uuid& run = kRun, double startedAt = 1000) {
    return {id, run, CategoryPath("饮料", ""), kEpoch, startedAt, TurboBatchState::scanning};
}

inline std::string framePath(const Uuid& id) { return "turbo/frames/" + id.uppercaseString() + ".bgra"; }

inline TurboFrameRecord frameRecord(const Uuid& id, int64_t sequence, double offset, double sharpness,
                                    const Uuid& batch = kBatch) {
    TurboFrameRecord f;
    f.id = id;
    f.runID = kRun;
    f.batchID = batch;
    f.sequence = sequence;
    f.capturedAt = captureTime(offset);
    f.width = 334;
    f.height = 700;
    f.bytesPerRow = 1336;
    f.contentRect = {0, 0, 334, 700};
    f.scaleFactor = 1;
    f.sourceListRect = {0, 0, 334, 700};
    f.visualHash = 0xF00DF00DF00DF00Dull;
    f.sharpnessRatio = sharpness;
    f.relativePath = framePath(id);
    return f;
}

inline TurboFrameRecord frameA() { return frameRecord(kFrameA, 1, 0, 0.9); }
inline TurboFrameRecord frameB() { return frameRecord(kFrameB, 2, 0.05, 0.95); }
inline TurboFrameRecord frameC() { return frameRecord(kFrameC, 3, 0.1, 1.0); }

inline TurboFramePlacement placement(const Uuid& frame, double originY, std::optional<double> offset) {
    return {frame, kBatch, originY, 700, offset, offset ? std::optional<double>(0.5) : std::nullopt};
}

inline TurboCoverageEvidence coverage(bool complete = true) {
    TurboCoverageEvidence c{{0, 760}, {kFrameA, kFrameB, kFrameC}, {captureTime(0), captureTime(0.05), captureTime(0.1)},
                            0.5, false};
    if (!complete) {
        c.frameIDs.pop_back();
        c.captureTimes.pop_back();
    }
    return c;
}

inline TurboCategoryEvidence entryEvidence() {
    return {kEntry, TurboCategoryEvidenceKind::entry, kBatch, kEpoch, kFrameA, captureTime(0), {0, 0, 100, 20},
            "饮料", "", "饮料", std::nullopt};
}

inline TurboCategoryEvidence endEvidence() {
    return {kEnd, TurboCategoryEvidenceKind::end, kBatch, kEpoch, kFrameC, captureTime(0.1), {0, 600, 100, 20},
            "饮料", "", "饮料", std::nullopt};
}

// The card at logical Y 100..266: on A at crop y 100, on B at 70, on C at 40.
inline TurboCardEvidence cardEvidence(const Uuid& id = kCard, double logicalY = 100) {
    TurboCardEvidence e;
    e.id = id;
    e.batchID = kBatch;
    e.logicalRect = {0, logicalY, 334, 166};
    e.isCompleteCard = true;
    auto crop = [&](double origin) { return TurboPixelRect{0, static_cast<int64_t>(logicalY - origin), 334, 166}; };
    auto textCrop = [&](TurboPixelRect card) { return TurboPixelRect{131, card.y + 6, 198, 152}; };
    e.textSources = {{kFrameA, kBatch, captureTime(0), crop(0), textCrop(crop(0)), 0.9},
                     {kFrameC, kBatch, captureTime(0.1), crop(60), textCrop(crop(60)), 1.0}};
    auto imageCard = crop(30);
    auto geometry = TurboStandardCardGeometry::derive({0, 0, 334, 700}, imageCard, std::nullopt);
    e.image = TurboImageEvidence{kFrameB, kBatch, imageCard, geometry->imageRect, 0.95, false};
    e.categoryProofReference = {kBatch, kEpoch, kEntry, {}};
    e.coverage = coverage();
    return e;
}

inline std::string errorText(const std::function<void()>& action) {
    try {
        action();
    } catch (const TurboRepositoryError& e) {
        return e.detail();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

inline std::optional<TurboRepositoryError> turboError(const std::function<void()>& action) {
    try {
        action();
    } catch (const TurboRepositoryError& e) {
        return e;
    }
    return std::nullopt;
}

// A store on a fresh file in a temporary data root, and a second connection to the same file
// standing in for any other writer.
class TurboStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        path = folder.path() / "collection.sqlite3";
        reopen();
        store->migrate();
    }
    void reopen() {
        store.reset();
        store = std::make_unique<TurboFrameRepository>(path, disk);
    }
    // Starts over on a new, migrated file (for a table of cases that each need their own).
    void useFreshFile() {
        store.reset();
        caseFolders.push_back(std::make_unique<TempFolder>());
        path = caseFolders.back()->path() / "collection.sqlite3";
        reopen();
        store->migrate();
    }
    // A raw connection; `withoutTriggers` drops the guards so a test can store a bad row.
    void raw(const std::string& sql, bool withoutTriggers = false) {
        SQLiteDatabase other(path.string());
        if (withoutTriggers)
            for (const auto& name : TurboFrameRepository::triggerNames()) other.execute("DROP TRIGGER IF EXISTS " + name);
        other.execute(sql);
    }
    int64_t count(const std::string& sql) {
        SQLiteDatabase other(path.string());
        auto s = other.prepare(sql);
        s->step();
        return s->columnInt64(0);
    }
    // The batch with its three frames placed, complete coverage and its entry proof.
    void storeBatch() {
        store->createBatch(batchRecord());
        for (const auto& f : {frameA(), frameB(), frameC()}) store->appendFrame(f);
        store->upsertPlacement(placement(kFrameA, 0, std::nullopt));
        store->upsertPlacement(placement(kFrameB, 30, 30));
        store->upsertPlacement(placement(kFrameC, 60, 30));
        store->upsertCoverage(kRun, kBatch, coverage());
        store->upsertCategoryEvidence(entryEvidence());
    }
    // Leases and completes every pending frame of the run.
    void processAllFrames() {
        auto leased = store->leasePendingFrames(kRun, 100, kLease, 10);
        for (const auto& f : leased) store->completeFrame(f.id, kLease);
    }

    TempFolder folder;
    std::vector<std::unique_ptr<TempFolder>> caseFolders;
    fs::path path;
    std::shared_ptr<FixedDiskUsage> disk = std::make_shared<FixedDiskUsage>();
    std::unique_ptr<TurboFrameRepository> store;
};

}  // namespace zintaro::testing
