#pragma once
// Shared set-up of the store tests: a fresh folder per test, a store on virtual time, a
// second plain connection to look at the file, and small builders for drafts and screens.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "storage/CollectionRepository.hpp"
#include "storage/SQLiteDatabase.hpp"
#include "support/Clock.hpp"
#include "support/Uuid.hpp"

namespace zintaro::testing {

namespace fs = std::filesystem;

inline Uuid fixedID(int n) {
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return *Uuid::parse(text);
}

// A fingerprint that differs from `base` in exactly `bits` low bits.
inline uint64_t apart(uint64_t base, int bits) {
    return bits >= 64 ? ~base : base ^ ((uint64_t{1} << bits) - 1);
}
inline constexpr uint64_t kPicture = 0x5A5A'0000'0000'0000ull;

struct DraftSpec {
    std::string name;
    int64_t regular = 0;
    std::optional<int64_t> activity;
    std::optional<int64_t> sales;
    uint64_t fingerprint = 0;
    std::string category = "饮料";
    double confidence = 0.9;
    std::string image = "images/a.webp";
};

inline ProductDraft draft(const DraftSpec& s, const Uuid& capture = {}) {
    ProductDraft d;
    d.rawName = s.name;
    d.normalizedName = s.name;
    d.category = s.category;
    d.regularPriceCents = s.regular;
    d.activityPriceCents = s.activity;
    d.salesCount = s.sales;
    if (s.sales) d.salesRaw = "月售" + std::to_string(*s.sales);
    d.imageFingerprint = s.fingerprint;
    d.imageRelativePath = s.image;
    d.sourceCaptureID = capture;
    d.confidence = s.confidence;
    return d;
}

class TempFolder {
public:
    TempFolder() : path_(fs::temp_directory_path() / ("zintaro-store-" + Uuid::random().uppercaseString())) {
        fs::create_directories(path_);
    }
    ~TempFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        dbPath = (folder.path() / "collection.sqlite3").string();
        reopen();
        store->migrate();
    }
    void reopen() {
        store.reset();
        store = std::make_unique<CollectionRepository>(dbPath, clock);
    }

    // One screen of drafts under a fresh capture.
    ScreenCommit screen(const Uuid& run, const std::string& category, std::vector<DraftSpec> specs, int scrollIndex = 0,
                        uint64_t frameHash = 42) {
        ScreenCommit c{run, category, Uuid::random(), frameHash, scrollIndex, {}};
        for (auto& s : specs) {
            if (s.category == "饮料" && category != "饮料") s.category = category;
            c.products.push_back(draft(s, c.captureID));
        }
        return c;
    }

    SQLiteDatabase& look() {
        if (!inspector) inspector = std::make_unique<SQLiteDatabase>(dbPath);
        return *inspector;
    }
    int64_t integer(const std::string& sql, const std::string& bound = {}) {
        auto st = look().prepare(sql);
        if (!bound.empty()) st->bind(bound, 1);
        return st->step() ? st->columnInt64(0) : -1;
    }
    std::optional<std::string> textOf(const std::string& sql, const std::string& bound = {}) {
        auto st = look().prepare(sql);
        if (!bound.empty()) st->bind(bound, 1);
        if (!st->step()) return std::nullopt;
        return st->columnOptionalText(0);
    }

    TempFolder folder;
    std::string dbPath;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'800'000'000.0);
    std::unique_ptr<CollectionRepository> store;
    std::unique_ptr<SQLiteDatabase> inspector;
};

template <class F>
CollectionRepository::RepositoryError repositoryError(F&& f) {
    try {
        f();
    } catch (const CollectionRepository::RepositoryError& e) {
        return e;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "other error: " << e.what();
        throw;
    }
    ADD_FAILURE() << "no RepositoryError";
    return CollectionRepository::RepositoryError::invalidStoreName();
}

}  // namespace zintaro::testing
