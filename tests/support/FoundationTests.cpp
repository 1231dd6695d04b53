#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/AtomicFile.hpp"
#include "support/BgraImage.hpp"
#include "support/PixelBufferPool.hpp"
#include "support/Json.hpp"
#include "support/UserDefaults.hpp"
#include "support/Uuid.hpp"

using namespace zintaro;
namespace fs = std::filesystem;

namespace {
fs::path freshDir(const std::string& name) {
    auto dir = fs::temp_directory_path() / ("zintaro-" + name + "-" + Uuid::random().uppercaseString());
    fs::create_directories(dir);
    return dir;
}
}  // namespace

TEST(Uuid, TextFormIsUpperCaseAndParsesInEitherCase) {
    auto id = Uuid::random();
    auto upper = id.uppercaseString();
    ASSERT_EQ(upper.size(), 36u);
    EXPECT_EQ(upper, id.uppercaseString());
    EXPECT_EQ(Uuid::parse(upper), id);
    EXPECT_EQ(Uuid::parse(id.lowercaseString()), id);
    EXPECT_EQ(upper[14], '4');  // version 4
}

TEST(Uuid, RejectsMalformedText) {
    for (const char* bad : {"", "not-a-uuid", "E621E1F8-C36C-495A-93FC-0C247A3E6E5", "E621E1F8C36C-495A-93FC-0C247A3E6E5FF",
                            "G621E1F8-C36C-495A-93FC-0C247A3E6E5F"})
        EXPECT_FALSE(Uuid::parse(bad)) << bad;
}

TEST(Uuid, NameBasedIdentifiersAreReproducible) {
    auto ns = *Uuid::parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
    EXPECT_EQ(Uuid::nameBased(ns, "python.org").lowercaseString(), "886313e1-3b8a-5372-9b90-0c9aee199e5d");
    EXPECT_NE(Uuid::nameBased(ns, "a"), Uuid::nameBased(ns, "b"));
}

TEST(Json, CompactDumpSortsKeysAndCanEscapeSlashes) {
    Json j = {{"b", 1}, {"a", {{"y", "x/y"}, {"x", true}}}};
    EXPECT_EQ(dumpCompact(j), R"({"a":{"x":true,"y":"x/y"},"b":1})");
    EXPECT_EQ(dumpCompact(j, true), R"({"a":{"x":true,"y":"x\/y"},"b":1})");
    EXPECT_EQ(parseJson(dumpCompact(j, true)), j);
}

TEST(Json, DoublesRoundTripExactly) {
    for (double d : {0.1, 1.0 / 3.0, 1'800'000'000.000000954, -2.5e-300}) {
        EXPECT_EQ(parseJson(dumpCompact(Json(d))).get<double>(), d);
    }
    uint64_t big = 18'446'744'073'709'551'615ull;
    EXPECT_EQ(parseJson(dumpCompact(Json(big))).get<uint64_t>(), big);
}

TEST(BgraImage, CropsAreViewsClampedToTheImage) {
    std::vector<uint8_t> px(4 * 4 * 4);
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i);
    BgraImage image(4, 4, 16, px);
    auto crop = image.cropped({1, 1, 10, 2});
    EXPECT_EQ(crop.width(), 3);
    EXPECT_EQ(crop.height(), 2);
    EXPECT_EQ(crop.pixel(0, 0)[0], px[16 + 4]);
    EXPECT_TRUE(image.cropped({5, 5, 2, 2}).isEmpty());
    EXPECT_TRUE(crop.compacted().samePixels(crop));
    EXPECT_THROW(BgraImage(4, 4, 8, px), std::invalid_argument);
}

TEST(AtomicFile, ReplacesTheFileAndLeavesNoTemporaryFile) {
    auto dir = freshDir("atomic");
    auto file = dir / "a.json";
    writeFileAtomically(file, "one");
    writeFileAtomically(file, "two");
    EXPECT_EQ(readWholeFile(file), "two");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    fs::remove_all(dir);
}

TEST(AtomicFile, AFailedReplaceKeepsWhatWasThereAndLeavesNoTemporaryFile) {
    auto dir = freshDir("atomic-fail");
    auto target = dir / "occupied";
    fs::create_directories(target);
    writeFileAtomically(target / "inner", "kept");
    EXPECT_THROW(writeFileAtomically(target, "lost"), std::system_error);
    EXPECT_EQ(readWholeFile(target / "inner"), "kept");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    fs::remove_all(dir);
}

TEST(AtomicFile, WritingIntoAMissingFolderFailsCleanly) {
    auto dir = freshDir("atomic-missing");
    EXPECT_THROW(writeFileAtomically(dir / "no" / "such" / "file", "x"), std::system_error);
    fs::remove_all(dir);
}

TEST(UserDefaults, KeepsTypesApartAndSurvivesReopening) {
    auto dir = freshDir("defaults");
    auto file = dir / "defaults.json";
    {
        UserDefaults d(file);
        d.set("flag", true);
        d.set("text", "true");
        d.set("dict", Json{{"a", false}});
    }
    UserDefaults d(file);
    EXPECT_EQ(d.boolean("flag"), true);
    EXPECT_EQ(d.string("flag"), std::nullopt);
    EXPECT_EQ(d.string("text"), "true");
    EXPECT_EQ(d.boolean("text"), std::nullopt);
    EXPECT_EQ(d.value("dict"), (Json{{"a", false}}));
    d.remove("flag");
    EXPECT_EQ(UserDefaults(file).boolean("flag"), std::nullopt);
    fs::remove_all(dir);
}

TEST(UserDefaults, ACorruptFileFallsBackToNoValuesAndIsSetAsideNotOverwritten) {
    auto dir = freshDir("defaults-corrupt");
    auto file = dir / "defaults.json";
    std::ofstream(file) << "{\"half\": tr";
    UserDefaults d(file);
    EXPECT_TRUE(d.loadError());
    EXPECT_EQ(d.value("half"), std::nullopt);
    d.set("new", "value");
    EXPECT_EQ(readWholeFile(fs::path(file.string() + ".corrupt")), "{\"half\": tr");
    EXPECT_EQ(UserDefaults(file).string("new"), "value");
    fs::remove_all(dir);
}

TEST(PixelBufferPool, ABufferComesBackForReuseOnlyWhenItsLastImageIsGone) {
    auto pool = PixelBufferPool::make(1);
    const uint8_t* first = nullptr;
    {
        auto buffer = pool->acquire(16);
        first = buffer->data();
        const BgraImage image(2, 2, 8, std::move(buffer));
        const BgraImage crop = image.cropped({0, 0, 1, 1});
        EXPECT_EQ(pool->spareCount(), 0u);  // held by the image and its crop
    }
    EXPECT_EQ(pool->spareCount(), 1u);
    auto again = pool->acquire(16);
    EXPECT_EQ(again->data(), first);
    // A buffer of another size is not handed out for this one.
    again.reset();
    EXPECT_EQ(pool->acquire(32)->size(), 32u);
}

TEST(PixelBufferPool, KeepsNoMoreSparesThanItsLimitAndOutlivesNoBuffer) {
    auto pool = PixelBufferPool::make(1);
    auto a = pool->acquire(8), b = pool->acquire(8);
    a.reset();
    b.reset();
    EXPECT_EQ(pool->spareCount(), 1u);
    auto held = pool->acquire(8);
    pool.reset();
    (*held)[0] = 7;  // the buffer stays valid after its pool is gone, and is freed with its last owner
    EXPECT_EQ((*held)[0], 7);
}
