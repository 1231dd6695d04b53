// Real readers open what the exporter wrote: openpyxl (Debian python3-openpyxl) and
// LibreOffice headless, which converts it to CSV and PDF; the PDF page is rendered with
// pdftoppm and searched for the pictures.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>

#include "ExportTestSupport.hpp"
#include "export/ExportFileSupport.hpp"
#include "support/Json.hpp"

using namespace zintaro;
using namespace zintaro::testing;
using ::testing::HasSubstr;

namespace {

const char* kPython = "/usr/bin/python3";
const char* kOffice = "/usr/bin/soffice";
const char* kPdfToPpm = "/usr/bin/pdftoppm";

bool runningUnderCI() {
    const char* ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
}

bool hasPythonModule(const char* module) {
    if (::access(kPython, X_OK) != 0) return false;
    return ProcessLauncher::run(kPython, {"-c", std::string("import ") + module}).status == 0;
}

// A missing reader fails the test under CI (it must be installed there) and skips it elsewhere.
#define REQUIRE_READER(available, what)                                                  \
    do {                                                                                 \
        if (!(available)) {                                                              \
            if (runningUnderCI()) FAIL() << what << " is not installed";                 \
            GTEST_SKIP() << what << " is not installed (scripts/packages/export.txt)";   \
        }                                                                                \
    } while (0)

struct Fixture {
    ExportScratch scratch;
    fs::path workbook = scratch.exportFolder / "商品.xlsx";
    std::string redName, greenName;
    std::vector<ExportRow> rows;

    Fixture() {
        const std::string red = makeWebP(200, 100, {255, 0, 0});
        const std::string green = makeWebP(100, 200, {0, 200, 0});
        redName = exportsupport::sha256Hex(red) + ".webp";
        greenName = exportsupport::sha256Hex(green) + ".webp";
        auto first = makeRow(scratch.storePicture(red, redName));
        auto second = makeRow(scratch.storePicture(green, greenName), 0.5);
        second.productName = "雪碧 <柠檬> & 冰";
        second.activityPriceCents.reset();
        second.regularPriceCents = 1250;
        auto third = makeRow("images/" + redName);
        third.category = "零食";
        third.salesCount.reset();
        third.salesRaw.reset();
        rows = {first, second, third};
        ExcelExporter().exportWorkbook(rows, scratch.runFolder, workbook);
    }
};


// RGB pixels of a PNG file.
bool readRgb(const fs::path& path, int& width, int& height, std::vector<uint8_t>& pixels) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
    image.format = PNG_FORMAT_RGB;
    pixels.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return false;
    width = static_cast<int>(image.width);
    height = static_cast<int>(image.height);
    return true;
}

TEST(WorkbookReaders, OpenpyxlSeesTheSheetStylesAndOnePicturePerRowInColumnD) {
    REQUIRE_READER(hasPythonModule("openpyxl") && hasPythonModule("PIL"), "python3-openpyxl with python3-pil");
    Fixture f;
    const auto result = ProcessLauncher::run(
        kPython, {std::string(ZINTARO_SOURCE_DIR) + "/tests/export/inspect_workbook.py", f.workbook.string()});
    ASSERT_EQ(result.status, 0) << result.output;
    const Json book = parseJson(result.output);

    EXPECT_EQ(book["sheets"], Json::array({"商品"}));
    EXPECT_EQ(book["freeze"], "A2");
    EXPECT_EQ(book["filter"], "A1:L4");
    EXPECT_EQ(book["dimensions"], "A1:L4");

    const std::vector<std::pair<std::string, double>> widths = {
        {"A", 24}, {"B", 14}, {"C", 22}, {"D", 13.7109375}, {"E", 42}, {"F", 12},
        {"H", 10}, {"I", 16}, {"J", 82}, {"K", 24},         {"L", 14}};
    for (const auto& [letter, width] : widths) EXPECT_EQ(book["widths"][letter]["width"], width) << letter;
    EXPECT_EQ(book["widths"]["F"]["max"], 7);  // F and G share one definition
    EXPECT_EQ(book["heights"]["1"], 22);
    for (const char* row : {"2", "3", "4"}) EXPECT_EQ(book["heights"][row], 72) << row;

    const Json& rows = book["rows"];
    ASSERT_EQ(rows.size(), 4u);
    const std::vector<std::string> headers = {"门店",   "一级分类", "二级分类",     "商品图片", "商品名称", "原价",
                                              "活动价", "销量",     "销量原文", "商品图片路径", "采集时间", "识别置信度"};
    for (size_t i = 0; i < headers.size(); ++i) {
        EXPECT_EQ(rows[0][i]["value"], headers[i]);
        EXPECT_EQ(rows[0][i]["fill"], "FFD9EAF7");
        EXPECT_EQ(rows[0][i]["bold"], true);
    }
    // A normal row: amounts as numbers under "0.00", right-aligned counts, no fill.
    EXPECT_EQ(rows[1][0]["value"], "测试门店");
    EXPECT_EQ(rows[1][1]["value"], "热销");
    EXPECT_EQ(rows[1][2]["value"], "饮料");
    EXPECT_EQ(rows[1][5]["value"], 3.5);
    EXPECT_EQ(rows[1][5]["format"], "0.00");
    EXPECT_EQ(rows[1][6]["value"], 2.99);
    EXPECT_EQ(rows[1][6]["format"], "0.00");
    EXPECT_EQ(rows[1][7]["value"], 120);
    EXPECT_EQ(rows[1][7]["align"], "right");
    EXPECT_EQ(rows[1][9]["value"], "商品图片/" + f.redName);
    EXPECT_EQ(rows[1][10]["value"], "2024-03-05T07:08:09Z");
    EXPECT_EQ(rows[1][11]["value"], 0.95);
    for (size_t i = 0; i < 12; ++i) EXPECT_TRUE(rows[1][i]["fill"].is_null()) << i;
    // The low-confidence row is yellow in every cell and loses the amount format.
    for (size_t i = 0; i < 12; ++i) EXPECT_EQ(rows[2][i]["fill"], "FFFFFF00") << i;
    EXPECT_EQ(rows[2][4]["value"], "雪碧 <柠檬> & 冰");
    EXPECT_EQ(rows[2][5]["value"], 12.5);
    EXPECT_EQ(rows[2][5]["format"], "General");
    EXPECT_TRUE(rows[2][6]["value"].is_null());
    EXPECT_EQ(rows[3][1]["value"], "零食");
    EXPECT_TRUE(rows[3][2]["value"].is_null() || rows[3][2]["value"] == "");
    EXPECT_TRUE(rows[3][7]["value"].is_null());

    const Json& images = book["images"];
    ASSERT_EQ(images.size(), 3u);
    const std::vector<std::pair<int, int>> sizes = {{200, 100}, {100, 200}, {200, 100}};
    for (size_t i = 0; i < images.size(); ++i) {
        EXPECT_EQ(images[i]["format"], "png");
        EXPECT_EQ(images[i]["width"], sizes[i].first);
        EXPECT_EQ(images[i]["height"], sizes[i].second);
        EXPECT_EQ(images[i]["from"][0], 3) << "column D";
        EXPECT_EQ(images[i]["to"][0], 3) << "column D";
        EXPECT_EQ(images[i]["from"][1], i + 1) << "the row's own line";
        EXPECT_EQ(images[i]["to"][1], i + 1);
    }
    EXPECT_EQ(images[0]["from"][3], 228600);
    EXPECT_EQ(images[1]["from"][2], 228600);
}

class LibreOfficeTest : public ::testing::Test {
protected:
    std::vector<std::string> officeArguments(const fs::path& profile, const std::string& format, const fs::path& outdir,
                                             const fs::path& input) {
        return {"-env:UserInstallation=file://" + profile.string(), "--headless", "--norestore", "--nolockcheck",
                "--convert-to", format, "--outdir", outdir.string(), input.string()};
    }
};

TEST_F(LibreOfficeTest, ConvertsTheWorkbookToCsvAndToAPdfShowingThePicturesInColumnD) {
    REQUIRE_READER(::access(kOffice, X_OK) == 0, "LibreOffice (libreoffice-calc-nogui)");
    REQUIRE_READER(::access(kPdfToPpm, X_OK) == 0, "pdftoppm (poppler-utils)");
    Fixture f;
    const fs::path profile = f.scratch.root / "office-profile";
    const fs::path out = f.scratch.root / "converted";
    fs::create_directories(out);

    // CSV, UTF-8, cells as shown.
    auto csv = ProcessLauncher::run(
        kOffice, officeArguments(profile, "csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,true", out, f.workbook));
    ASSERT_EQ(csv.status, 0) << csv.output;
    const std::string text = readFile(out / "商品.csv");
    EXPECT_THAT(text, HasSubstr("门店,一级分类,二级分类,商品图片,商品名称,原价,活动价,销量,销量原文,商品图片路径,采集时间,识别置信度"));
    EXPECT_THAT(text, HasSubstr("测试门店,热销,饮料,,可口可乐 330ml,3.50,2.99,120,月售120,商品图片/" + f.redName +
                                ",2024-03-05T07:08:09Z,0.95"));
    EXPECT_THAT(text, HasSubstr("测试门店,热销,饮料,,雪碧 <柠檬> & 冰,12.5,,120,月售120,商品图片/" + f.greenName +
                                ",2024-03-05T07:08:09Z,0.5"));

    auto pdf = ProcessLauncher::run(kOffice, officeArguments(profile, "pdf", out, f.workbook));
    ASSERT_EQ(pdf.status, 0) << pdf.output;
    ASSERT_TRUE(fs::is_regular_file(out / "商品.pdf")) << pdf.output;

    // Every page at 72 dpi, one pixel per point. The sheet is wider than a page, so column D
    // lands on a page of its own; the pictures are a red, a green and a red box.
    const fs::path pages = f.scratch.root / "pages";
    fs::create_directories(pages);
    auto render = ProcessLauncher::run(kPdfToPpm, {"-png", "-r", "72", (out / "商品.pdf").string(), (pages / "page").string()});
    ASSERT_EQ(render.status, 0) << render.output;

    struct Box {
        int minX = 1 << 30, maxX = -1, minY = 1 << 30, maxY = -1, count = 0;
        void add(int x, int y) {
            minX = std::min(minX, x), maxX = std::max(maxX, x), minY = std::min(minY, y), maxY = std::max(maxY, y);
            ++count;
        }
    } red, green;
    fs::path picturePage;
    for (const auto& entry : fs::directory_iterator(pages)) {
        int width = 0, height = 0;
        std::vector<uint8_t> rgb;
        ASSERT_TRUE(readRgb(entry.path(), width, height, rgb)) << entry.path();
        Box pageRed, pageGreen;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const uint8_t* p = &rgb[static_cast<size_t>((y * width + x) * 3)];
                if (p[0] > 200 && p[1] < 60 && p[2] < 60) pageRed.add(x, y);
                if (p[1] > 150 && p[0] < 60 && p[2] < 60) pageGreen.add(x, y);
            }
        }
        if (pageRed.count > red.count) red = pageRed, green = pageGreen, picturePage = entry.path();
    }
    if (const char* keep = std::getenv("ZINTARO_KEEP_RENDERED_PAGE"); keep && !picturePage.empty())
        fs::copy_file(picturePage, keep, fs::copy_options::overwrite_existing);
    ASSERT_GT(red.count, 0) << "no red picture on the page";
    ASSERT_GT(green.count, 0) << "no green picture on the page of the red ones";
    // Column D is 96 pixels = 72 points wide; every picture lies within it.
    const int left = std::min(red.minX, green.minX), right = std::max(red.maxX, green.maxX);
    EXPECT_LE(right - left, 80) << "pictures spread over more than one column";
    // The wide red picture is wider than tall, the tall green one taller than wide.
    EXPECT_GT(red.maxX - red.minX, 60);
    EXPECT_GT(green.maxY - green.minY, 60);
    EXPECT_LT(green.maxX - green.minX, 45);
    // Rows 2, 3, 4 from top to bottom: red, green, red.
    EXPECT_LT(red.minY, green.minY);
    EXPECT_GT(red.maxY, green.maxY);
}

}  // namespace
