#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "turbo/model/TurboFrameStore.hpp"
#include "turbo/ports/FileSystemDiskCapacityProvider.hpp"

namespace zintaro {
namespace {

TEST(FileSystemDiskCapacityProvider, PrefersTheFigureForImportantUsageAndFailsWithoutAnyFigure) {
    struct Case {
        std::optional<int64_t> important, plain;
        std::optional<uint64_t> expected;  // none: fileReadUnknown
    };
    const Case cases[] = {
        {std::nullopt, 5'000'000'000, 5'000'000'000},
        {-1, 5'000'000'000, 5'000'000'000},
        {3'000'000'000, 9'000'000'000, 3'000'000'000},
        {std::nullopt, std::nullopt, std::nullopt},
        {-1, -7, std::nullopt},
    };
    for (const auto& c : cases) {
        FileSystemDiskCapacityProvider provider(
            [&](const std::filesystem::path&) { return DiskCapacityFigures{c.important, c.plain}; });
        if (c.expected) {
            EXPECT_EQ(provider.availableBytes("/x"), *c.expected);
        } else {
            try {
                provider.availableBytes("/x");
                ADD_FAILURE() << "no error";
            } catch (const DiskCapacityError& e) {
                EXPECT_EQ(e.kind(), DiskCapacityError::Case::fileReadUnknown);
            }
        }
    }
}

TEST(FileSystemDiskCapacityProvider, MeasuresTheVolumeOfAFolderNotCreatedYet) {
    const auto root = std::filesystem::temp_directory_path();
    FileSystemDiskCapacityProvider provider;
    const uint64_t free = provider.availableBytes(root.string());
    EXPECT_GT(free, 0u);
    EXPECT_NO_THROW(provider.availableBytes((root / "no-such-run" / "turbo").string()));
}

TurboFrameRecord record(int64_t height, int64_t bytesPerRow) {
    TurboFrameRecord r;
    r.height = height;
    r.bytesPerRow = bytesPerRow;
    return r;
}

TEST(TurboRawDiskAccounting, CountsWholeFilesAndNeverGoesBelowZero) {
    TurboRawDiskAccounting accounting;
    accounting.recordStored(record(720, 2880));
    EXPECT_EQ(accounting.currentBytes(), 2'073'628u);
    accounting.set(1000);
    accounting.recordRemoved(record(720, 2880));
    EXPECT_EQ(accounting.currentBytes(), 0u);

    accounting.set(500);
    try {
        accounting.recordStored(record(0, 2880));
        ADD_FAILURE() << "no error";
    } catch (const TurboFrameStoreError& e) {
        EXPECT_EQ(e.kind(), TurboFrameStoreError::Case::invalidRecord);
    }
    accounting.recordRemoved(record(0, 2880));
    EXPECT_EQ(accounting.currentBytes(), 500u);

    accounting.set(UINT64_MAX - 10);
    EXPECT_THROW(accounting.recordStored(record(720, 2880)), TurboFrameStoreError);
    EXPECT_EQ(accounting.currentBytes(), UINT64_MAX - 10);
}

}  // namespace
}  // namespace zintaro
