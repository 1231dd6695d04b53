#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webp/decode.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <system_error>

#include "recognition/ProductImageService.hpp"
#include "support/AtomicFile.hpp"

using namespace zintaro;
namespace fs = std::filesystem;

namespace {

using Case = ProductImageServiceError::Case;

class TempFolder {
public:
    TempFolder() : path_(fs::temp_directory_path() / ("zintaro-pictures-" + Uuid::random().uppercaseString())) {
        fs::create_directories(path_);
    }
    ~TempFolder() {
        std::error_code ignored;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
        if (fs::exists(path_ / "images")) fs::permissions(path_ / "images", fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Every entry under a folder, relative, so tests can say exactly what was written.
std::set<std::string> listing(const fs::path& root) {
    std::set<std::string> out;
    if (!fs::exists(root)) return out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) out.insert(fs::relative(entry.path(), root).string());
    return out;
}

// A product-like picture: a gradient with a few blocks, varied by `seed`.
BgraImage cardPicture(int width, int height, int seed = 0) {
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* p = pixels.data() + (static_cast<size_t>(y) * width + x) * 4;
            const bool block = ((x / 16) + (y / 16) + seed) % 3 == 0;
            p[0] = static_cast<uint8_t>(block ? 40 : x * 2);
            p[1] = static_cast<uint8_t>(block ? 160 : y + seed * 5);
            p[2] = static_cast<uint8_t>(block ? 220 : (x + y) / 2);
            p[3] = 255;
        }
    return BgraImage(width, height, static_cast<size_t>(width) * 4, std::move(pixels));
}

// Grey picture from a function of the pixel position.
template <class F>
BgraImage greyPicture(int width, int height, F value) {
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* p = pixels.data() + (static_cast<size_t>(y) * width + x) * 4;
            p[0] = p[1] = p[2] = static_cast<uint8_t>(value(x, y));
            p[3] = 255;
        }
    return BgraImage(width, height, static_cast<size_t>(width) * 4, std::move(pixels));
}

CapturedFrame frameOf(BgraImage image) {
    CapturedFrame frame;
    frame.id = Uuid::random();
    frame.image = std::move(image);
    return frame;
}

std::optional<Case> storeError(const ProductImageStoring& service, const CapturedFrame& frame, const NormalizedRect& region) {
    try {
        service.store(frame, region);
    } catch (const ProductImageServiceError& e) {
        return e.errorCase();
    }
    return std::nullopt;
}

TEST(ProductImageService, TurnsUnitRegionsIntoWholePixels) {
    const double nan = std::nan("");
    struct Case {
        NormalizedRect region;
        int width, height;
        PixelRect expected;
    } cases[] = {
        {{0.105, 0.2, 0.5, 0.333}, 100, 50, {10, 10, 51, 17}},
        {{1.2, 0, 0.3, 1}, 100, 50, {100, 0, 0, 50}},
        {{0.5, 0, 0, 1}, 100, 50, {50, 0, 0, 50}},
        {{0.105, 0, 0, 1}, 100, 50, {10, 0, 1, 50}},
        {{-0.25, 0, 0.5, 1}, 100, 50, {0, 0, 25, 50}},
        {{0, 0, 5, 5}, 100, 50, {0, 0, 100, 50}},
        {{nan, 0, 0.5, 1}, 100, 50, {100, 0, 0, 50}},
        {{0.6, 0.5, -0.4, 0.2}, 100, 50, {60, 25, 0, 10}},
        {{0.1, 0.1, 0.5, 0.5}, 0, 50, {0, 0, 0, 0}},
        {{0.1, 0.1, 0.5, 0.5}, 100, -1, {0, 0, 0, 0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ProductImageService::pixelCropRect(c.region, c.width, c.height), c.expected) << c.region.x << " " << c.region.width;
}

TEST(ProductImageService, StoresAPictureUnderItsContentAddressOnce) {
    TempFolder root;
    const ProductImageService service(root.path(), ProductImageService::productionQuality);
    const auto frame = frameOf(cardPicture(400, 300));
    const NormalizedRect region{0.1, 0.2, 0.3, 0.5};

    const auto first = service.store(frame, region);
    EXPECT_TRUE(std::regex_match(first.relativePath, std::regex("images/[0-9a-f]{64}\\.webp"))) << first.relativePath;
    EXPECT_EQ(first.sourceCaptureID, frame.id);
    const auto file = service.absoluteURL(first.relativePath);
    EXPECT_EQ(file.parent_path(), root.path() / "images");
    const auto bytes = readWholeFile(file);
    EXPECT_EQ("images/" + ProductImageService::contentAddress(bytes) + ".webp", first.relativePath);
    ASSERT_GT(bytes.size(), 20u);
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    EXPECT_EQ(bytes.substr(8, 8), "WEBPVP8 ");  // lossy, no alpha chunk

    int width = 0, height = 0;
    ASSERT_TRUE(WebPGetInfo(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &width, &height));
    EXPECT_EQ(width, 120);
    EXPECT_EQ(height, 150);

    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    const auto again = service.store(frameOf(frame.image), region);
    EXPECT_EQ(again.relativePath, first.relativePath);
    EXPECT_EQ(again.fingerprint, first.fingerprint);
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);  // not rewritten
    EXPECT_EQ(listing(root.path()), (std::set<std::string>{"images", first.relativePath}));
}

TEST(ProductImageService, NeverReplacesAFileHoldingOtherBytes) {
    TempFolder probe, root;
    const auto picture = cardPicture(120, 154);
    const auto stored = ProductImageService(probe.path(), 95.0f).store(picture, Uuid::random());

    const ProductImageService service(root.path(), 95.0f);
    const auto file = service.absoluteURL(stored.relativePath);
    fs::create_directories(file.parent_path());
    writeFileAtomically(file, "not the picture");
    try {
        service.store(picture, Uuid::random());
        FAIL() << "a different file was accepted";
    } catch (const ProductImageServiceError& e) {
        EXPECT_EQ(e.errorCase(), Case::contentAddressCollision);
    }
    EXPECT_EQ(readWholeFile(file), "not the picture");
    EXPECT_EQ(listing(root.path()), (std::set<std::string>{"images", stored.relativePath}));
}

TEST(ProductImageService, RefusesBadRegionsAndPicturesWithoutWriting) {
    TempFolder root;
    const ProductImageService service(root.path(), 95.0f);
    const auto frame = frameOf(cardPicture(100, 50));
    EXPECT_EQ(storeError(service, frame, {1.2, 0, 0.3, 1}), Case::invalidCropRegion);
    EXPECT_EQ(storeError(service, frame, {0.5, 0, 0, 1}), Case::invalidCropRegion);
    EXPECT_EQ(storeError(service, frame, {-2, -2, 1, 1}), Case::invalidCropRegion);
    EXPECT_EQ(storeError(service, frameOf(BgraImage()), {0, 0, 1, 1}), Case::invalidCropRegion);
    EXPECT_EQ(storeError(service, frame, {0.105, 0, 0, 1}), std::nullopt);  // one pixel wide

    try {
        service.store(BgraImage(), Uuid::random());
        ADD_FAILURE() << "an empty picture was stored";
    } catch (const ProductImageServiceError& e) {
        EXPECT_EQ(e.errorCase(), Case::invalidImage);
    }
    const ProductImageService misconfigured(root.path() / "other", WebPEncodingConfiguration{250, 1, 1});
    try {
        misconfigured.store(frame, {0, 0, 1, 1});
        ADD_FAILURE() << "an invalid encoder setting was accepted";
    } catch (const ProductImageServiceError& e) {
        EXPECT_EQ(e.errorCase(), Case::webPEncodingFailed);
    }
    EXPECT_FALSE(fs::exists(root.path() / "other"));
    EXPECT_EQ(listing(root.path()).size(), 2u);  // images/ and the one-pixel crop
}

// Readings whose products are never kept check a card's picture region as the store does, so
// the same cards become products, and answer no picture.
TEST(ProductImageRegionCheck, RefusesTheRegionsTheStoreRefusesAndKeepsNoPicture) {
    TempFolder root;
    const ProductImageService service(root.path(), 95.0f);
    const ProductImageRegionCheck check;
    const auto frame = frameOf(cardPicture(100, 50));
    for (const auto& [shown, region] : std::vector<std::pair<CapturedFrame, NormalizedRect>>{
             {frame, {1.2, 0, 0.3, 1}},
             {frame, {0.5, 0, 0, 1}},
             {frame, {-2, -2, 1, 1}},
             {frameOf(BgraImage()), {0, 0, 1, 1}},
             {frame, {0.105, 0, 0, 1}},
             {frame, {0.1, 0.2, 0.5, 0.5}}}) {
        EXPECT_EQ(storeError(check, shown, region), storeError(service, shown, region))
            << region.x << " " << region.y << " " << region.width << " " << region.height;
    }
    EXPECT_EQ(check.store(frame, {0.1, 0.2, 0.5, 0.5}), (StoredProductImage{"", 0, frame.id}));
}

// A file where the picture folder, or the run folder above it, belongs: a storage failure
// that names the folder, still a std::system_error with the file system's code.
TEST(ProductImageService, PassesOnAFolderThatCannotBeCreated) {
    for (const std::string blocker : {"images", "runs"}) {
        TempFolder blocked;
        writeFileAtomically(blocked.path() / blocker, "a file where the folder belongs");
        const fs::path root = blocker == "runs" ? blocked.path() / "runs" / "RUN" : blocked.path();
        const ProductImageService service(root, 95.0f);
        try {
            service.store(cardPicture(30, 20), Uuid::random());
            ADD_FAILURE() << blocker;
        } catch (const ProductImageStorageError& e) {
            EXPECT_TRUE(e.code() == std::errc::not_a_directory || e.code() == std::errc::file_exists) << e.code();
            EXPECT_EQ(e.folder(), root / "images");
            EXPECT_EQ(std::string(e.what()),
                      "无法保存商品图片（路径上有文件占用了文件夹的位置），采集已停止：" + (root / "images").string());
            EXPECT_FALSE(e.detail().empty());
        }
        EXPECT_EQ(listing(blocked.path()), (std::set<std::string>{blocker})) << blocker;
    }
}

TEST(ProductImageService, PassesOnAnUnwritableImagesFolderLeavingNothingBehind) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the super-user";
    TempFolder readOnly;
    fs::create_directories(readOnly.path() / "images");
    fs::permissions(readOnly.path() / "images", fs::perms::owner_read | fs::perms::owner_exec);
    const ProductImageService readOnlyService(readOnly.path(), 95.0f);
    EXPECT_THROW(readOnlyService.store(cardPicture(30, 20), Uuid::random()), std::system_error);
    EXPECT_EQ(listing(readOnly.path()), (std::set<std::string>{"images"}));
}

TEST(ProductImageService, FlattensTransparencyOverWhite) {
    TempFolder root;
    // Left half opaque red, right half fully transparent (premultiplied: all zero).
    std::vector<uint8_t> pixels(32 * 16 * 4, 0);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            uint8_t* p = pixels.data() + (y * 32 + x) * 4;
            p[2] = 255;
            p[3] = 255;
        }
    const auto stored = ProductImageService(root.path(), 95.0f).store(BgraImage(32, 16, 32 * 4, pixels), Uuid::random());
    const auto bytes = readWholeFile(root.path() / stored.relativePath);
    int width = 0, height = 0;
    std::unique_ptr<uint8_t, decltype(&WebPFree)> rgba(
        WebPDecodeRGBA(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &width, &height), &WebPFree);
    ASSERT_TRUE(rgba);
    auto at = [&](int x, int y) { return rgba.get() + (y * width + x) * 4; };
    EXPECT_GT(at(28, 8)[0], 245);
    EXPECT_GT(at(28, 8)[1], 245);
    EXPECT_GT(at(28, 8)[2], 245);
    EXPECT_GT(at(4, 8)[0], 230);
    EXPECT_LT(at(4, 8)[1], 30);
    EXPECT_EQ(at(28, 8)[3], 255);
}

TEST(ProductImageService, HashesRowsOfANineByEightReductionMostSignificantFirst) {
    struct Case {
        const char* what;
        BgraImage picture;
        uint64_t expected;
    } cases[] = {
        {"uniform", greyPicture(120, 154, [](int, int) { return 128; }), 0},
        {"brighter to the right", greyPicture(180, 80, [](int x, int) { return x; }), 0},
        {"strictly darker to the right", greyPicture(9, 8, [](int x, int) { return 250 - 20 * x; }), ~uint64_t{0}},
        {"first pair of the top row", greyPicture(9, 8, [](int x, int y) { return x == 0 && y == 0 ? 200 : 100; }), uint64_t{1} << 63},
        {"last pair of the top row", greyPicture(9, 8, [](int x, int y) { return x == 7 && y == 0 ? 200 : 100; }), uint64_t{1} << 56},
        {"last pair of the bottom row", greyPicture(9, 8, [](int x, int y) { return x == 7 && y == 7 ? 200 : 100; }), uint64_t{1}},
        {"one pixel", greyPicture(1, 1, [](int, int) { return 77; }), 0},
    };
    TempFolder root;
    const ProductImageService service(root.path(), 95.0f);
    for (const auto& c : cases) EXPECT_EQ(service.store(c.picture, Uuid::random()).fingerprint, c.expected) << c.what;
}

TEST(ProductImageService, NamesBytesByTheirSha256AndKeepsTheProductionSettings) {
    EXPECT_EQ(ProductImageService::contentAddress("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(ProductImageService::contentAddress(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(WebPEncodingConfiguration::production(), (WebPEncodingConfiguration{95, 1, 1}));
    const ProductImageService service(fs::path("/tmp/run"), 80.0f);
    EXPECT_EQ(service.configuration, (WebPEncodingConfiguration{80, 1, 1}));
    EXPECT_EQ(service.absoluteURL("images/a.webp"), fs::path("/tmp/run/images/a.webp"));
    EXPECT_GE(ProductImageService::encoderVersion(), 0x010000);
}

}  // namespace
