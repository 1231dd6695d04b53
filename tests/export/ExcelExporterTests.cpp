#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <png.h>
#include <sys/file.h>

#include <cerrno>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>

#include "ExportTestSupport.hpp"
#include "export/EmbeddedExcelImages.hpp"
#include "export/ExcelExporter.hpp"
#include "export/ExportFileSupport.hpp"

using namespace zintaro;
using namespace zintaro::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

const std::string kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
const std::string kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
const std::string kRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
const std::string kPkgRel = "http://schemas.openxmlformats.org/package/2006/relationships";

// The worksheet up to the header row's end, and its tail, for a sheet whose last row is `lastRow`.
std::string worksheetHead(int lastRow, bool drawing) {
    return kDeclaration + "<worksheet xmlns=\"" + kMain + "\"" + (drawing ? " xmlns:r=\"" + kRel + "\"" : "") +
           "><dimension ref=\"A1:L" + std::to_string(lastRow) +
           "\"/><sheetViews><sheetView tabSelected=\"1\" workbookViewId=\"0\"><pane ySplit=\"1\" topLeftCell=\"A2\" "
           "activePane=\"bottomLeft\" state=\"frozen\"/><selection pane=\"bottomLeft\" activeCell=\"A2\" sqref=\"A2\"/>"
           "</sheetView></sheetViews><sheetFormatPr defaultRowHeight=\"18\"/><cols>"
           "<col min=\"1\" max=\"1\" width=\"24\" customWidth=\"1\"/><col min=\"2\" max=\"2\" width=\"14\" customWidth=\"1\"/>"
           "<col min=\"3\" max=\"3\" width=\"22\" customWidth=\"1\"/>"
           "<col min=\"4\" max=\"4\" width=\"13.7109375\" customWidth=\"1\"/>"
           "<col min=\"5\" max=\"5\" width=\"42\" customWidth=\"1\"/><col min=\"6\" max=\"7\" width=\"12\" customWidth=\"1\"/>"
           "<col min=\"8\" max=\"8\" width=\"10\" customWidth=\"1\"/><col min=\"9\" max=\"9\" width=\"16\" customWidth=\"1\"/>"
           "<col min=\"10\" max=\"10\" width=\"82\" customWidth=\"1\"/>"
           "<col min=\"11\" max=\"11\" width=\"24\" customWidth=\"1\"/>"
           "<col min=\"12\" max=\"12\" width=\"14\" customWidth=\"1\"/></cols><sheetData>"
           "<row r=\"1\" ht=\"22\" customHeight=\"1\">"
           "<c r=\"A1\" s=\"1\" t=\"inlineStr\"><is><t>门店</t></is></c>"
           "<c r=\"B1\" s=\"1\" t=\"inlineStr\"><is><t>一级分类</t></is></c>"
           "<c r=\"C1\" s=\"1\" t=\"inlineStr\"><is><t>二级分类</t></is></c>"
           "<c r=\"D1\" s=\"1\" t=\"inlineStr\"><is><t>商品图片</t></is></c>"
           "<c r=\"E1\" s=\"1\" t=\"inlineStr\"><is><t>商品名称</t></is></c>"
           "<c r=\"F1\" s=\"1\" t=\"inlineStr\"><is><t>原价</t></is></c>"
           "<c r=\"G1\" s=\"1\" t=\"inlineStr\"><is><t>活动价</t></is></c>"
           "<c r=\"H1\" s=\"1\" t=\"inlineStr\"><is><t>销量</t></is></c>"
           "<c r=\"I1\" s=\"1\" t=\"inlineStr\"><is><t>销量原文</t></is></c>"
           "<c r=\"J1\" s=\"1\" t=\"inlineStr\"><is><t>商品图片路径</t></is></c>"
           "<c r=\"K1\" s=\"1\" t=\"inlineStr\"><is><t>采集时间</t></is></c>"
           "<c r=\"L1\" s=\"1\" t=\"inlineStr\"><is><t>识别置信度</t></is></c></row>";
}

std::string worksheetTail(int lastRow, bool drawing) {
    return "</sheetData><autoFilter ref=\"A1:L" + std::to_string(lastRow) + "\"/>" +
           (drawing ? "<drawing r:id=\"rId1\"/>" : "") + "</worksheet>";
}

const std::string kStyles =
    kDeclaration + "<styleSheet xmlns=\"" + kMain +
    "\"><numFmts count=\"1\"><numFmt numFmtId=\"164\" formatCode=\"0.00\"/></numFmts>"
    "<fonts count=\"2\"><font><sz val=\"11\"/><name val=\"Aptos\"/></font><font><b/><sz val=\"11\"/><name val=\"Aptos\"/>"
    "</font></fonts><fills count=\"4\"><fill><patternFill patternType=\"none\"/></fill><fill><patternFill "
    "patternType=\"gray125\"/></fill><fill><patternFill patternType=\"solid\"><fgColor rgb=\"FFFFFF00\"/><bgColor "
    "indexed=\"64\"/></patternFill></fill><fill><patternFill patternType=\"solid\"><fgColor rgb=\"FFD9EAF7\"/><bgColor "
    "indexed=\"64\"/></patternFill></fill></fills><borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/>"
    "</border></borders><cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/>"
    "</cellStyleXfs><cellXfs count=\"5\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" "
    "applyAlignment=\"1\"><alignment horizontal=\"left\"/></xf><xf numFmtId=\"0\" fontId=\"1\" fillId=\"3\" "
    "borderId=\"0\" xfId=\"0\" applyFont=\"1\" applyFill=\"1\" applyAlignment=\"1\"><alignment horizontal=\"center\"/>"
    "</xf><xf numFmtId=\"0\" fontId=\"0\" fillId=\"2\" borderId=\"0\" xfId=\"0\" applyFill=\"1\"/><xf "
    "numFmtId=\"164\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\" applyAlignment=\"1\">"
    "<alignment horizontal=\"right\"/></xf><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" "
    "applyAlignment=\"1\"><alignment horizontal=\"right\"/></xf></cellXfs><cellStyles count=\"1\"><cellStyle "
    "name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles></styleSheet>";

// Width and height of a PNG, or {0, 0} when it is not one.
std::pair<int, int> pngSize(const std::string& bytes) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return {0, 0};
    std::pair<int, int> size{static_cast<int>(image.width), static_cast<int>(image.height)};
    png_image_free(&image);
    return size;
}

std::string pictureName(const std::string& bytes) { return exportsupport::sha256Hex(bytes) + ".webp"; }

// Runs `body` and answers the ExcelExporterError it throws.
std::optional<ExcelExporterError> exporterError(const std::function<void()>& body) {
    try {
        body();
    } catch (const ExcelExporterError& e) {
        return e;
    }
    return std::nullopt;
}

class ExcelExporterTest : public ::testing::Test {
protected:
    ExportScratch scratch;
    fs::path destination() const { return scratch.exportFolder / "商品.xlsx"; }
    fs::path pictures() const { return scratch.exportFolder / "商品图片"; }
};

// MARK: - Package contents

TEST_F(ExcelExporterTest, EmptyExportHasTheSixFixedPartsAndAnEmptyPictureFolder) {
    // The images root is never opened without rows: a missing one is fine.
    auto written = ExcelExporter().exportWorkbook({}, scratch.root / "no-such-run", destination());
    EXPECT_EQ(written, destination());

    EXPECT_THAT(archiveNames(destination()),
                ElementsAre("[Content_Types].xml", "_rels/.rels", "xl/workbook.xml", "xl/_rels/workbook.xml.rels",
                            "xl/styles.xml", "xl/worksheets/sheet1.xml"));
    EXPECT_EQ(readPart(destination(), "[Content_Types].xml"),
              kDeclaration +
                  "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default "
                  "Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/><Default "
                  "Extension=\"xml\" ContentType=\"application/xml\"/><Override PartName=\"/xl/workbook.xml\" "
                  "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/><Override "
                  "PartName=\"/xl/styles.xml\" "
                  "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/><Override "
                  "PartName=\"/xl/worksheets/sheet1.xml\" "
                  "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/></Types>");
    EXPECT_EQ(readPart(destination(), "_rels/.rels"),
              kDeclaration + "<Relationships xmlns=\"" + kPkgRel + "\"><Relationship Id=\"rId1\" Type=\"" + kRel +
                  "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>");
    EXPECT_EQ(readPart(destination(), "xl/workbook.xml"),
              kDeclaration + "<workbook xmlns=\"" + kMain + "\" xmlns:r=\"" + kRel +
                  "\"><sheets><sheet name=\"商品\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>");
    EXPECT_EQ(readPart(destination(), "xl/_rels/workbook.xml.rels"),
              kDeclaration + "<Relationships xmlns=\"" + kPkgRel + "\"><Relationship Id=\"rId1\" Type=\"" + kRel +
                  "/worksheet\" Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId2\" Type=\"" + kRel +
                  "/styles\" Target=\"styles.xml\"/></Relationships>");
    EXPECT_EQ(readPart(destination(), "xl/styles.xml"), kStyles);
    EXPECT_EQ(readPart(destination(), "xl/worksheets/sheet1.xml"), worksheetHead(1, false) + worksheetTail(1, false));

    EXPECT_TRUE(fs::is_directory(pictures()));
    EXPECT_TRUE(fs::is_empty(pictures()));
    EXPECT_THAT(scratch.stagingLeftovers(), IsEmpty());
}

TEST_F(ExcelExporterTest, OneRowPackageIsWrittenByteForByte) {
    const std::string picture = makeWebP(200, 100, {200, 30, 30});
    auto row = makeRow(scratch.storePicture(picture, pictureName(picture)));
    const std::string name = pictureName(picture);

    ExcelExporter().exportWorkbook({row}, scratch.runFolder, destination());

    EXPECT_THAT(archiveNames(destination()),
                ElementsAre("[Content_Types].xml", "_rels/.rels", "xl/workbook.xml", "xl/_rels/workbook.xml.rels",
                            "xl/styles.xml", "xl/worksheets/sheet1.xml", "xl/drawings/", "xl/drawings/drawing1.xml",
                            "xl/drawings/_rels/", "xl/drawings/_rels/drawing1.xml.rels", "xl/media/",
                            "xl/media/image1.png", "xl/worksheets/_rels/", "xl/worksheets/_rels/sheet1.xml.rels"));
    EXPECT_THAT(readPart(destination(), "[Content_Types].xml"),
                HasSubstr("<Default Extension=\"xml\" ContentType=\"application/xml\"/><Default Extension=\"png\" "
                          "ContentType=\"image/png\"/><Override PartName=\"/xl/drawings/drawing1.xml\" "
                          "ContentType=\"application/vnd.openxmlformats-officedocument.drawing+xml\"/><Override "
                          "PartName=\"/xl/workbook.xml\""));
    const std::string expectedRow =
        "<row r=\"2\" ht=\"72\" customHeight=\"1\">"
        "<c r=\"A2\" s=\"0\" t=\"inlineStr\"><is><t>测试门店</t></is></c>"
        "<c r=\"B2\" s=\"0\" t=\"inlineStr\"><is><t>热销</t></is></c>"
        "<c r=\"C2\" s=\"0\" t=\"inlineStr\"><is><t>饮料</t></is></c>"
        "<c r=\"D2\" s=\"0\"/>"
        "<c r=\"E2\" s=\"0\" t=\"inlineStr\"><is><t>可口可乐 330ml</t></is></c>"
        "<c r=\"F2\" s=\"3\"><v>3.5</v></c>"
        "<c r=\"G2\" s=\"3\"><v>2.99</v></c>"
        "<c r=\"H2\" s=\"4\"><v>120</v></c>"
        "<c r=\"I2\" s=\"0\" t=\"inlineStr\"><is><t>月售120</t></is></c>"
        "<c r=\"J2\" s=\"0\" t=\"inlineStr\"><is><t>商品图片/" +
        name +
        "</t></is></c>"
        "<c r=\"K2\" s=\"0\" t=\"inlineStr\"><is><t>2024-03-05T07:08:09Z</t></is></c>"
        "<c r=\"L2\" s=\"4\"><v>0.95</v></c></row>";
    EXPECT_EQ(readPart(destination(), "xl/worksheets/sheet1.xml"),
              worksheetHead(2, true) + expectedRow + worksheetTail(2, true));
    EXPECT_EQ(readPart(destination(), "xl/worksheets/_rels/sheet1.xml.rels"),
              kDeclaration + "<Relationships xmlns=\"" + kPkgRel + "\"><Relationship Id=\"rId1\" Type=\"" + kRel +
                  "/drawing\" Target=\"../drawings/drawing1.xml\"/></Relationships>");
    EXPECT_EQ(readPart(destination(), "xl/drawings/drawing1.xml"),
              kDeclaration +
                  "<xdr:wsDr xmlns:xdr=\"http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing\" "
                  "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" xmlns:r=\"" +
                  kRel +
                  "\"><xdr:twoCellAnchor editAs=\"oneCell\"><xdr:from><xdr:col>3</xdr:col><xdr:colOff>0</xdr:colOff>"
                  "<xdr:row>1</xdr:row><xdr:rowOff>228600</xdr:rowOff></xdr:from><xdr:to><xdr:col>3</xdr:col>"
                  "<xdr:colOff>914400</xdr:colOff><xdr:row>1</xdr:row><xdr:rowOff>685800</xdr:rowOff></xdr:to>"
                  "<xdr:pic><xdr:nvPicPr><xdr:cNvPr id=\"1\" name=\"Product Image 1\"/><xdr:cNvPicPr><a:picLocks "
                  "noChangeAspect=\"1\"/></xdr:cNvPicPr></xdr:nvPicPr><xdr:blipFill><a:blip r:embed=\"rId1\"/>"
                  "<a:stretch><a:fillRect/></a:stretch></xdr:blipFill><xdr:spPr><a:prstGeom prst=\"rect\"><a:avLst/>"
                  "</a:prstGeom></xdr:spPr></xdr:pic><xdr:clientData/></xdr:twoCellAnchor></xdr:wsDr>");
    EXPECT_EQ(readPart(destination(), "xl/drawings/_rels/drawing1.xml.rels"),
              kDeclaration + "<Relationships xmlns=\"" + kPkgRel + "\"><Relationship Id=\"rId1\" Type=\"" + kRel +
                  "/image\" Target=\"../media/image1.png\"/></Relationships>");
    EXPECT_EQ(pngSize(readPart(destination(), "xl/media/image1.png")), (std::pair<int, int>{200, 100}));

    // Column J names a real file beside the workbook, holding the stored bytes.
    EXPECT_EQ(readFile(pictures() / name), picture);
    EXPECT_THAT(scratch.stagingLeftovers(), IsEmpty());
}

TEST_F(ExcelExporterTest, RowsStyleAndRenderTheirValues) {
    const std::string picture = makeWebP(10, 10, {0, 0, 255});
    const std::string path = scratch.storePicture(picture, pictureName(picture));
    const ExcelExporter exporter;
    const std::string image = "商品图片/x.webp";

    struct Case {
        const char* what;
        std::function<void(ExportRow&)> change;
        std::vector<std::string> expectedCells;
    };
    const std::vector<Case> cases = {
        {"below the threshold every cell is yellow",
         [](ExportRow& r) { r.confidence = 0.79; },
         {"<c r=\"A2\" s=\"2\" t=\"inlineStr\">", "<c r=\"D2\" s=\"2\"/>", "<c r=\"F2\" s=\"2\"><v>3.5</v></c>",
          "<c r=\"G2\" s=\"2\"><v>2.99</v></c>", "<c r=\"H2\" s=\"2\"><v>120</v></c>",
          "<c r=\"L2\" s=\"2\"><v>0.79</v></c>"}},
        {"exactly the threshold is a normal row",
         [](ExportRow& r) { r.confidence = 0.8; },
         {"<c r=\"A2\" s=\"0\" t=\"inlineStr\">", "<c r=\"F2\" s=\"3\">", "<c r=\"L2\" s=\"4\"><v>0.8</v></c>"}},
        {"absent values give empty cells with the row's style",
         [](ExportRow& r) {
             r.activityPriceCents.reset();
             r.salesCount.reset();
             r.salesRaw.reset();
         },
         {"<c r=\"G2\" s=\"3\"/>", "<c r=\"H2\" s=\"4\"/>", "<c r=\"I2\" s=\"0\"/>"}},
        {"absent values in a yellow row",
         [](ExportRow& r) {
             r.confidence = 0.1;
             r.activityPriceCents.reset();
             r.salesCount.reset();
             r.salesRaw.reset();
         },
         {"<c r=\"G2\" s=\"2\"/>", "<c r=\"H2\" s=\"2\"/>", "<c r=\"I2\" s=\"2\"/>"}},
        {"stored categories win over the label",
         [](ExportRow& r) {
             r.storedPrimaryCategory = "主食";
             r.storedSecondaryCategory = "面";
         },
         {"<c r=\"B2\" s=\"0\" t=\"inlineStr\"><is><t>主食</t></is></c>",
          "<c r=\"C2\" s=\"0\" t=\"inlineStr\"><is><t>面</t></is></c>"}},
        {"a primary-only label has an empty secondary",
         [](ExportRow& r) { r.category = "热销"; },
         {"<c r=\"B2\" s=\"0\" t=\"inlineStr\"><is><t>热销</t></is></c>",
          "<c r=\"C2\" s=\"0\" t=\"inlineStr\"><is><t/></is></c>"}},
        {"leading and trailing white space is preserved, inner is not marked",
         [](ExportRow& r) {
             r.productName = " 可乐";
             r.storeName = "店\n";
             r.salesRaw = "月 售";
         },
         {"<c r=\"E2\" s=\"0\" t=\"inlineStr\"><is><t xml:space=\"preserve\"> 可乐</t></is></c>",
          "<c r=\"A2\" s=\"0\" t=\"inlineStr\"><is><t xml:space=\"preserve\">店\n</t></is></c>",
          "<c r=\"I2\" s=\"0\" t=\"inlineStr\"><is><t>月 售</t></is></c>"}},
        {"markup characters are escaped and characters XML forbids are dropped",
         [](ExportRow& r) {
             r.salesRaw = "<b>&'\"";
             r.productName = "可\x01乐\xEF\xBF\xBF";
         },
         {"<t>&lt;b&gt;&amp;&apos;&quot;</t>", "<c r=\"E2\" s=\"0\" t=\"inlineStr\"><is><t>可乐</t></is></c>"}},
        {"amounts are decimals with the fewest digits",
         [](ExportRow& r) {
             r.regularPriceCents = 0;
             r.activityPriceCents = -150;
         },
         {"<c r=\"F2\" s=\"3\"><v>0</v></c>", "<c r=\"G2\" s=\"3\"><v>-1.5</v></c>"}},
        {"times are whole seconds in UTC",
         [](ExportRow& r) { r.capturedAt = 0.999; },
         {"<t>1970-01-01T00:00:00Z</t>"}},
    };
    for (const auto& c : cases) {
        auto row = makeRow(path);
        c.change(row);
        const std::string xml = exporter.dataRowXML(row, image, 2);
        for (const auto& cell : c.expectedCells) EXPECT_THAT(xml, HasSubstr(cell)) << c.what;
        size_t cells = 0;
        for (size_t at = xml.find("<c "); at != std::string::npos; at = xml.find("<c ", at + 1)) ++cells;
        EXPECT_EQ(cells, 12u) << c.what;
    }
}

TEST(ExcelValueText, AmountsConfidencesAndEscapes) {
    const std::vector<std::pair<int64_t, std::string>> amounts = {
        {1234, "12.34"}, {1205, "12.05"}, {1250, "12.5"}, {1200, "12"}, {5, "0.05"},  {0, "0"},
        {7, "0.07"},     {70, "0.7"},     {-1, "-0.01"},  {-50, "-0.5"}, {-100, "-1"}, {-150, "-1.5"},
        {std::numeric_limits<int64_t>::min(), "-92233720368547758.08"},
    };
    for (const auto& [cents, text] : amounts) EXPECT_EQ(ExcelExporter::decimalCents(cents), text) << cents;

    const std::vector<std::pair<double, std::string>> numbers = {
        {0.95, "0.95"},     {1.0, "1.0"},        {0.0, "0.0"},        {0.0001, "0.0001"},
        {0.00001, "1e-05"}, {1.5e-7, "1.5e-07"}, {0.1 + 0.2, "0.30000000000000004"},
        {123.0, "123.0"},   {-0.25, "-0.25"},
        {std::nan(""), "nan"}, {INFINITY, "inf"}, {-INFINITY, "-inf"},
    };
    for (const auto& [value, text] : numbers) EXPECT_EQ(ExcelExporter::decimalText(value), text) << text;

    EXPECT_EQ(ExcelExporter::xmlEscape("a\tb\nc\rd"), "a\tb\nc\rd");
    EXPECT_EQ(ExcelExporter::xmlEscape("x\x1Fy\xEF\xBF\xBEz"), "xyz");
    // Bytes that are not UTF-8 become U+FFFD rather than breaking the part.
    EXPECT_EQ(ExcelExporter::xmlEscape("a\xFF"), "a\xEF\xBF\xBD");
}

TEST_F(ExcelExporterTest, RowsSharingPictureBytesShareOneMediaFileAndRelationship) {
    const std::string red = makeWebP(40, 40, {255, 0, 0});
    const std::string green = makeWebP(30, 60, {0, 255, 0});
    // The same red bytes under a second stored name still make one media file.
    auto rows = std::vector<ExportRow>{makeRow(scratch.storePicture(red, pictureName(red))),
                                       makeRow(scratch.storePicture(green, pictureName(green))),
                                       makeRow(scratch.storePicture(red, "copy-of-red.webp"))};

    ExcelExporter().exportWorkbook(rows, scratch.runFolder, destination());

    auto names = archiveNames(destination());
    EXPECT_EQ(std::count(names.begin(), names.end(), "xl/media/image1.png"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "xl/media/image2.png"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "xl/media/image3.png"), 0);
    EXPECT_EQ(pngSize(readPart(destination(), "xl/media/image2.png")), (std::pair<int, int>{30, 60}));

    const std::string drawing = readPart(destination(), "xl/drawings/drawing1.xml");
    std::vector<std::string> embeds, shapes;
    for (size_t at = drawing.find("r:embed=\""); at != std::string::npos; at = drawing.find("r:embed=\"", at + 1))
        embeds.push_back(drawing.substr(at + 9, drawing.find('"', at + 9) - at - 9));
    for (size_t at = drawing.find("<xdr:from>"); at != std::string::npos; at = drawing.find("<xdr:from>", at + 1)) {
        size_t row = drawing.find("<xdr:row>", at) + 9;
        shapes.push_back(drawing.substr(row, drawing.find('<', row) - row));
    }
    EXPECT_THAT(embeds, ElementsAre("rId1", "rId2", "rId1"));
    EXPECT_THAT(shapes, ElementsAre("1", "2", "3"));
    EXPECT_THAT(drawing, HasSubstr("id=\"3\" name=\"Product Image 3\""));
    EXPECT_EQ(readPart(destination(), "xl/drawings/_rels/drawing1.xml.rels"),
              kDeclaration + "<Relationships xmlns=\"" + kPkgRel + "\"><Relationship Id=\"rId1\" Type=\"" + kRel +
                  "/image\" Target=\"../media/image1.png\"/><Relationship Id=\"rId2\" Type=\"" + kRel +
                  "/image\" Target=\"../media/image2.png\"/></Relationships>");

    // Column J names the content address, so the third row points at the red picture's file.
    const std::string sheet = readPart(destination(), "xl/worksheets/sheet1.xml");
    EXPECT_THAT(sheet, HasSubstr("<c r=\"J4\" s=\"0\" t=\"inlineStr\"><is><t>商品图片/" + pictureName(red) + "</t>"));
    std::vector<std::string> installed;
    for (const auto& entry : fs::directory_iterator(pictures())) installed.push_back(entry.path().filename().string());
    std::sort(installed.begin(), installed.end());
    std::vector<std::string> expected{pictureName(red), pictureName(green)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(installed, expected);
}

TEST(EmbeddedExcelImages, PicturesAreFittedAndCentredInTheBox) {
    struct Case {
        int width, height;
        int64_t fromCol, fromRow, toCol, toRow;
    };
    const int64_t box = 914400;
    const int64_t cy11x10 = std::llround(914400.0 * 10 / 11);
    const std::vector<Case> cases = {
        {200, 100, 0, box / 4, box, box * 3 / 4},
        {100, 200, box / 4, 0, box * 3 / 4, box},
        {96, 96, 0, 0, box, box},
        {48, 48, 0, 0, box, box},
        {11, 10, 0, (box - cy11x10) / 2, box, (box - cy11x10) / 2 + cy11x10},
    };
    for (const auto& c : cases) {
        EmbeddedExcelImagePackage package;
        package.drawingTargets = {"../media/image1.png"};
        package.pixelSizes = {{c.width, c.height}};
        const std::string xml = package.drawingXML();
        const std::string expected = "<xdr:from><xdr:col>3</xdr:col><xdr:colOff>" + std::to_string(c.fromCol) +
                                     "</xdr:colOff><xdr:row>1</xdr:row><xdr:rowOff>" + std::to_string(c.fromRow) +
                                     "</xdr:rowOff></xdr:from><xdr:to><xdr:col>3</xdr:col><xdr:colOff>" +
                                     std::to_string(c.toCol) + "</xdr:colOff><xdr:row>1</xdr:row><xdr:rowOff>" +
                                     std::to_string(c.toRow) + "</xdr:rowOff></xdr:to>";
        EXPECT_THAT(xml, HasSubstr(expected)) << c.width << "x" << c.height;
    }
}

TEST_F(ExcelExporterTest, PicturesWithAlphaKeepIt) {
    const std::string picture = makeWebP(64, 32, {10, 120, 10}, /*alpha=*/true);
    std::string png;
    int width = 0, height = 0;
    ASSERT_TRUE(EmbeddedExcelImages::convertWebPToPNG(picture, png, width, height));
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size()));
    EXPECT_TRUE(image.format & PNG_FORMAT_FLAG_ALPHA);
    EXPECT_EQ(image.width, 64u);
    png_image_free(&image);
}

// MARK: - Replacing and reusing

TEST_F(ExcelExporterTest, ASecondExportReplacesTheWorkbookAndReusesInstalledPictures) {
    const std::string picture = makeWebP(20, 20, {1, 2, 3});
    const auto path = scratch.storePicture(picture, pictureName(picture));
    writeFile(destination(), "the previous workbook");

    ExcelExporter().exportWorkbook({makeRow(path)}, scratch.runFolder, destination());
    struct stat first {};
    ASSERT_EQ(::stat((pictures() / pictureName(picture)).c_str(), &first), 0);

    ExcelExporter().exportWorkbook({makeRow(path), makeRow(path)}, scratch.runFolder, destination());
    struct stat second {};
    ASSERT_EQ(::stat((pictures() / pictureName(picture)).c_str(), &second), 0);
    EXPECT_EQ(first.st_ino, second.st_ino);  // reused, not rewritten
    EXPECT_THAT(readPart(destination(), "xl/worksheets/sheet1.xml"), HasSubstr("<dimension ref=\"A1:L3\"/>"));
    EXPECT_THAT(scratch.stagingLeftovers(), IsEmpty());
}

TEST_F(ExcelExporterTest, TheDestinationIsReturnedExactlyAsGiven) {
    const fs::path given = scratch.exportFolder / "." / "sub" / ".." / "book.xlsx";
    EXPECT_EQ(ExcelExporter().exportWorkbook({}, scratch.runFolder, given), given);
    EXPECT_TRUE(fs::is_regular_file(scratch.exportFolder / "book.xlsx"));
}

TEST_F(ExcelExporterTest, ARelativeDestinationIsTakenFromTheCurrentFolder) {
    const std::string picture = makeWebP(16, 16, {4, 5, 6});
    const auto path = scratch.storePicture(picture, pictureName(picture));
    const fs::path previous = fs::current_path();
    fs::current_path(scratch.root);
    const fs::path given = fs::path("out") / "." / "相对.xlsx";
    std::string failure;
    fs::path returned;
    try {
        returned = ExcelExporter().exportWorkbook({makeRow(path)}, scratch.runFolder, given);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    fs::current_path(previous);
    ASSERT_EQ(failure, "");
    EXPECT_EQ(returned, given);
    EXPECT_THAT(archiveNames(scratch.exportFolder / "相对.xlsx"), ::testing::Contains("xl/worksheets/sheet1.xml"));
    EXPECT_EQ(readFile(pictures() / pictureName(picture)), picture);
    EXPECT_THAT(scratch.stagingLeftovers(), IsEmpty());
}

// A killed export leaves its staging items; the next export into the folder removes them, but
// never those of an export still under way there (it holds the folder's shared lock).
TEST_F(ExcelExporterTest, StagingLeftByAKilledExportIsRemovedByTheNextOne) {
    const std::string base = std::string(ExcelExporter::stagingPrefix) + Uuid::random().uppercaseString();
    auto leaveStaging = [&] {
        fs::create_directories(scratch.exportFolder / (base + "-ooxml") / "xl");
        writeFile(scratch.exportFolder / (base + "-ooxml") / "xl" / "workbook.xml", "<workbook/>");
        fs::create_directories(scratch.exportFolder / (base + "-images"));
        writeFile(scratch.exportFolder / (base + "-images") / "a.webp", "picture");
        writeFile(scratch.exportFolder / (base + ".xlsx"), "half an archive");
        fs::create_directories(pictures());
        writeFile(pictures() / (base + ".tmp"), "half a picture");
    };
    auto sortedLeftovers = [&] {
        auto names = scratch.stagingLeftovers();
        std::sort(names.begin(), names.end());
        return names;
    };
    writeFile(scratch.exportFolder / ".keep", "not ours");
    leaveStaging();
    const auto leftovers = sortedLeftovers();
    ASSERT_EQ(leftovers.size(), 5u);  // the four items and ".keep"

    const int running = ::open(scratch.exportFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(::flock(running, LOCK_SH), 0);
    ExcelExporter().exportWorkbook({}, scratch.runFolder, destination());
    EXPECT_EQ(sortedLeftovers(), leftovers);
    ::close(running);

    ExcelExporter().exportWorkbook({}, scratch.runFolder, destination());
    EXPECT_EQ(scratch.stagingLeftovers(), std::vector<std::string>{(scratch.exportFolder / ".keep").string()});
    EXPECT_TRUE(fs::is_regular_file(destination()));
}

TEST_F(ExcelExporterTest, ConcurrentExportsIntoOneFolderBothSucceed) {
    const std::string a = makeWebP(30, 30, {250, 0, 0}), b = makeWebP(30, 30, {0, 0, 250});
    std::vector<ExportRow> rows{makeRow(scratch.storePicture(a, pictureName(a))),
                                makeRow(scratch.storePicture(b, pictureName(b)))};
    std::exception_ptr errors[4];
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            try {
                ExcelExporter().exportWorkbook(rows, scratch.runFolder, scratch.exportFolder / ("book" + std::to_string(i % 2) + ".xlsx"));
            } catch (...) {
                errors[i] = std::current_exception();
            }
        });
    }
    for (auto& t : threads) t.join();
    for (auto& e : errors) {
        try {
            if (e) std::rethrow_exception(e);
        } catch (const std::exception& failure) {
            ADD_FAILURE() << failure.what();
        }
    }
    EXPECT_EQ(readFile(pictures() / pictureName(a)), a);
    EXPECT_EQ(readFile(pictures() / pictureName(b)), b);
    EXPECT_THAT(scratch.stagingLeftovers(), IsEmpty());
}

// MARK: - Bad inputs

struct BadInput {
    const char* what;
    // Prepares the scratch folder and answers the rows and the destination to export.
    std::function<std::pair<std::vector<ExportRow>, fs::path>(ExportScratch&)> arrange;
    ExcelExporterError::Case expectedCase;
    std::function<std::string(ExportScratch&)> expectedDescription;
};

std::string storedPicture(ExportScratch& s, Rgb colour = {9, 9, 9}) {
    const std::string bytes = makeWebP(12, 12, colour);
    return s.storePicture(bytes, pictureName(bytes));
}

fs::path defaultDestination(ExportScratch& s) { return s.exportFolder / "商品.xlsx"; }

const std::vector<BadInput>& badInputs() {
    using C = ExcelExporterError::Case;
    static const std::vector<BadInput> table = {
        {"missing parent folder",
         [](ExportScratch& s) { return std::pair{std::vector<ExportRow>{}, s.exportFolder / "missing" / "a.xlsx"}; },
         C::invalidDestination,
         [](ExportScratch& s) { return "导出位置无效：" + (s.exportFolder / "missing" / "a.xlsx").string(); }},
        {"destination is the picture folder",
         [](ExportScratch& s) { return std::pair{std::vector<ExportRow>{}, s.exportFolder / "商品图片"}; },
         C::invalidDestination, [](ExportScratch& s) { return "导出位置无效：" + (s.exportFolder / "商品图片").string(); }},
        {"destination is an existing folder",
         [](ExportScratch& s) {
             fs::create_directory(s.exportFolder / "folder.xlsx");
             return std::pair{std::vector<ExportRow>{}, s.exportFolder / "folder.xlsx"};
         },
         C::invalidDestination, [](ExportScratch& s) { return "导出位置无效：" + (s.exportFolder / "folder.xlsx").string(); }},
        {"picture folder name taken by a symbolic link",
         [](ExportScratch& s) {
             fs::create_directory(s.root / "elsewhere");
             fs::create_directory_symlink(s.root / "elsewhere", s.exportFolder / "商品图片");
             return std::pair{std::vector<ExportRow>{makeRow(storedPicture(s))}, defaultDestination(s)};
         },
         C::invalidDestination, [](ExportScratch&) { return std::string("导出位置无效：商品图片"); }},
        {"missing run folder",
         [](ExportScratch& s) {
             fs::remove_all(s.runFolder);
             return std::pair{std::vector<ExportRow>{makeRow("images/a.webp")}, defaultDestination(s)};
         },
         C::invalidImagesRoot, [](ExportScratch& s) { return "图片根目录无效：" + s.runFolder.string(); }},
        {"empty picture path", [](ExportScratch& s) { return std::pair{std::vector<ExportRow>{makeRow("")}, defaultDestination(s)}; },
         C::invalidImagePath, [](ExportScratch&) { return std::string("商品图片路径无效："); }},
        {"absolute picture path",
         [](ExportScratch& s) { return std::pair{std::vector<ExportRow>{makeRow("/etc/passwd")}, defaultDestination(s)}; },
         C::invalidImagePath, [](ExportScratch&) { return std::string("商品图片路径无效：/etc/passwd"); }},
        {"home-relative picture path",
         [](ExportScratch& s) { return std::pair{std::vector<ExportRow>{makeRow("~/a.webp")}, defaultDestination(s)}; },
         C::invalidImagePath, [](ExportScratch&) { return std::string("商品图片路径无效：~/a.webp"); }},
        {"picture path climbing out",
         [](ExportScratch& s) {
             return std::pair{std::vector<ExportRow>{makeRow("images/../../secret.webp")}, defaultDestination(s)};
         },
         C::invalidImagePath, [](ExportScratch&) { return std::string("商品图片路径无效：images/../../secret.webp"); }},
        {"picture path with an empty component",
         [](ExportScratch& s) { return std::pair{std::vector<ExportRow>{makeRow("images//a.webp")}, defaultDestination(s)}; },
         C::invalidImagePath, [](ExportScratch&) { return std::string("商品图片路径无效：images//a.webp"); }},
        {"picture path with a dot component",
         [](ExportScratch& s) { return std::pair{std::vector<ExportRow>{makeRow("./images/a.webp")}, defaultDestination(s)}; },
         C::invalidImagePath, [](ExportScratch&) { return std::string("商品图片路径无效：./images/a.webp"); }},
        {"symbolic-link picture",
         [](ExportScratch& s) {
             const std::string bytes = makeWebP(8, 8, {1, 1, 1});
             writeFile(s.root / "outside.webp", bytes);
             fs::create_symlink(s.root / "outside.webp", s.runFolder / "images" / "link.webp");
             return std::pair{std::vector<ExportRow>{makeRow("images/link.webp")}, defaultDestination(s)};
         },
         C::imageMissingOrNotRegular, [](ExportScratch&) { return std::string("商品图片不存在或不是普通文件：images/link.webp"); }},
        {"picture behind a symbolic-link folder",
         [](ExportScratch& s) {
             const std::string bytes = makeWebP(8, 8, {1, 1, 1});
             writeFile(s.root / "other" / "a.webp", bytes);
             fs::create_directory_symlink(s.root / "other", s.runFolder / "linked");
             return std::pair{std::vector<ExportRow>{makeRow("linked/a.webp")}, defaultDestination(s)};
         },
         C::imageMissingOrNotRegular, [](ExportScratch&) { return std::string("商品图片不存在或不是普通文件：linked/a.webp"); }},
        {"one missing picture among good ones",
         [](ExportScratch& s) {
             return std::pair{std::vector<ExportRow>{makeRow(storedPicture(s)), makeRow("images/gone.webp")},
                              defaultDestination(s)};
         },
         C::imageMissingOrNotRegular, [](ExportScratch&) { return std::string("商品图片不存在或不是普通文件：images/gone.webp"); }},
        {"missing picture folder",
         [](ExportScratch& s) {
             fs::remove_all(s.runFolder / "images");
             return std::pair{std::vector<ExportRow>{makeRow("images/a.webp")}, defaultDestination(s)};
         },
         C::imageMissingOrNotRegular, [](ExportScratch&) { return std::string("商品图片不存在或不是普通文件：images/a.webp"); }},
        {"picture path naming a folder",
         [](ExportScratch& s) {
             fs::create_directory(s.runFolder / "images" / "dir.webp");
             return std::pair{std::vector<ExportRow>{makeRow("images/dir.webp")}, defaultDestination(s)};
         },
         C::imageMissingOrNotRegular, [](ExportScratch&) { return std::string("商品图片不存在或不是普通文件：images/dir.webp"); }},
        {"picture path naming a FIFO",
         [](ExportScratch& s) {
             ::mkfifo((s.runFolder / "images" / "fifo.webp").c_str(), 0644);
             return std::pair{std::vector<ExportRow>{makeRow("images/fifo.webp")}, defaultDestination(s)};
         },
         C::imageMissingOrNotRegular, [](ExportScratch&) { return std::string("商品图片不存在或不是普通文件：images/fifo.webp"); }},
        {"bytes that are not WebP",
         [](ExportScratch& s) {
             return std::pair{std::vector<ExportRow>{makeRow(s.storePicture("not a picture", "text.webp"))},
                              defaultDestination(s)};
         },
         C::invalidEmbeddedImage,
         [](ExportScratch&) { return "商品图片无法解码或转换为 PNG：商品图片/" + pictureName("not a picture"); }},
        {"NaN confidence",
         [](ExportScratch& s) {
             return std::pair{std::vector<ExportRow>{makeRow(storedPicture(s), std::nan(""))}, defaultDestination(s)};
         },
         C::invalidConfidence, [](ExportScratch&) { return std::string("识别置信度不是有限数值：nan"); }},
        {"infinite confidence",
         [](ExportScratch& s) {
             return std::pair{std::vector<ExportRow>{makeRow(storedPicture(s), -INFINITY)}, defaultDestination(s)};
         },
         C::invalidConfidence, [](ExportScratch&) { return std::string("识别置信度不是有限数值：-inf"); }},
        {"same-name picture with different bytes",
         [](ExportScratch& s) {
             const std::string bytes = makeWebP(12, 12, {5, 6, 7});
             writeFile(s.exportFolder / "商品图片" / pictureName(bytes), "something else");
             return std::pair{std::vector<ExportRow>{makeRow(s.storePicture(bytes, pictureName(bytes)))},
                              defaultDestination(s)};
         },
         C::atomicReplacementFailed,
         [](ExportScratch&) {
             return "无法原子替换工作簿：同名商品图片内容不一致：" + pictureName(makeWebP(12, 12, {5, 6, 7}));
         }},
    };
    return table;
}

TEST(ExcelExporterBadInput, EachFailsWithItsTextAndLeavesTheFolderAsItWas) {
    for (const auto& bad : badInputs()) {
        ExportScratch scratch;
        const fs::path previous = defaultDestination(scratch);
        writeFile(previous, "the previous workbook");
        struct stat before {};
        ASSERT_EQ(::stat(previous.c_str(), &before), 0);

        auto [rows, destination] = bad.arrange(scratch);
        auto error = exporterError([&] { ExcelExporter().exportWorkbook(rows, scratch.runFolder, destination); });

        ASSERT_TRUE(error) << bad.what;
        EXPECT_EQ(error->errorCase(), bad.expectedCase) << bad.what << ": " << error->debugDescription();
        EXPECT_EQ(error->errorDescription(), bad.expectedDescription(scratch)) << bad.what;
        struct stat after {};
        ASSERT_EQ(::stat(previous.c_str(), &after), 0) << bad.what;
        EXPECT_EQ(after.st_ino, before.st_ino) << bad.what;
        EXPECT_EQ(readFile(previous), "the previous workbook") << bad.what;
        EXPECT_THAT(scratch.stagingLeftovers(), IsEmpty()) << bad.what;
    }
}

TEST_F(ExcelExporterTest, AMismatchedPictureIsNotRemovedAndInstalledOnesStay) {
    const std::string good = makeWebP(12, 12, {1, 200, 1}), clash = makeWebP(12, 12, {200, 1, 1});
    writeFile(pictures() / pictureName(clash), "another export's different bytes");
    // Pictures install in name order; whichever comes first, the clash fails the export.
    std::vector<ExportRow> rows{makeRow(scratch.storePicture(good, pictureName(good))),
                                makeRow(scratch.storePicture(clash, pictureName(clash)))};
    auto error = exporterError([&] { ExcelExporter().exportWorkbook(rows, scratch.runFolder, destination()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), ExcelExporterError::Case::atomicReplacementFailed);
    EXPECT_EQ(readFile(pictures() / pictureName(clash)), "another export's different bytes");
    EXPECT_FALSE(fs::exists(destination()));
    if (pictureName(good) < pictureName(clash)) {
        EXPECT_EQ(readFile(pictures() / pictureName(good)), good);
    }
}

TEST_F(ExcelExporterTest, APictureFolderSwappedDuringInstallFailsTheExport) {
    const std::string picture = makeWebP(12, 12, {3, 3, 3});
    writeFile(destination(), "the previous workbook");
    ExcelExporter exporter;
    exporter.afterDestinationImagesOpen = [&] {
        fs::rename(pictures(), scratch.exportFolder / "moved");
        fs::create_directory(pictures());
    };
    auto error = exporterError([&] {
        exporter.exportWorkbook({makeRow(scratch.storePicture(picture, pictureName(picture)))}, scratch.runFolder,
                                destination());
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorDescription(), "导出位置无效：商品图片");
    EXPECT_EQ(readFile(destination()), "the previous workbook");
    EXPECT_THAT(scratch.stagingLeftovers(), IsEmpty());
}

TEST_F(ExcelExporterTest, APictureReplacedByALinkAfterValidationIsRefused) {
    const std::string picture = makeWebP(12, 12, {4, 4, 4});
    const auto path = scratch.storePicture(picture, pictureName(picture));
    writeFile(scratch.root / "secret", "not for export");
    ExcelExporter exporter;
    exporter.beforeImageTraversal = [&](const std::string& relative) {
        fs::remove(scratch.runFolder / relative);
        fs::create_symlink(scratch.root / "secret", scratch.runFolder / relative);
    };
    auto error = exporterError([&] { exporter.exportWorkbook({makeRow(path)}, scratch.runFolder, destination()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), ExcelExporterError::Case::imageMissingOrNotRegular);
    EXPECT_THAT(scratch.stagingLeftovers(), IsEmpty());
}

// MARK: - Known faults

TEST_F(ExcelExporterTest, AFailedCleanupIsReportedWithoutASecondFailurePrefix) {
    const auto path = scratch.storePicture("not a picture", "bad.webp");
    ExcelExporter exporter;
    exporter.stagingRemover = [](const fs::path& item) {
        if (item.filename().string().ends_with("-images")) throw std::runtime_error("device busy");
        ExcelExporter::removeStagingItem(item);
    };
    auto error = exporterError([&] { exporter.exportWorkbook({makeRow(path)}, scratch.runFolder, destination()); });
    ASSERT_TRUE(error);
    ASSERT_EQ(error->errorCase(), ExcelExporterError::Case::cleanupFailed);

    auto leftovers = scratch.stagingLeftovers();
    ASSERT_EQ(leftovers.size(), 1u);
    const fs::path candidateImages = leftovers.front();
    EXPECT_TRUE(candidateImages.string().ends_with("-images"));
    const std::string primary = ExcelExporterError::invalidEmbeddedImage("商品图片/" + pictureName("not a picture"))
                                    .debugDescription();
    EXPECT_EQ(error->errorDescription(), primary + "；暂存清理失败：" + candidateImages.string() + ": device busy");
    // What the user sees after the view model's prefix.
    EXPECT_THAT("导出失败：" + error->errorDescription(), ::testing::Not(HasSubstr("导出失败：导出失败：")));
    fs::remove_all(candidateImages);
}

TEST_F(ExcelExporterTest, WithoutHardLinksPicturesAreCopied) {
    const std::string a = makeWebP(16, 16, {10, 20, 30}), b = makeWebP(16, 8, {30, 20, 10});
    std::vector<ExportRow> rows{makeRow(scratch.storePicture(a, pictureName(a))),
                                makeRow(scratch.storePicture(b, pictureName(b)))};
    ExcelExporter exporter;
    int linkAttempts = 0;
    exporter.imageLinker = [&](int, const std::string&, int) {
        ++linkAttempts;
        return EPERM;  // what vfat answers
    };
    writeFile(destination(), "the previous workbook");

    exporter.exportWorkbook(rows, scratch.runFolder, destination());
    exporter.exportWorkbook(rows, scratch.runFolder, destination());  // the copies are reused

    EXPECT_EQ(linkAttempts, 4);
    for (const auto& bytes : {a, b}) {
        struct stat info {};
        ASSERT_EQ(::stat((pictures() / pictureName(bytes)).c_str(), &info), 0);
        EXPECT_EQ(info.st_nlink, 1u);
        EXPECT_EQ(readFile(pictures() / pictureName(bytes)), bytes);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(pictures()), fs::directory_iterator()), 2);
    EXPECT_THAT(readPart(destination(), "xl/worksheets/sheet1.xml"), HasSubstr("<dimension ref=\"A1:L3\"/>"));
    EXPECT_THAT(scratch.stagingLeftovers(), IsEmpty());

    // A different file under a picture's name still fails, and is left alone.
    writeFile(pictures() / pictureName(a), "different");
    auto error = exporterError([&] { exporter.exportWorkbook(rows, scratch.runFolder, destination()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorDescription(), "无法原子替换工作簿：同名商品图片内容不一致：" + pictureName(a));
    EXPECT_EQ(readFile(pictures() / pictureName(a)), "different");
    EXPECT_THAT(scratch.stagingLeftovers(), IsEmpty());
}

TEST_F(ExcelExporterTest, OtherLinkFailuresAreSystemErrors) {
    const std::string a = makeWebP(16, 16, {10, 20, 30});
    ExcelExporter exporter;
    exporter.imageLinker = [](int, const std::string&, int) { return ENOSPC; };
    try {
        exporter.exportWorkbook({makeRow(scratch.storePicture(a, pictureName(a)))}, scratch.runFolder, destination());
        FAIL() << "expected a system error";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOSPC);
    }
    EXPECT_FALSE(fs::exists(destination()));
    EXPECT_THAT(scratch.stagingLeftovers(), IsEmpty());
}

// MARK: - The zip tools

TEST_F(ExcelExporterTest, AZipFailureReportsTheToolItsStatusAndItsOutput) {
    const std::string picture = makeWebP(12, 12, {6, 6, 6});
    ExcelExporter exporter;
    // Once staging has begun, occupy the candidate workbook's name with a folder.
    exporter.beforeImageTraversal = [&](const std::string&) {
        for (const auto& entry : fs::directory_iterator(scratch.exportFolder)) {
            const std::string name = entry.path().filename().string();
            if (name.ends_with("-ooxml"))
                fs::create_directory(scratch.exportFolder / (name.substr(0, name.size() - 6) + ".xlsx"));
        }
    };
    auto error = exporterError([&] {
        exporter.exportWorkbook({makeRow(scratch.storePicture(picture, pictureName(picture)))}, scratch.runFolder,
                                destination());
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), ExcelExporterError::Case::commandFailed);
    EXPECT_EQ(error->detail(), "/usr/bin/zip");
    EXPECT_NE(error->status(), 0);
    EXPECT_FALSE(error->output().empty());
    EXPECT_EQ(error->errorDescription(),
              "/usr/bin/zip 执行失败（" + std::to_string(error->status()) + "）：" + error->output());
    EXPECT_THAT(scratch.stagingLeftovers(), IsEmpty());
}

TEST(ProcessRunner, AFailingToolGivesItsPathStatusAndOutput) {
    ExportScratch scratch;
    writeFile(scratch.root / "broken.xlsx", "this is not an archive");
    auto error = exporterError(
        [&] { ProcessRunner().run("/usr/bin/unzip", {"-t", "-q", (scratch.root / "broken.xlsx").string()}); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->detail(), "/usr/bin/unzip");
    EXPECT_EQ(error->status(), 9);
    EXPECT_THAT(error->output(), HasSubstr("End-of-central-directory signature not found"));
    EXPECT_THAT(error->errorDescription(), ::testing::StartsWith("/usr/bin/unzip 执行失败（9）："));
}

TEST(ProcessLauncher, PassesArgumentsWithoutAShellAndRunsInTheGivenFolder) {
    ExportScratch scratch;
    const std::vector<std::string> tricky{"a b", "$(touch pwned)", "*", "'\"", ";", ""};
    auto echoed = ProcessLauncher::run("/usr/bin/printf", {"[%s]", "a b", "$(touch pwned)", "*", "'\"", ";", ""},
                                       scratch.root);
    EXPECT_EQ(echoed.status, 0);
    EXPECT_EQ(echoed.output, "[a b][$(touch pwned)][*]['\"][;][]");
    EXPECT_FALSE(fs::exists(scratch.root / "pwned"));

    auto inFolder = ProcessLauncher::run("/usr/bin/pwd", {}, scratch.root);
    EXPECT_EQ(inFolder.output, fs::canonical(scratch.root).string() + "\n");

    auto both = ProcessLauncher::run("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"});
    EXPECT_EQ(both.status, 3);
    EXPECT_EQ(both.output, "out\nerr\n");

    try {
        ProcessLauncher::run("/nonexistent/tool", {});
        FAIL() << "expected a launch failure";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOENT);
    }
}

}  // namespace
