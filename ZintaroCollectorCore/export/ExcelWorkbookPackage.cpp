// The unpacked workbook package: every part composed in memory, byte for byte, and written
// once into the staging package root that the zip tool then packs.

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <memory>

#include "export/EmbeddedExcelImages.hpp"
#include "export/ExcelExporter.hpp"
#include "export/ExportFileSupport.hpp"

namespace zintaro {

namespace fs = std::filesystem;

namespace {

constexpr const char* kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr const char* kContentTypesNamespace = "http://schemas.openxmlformats.org/package/2006/content-types";
constexpr const char* kPackageRelationshipsNamespace = "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr const char* kSpreadsheetNamespace = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr const char* kOfficeRelationshipsNamespace = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

const char* const kHeaders[12] = {"门店", "一级分类", "二级分类", "商品图片", "商品名称", "原价",
                                  "活动价", "销量", "销量原文", "商品图片路径", "采集时间", "识别置信度"};

// min, max, width of the column definitions (F and G share one).
struct ColumnWidth {
    int min, max;
    const char* width;
};
const ColumnWidth kColumnWidths[] = {{1, 1, "24"}, {2, 2, "14"},  {3, 3, "22"},  {4, 4, "13.7109375"},
                                     {5, 5, "42"}, {6, 7, "12"},  {8, 8, "10"},  {9, 9, "16"},
                                     {10, 10, "82"}, {11, 11, "24"}, {12, 12, "14"}};

enum Style { kText = 0, kHeader = 1, kLowConfidence = 2, kMoney = 3, kRightAligned = 4 };

std::string relationshipType(const char* name) { return std::string(kOfficeRelationshipsNamespace) + "/" + name; }

std::string contentTypesXML(bool hasPictures) {
    std::string xml = kXmlDeclaration;
    xml += "<Types xmlns=\"";
    xml += kContentTypesNamespace;
    xml += "\">";
    xml += "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
           "<Default Extension=\"xml\" ContentType=\"application/xml\"/>";
    if (hasPictures) {
        xml += "<Default Extension=\"png\" ContentType=\"image/png\"/>"
               "<Override PartName=\"/xl/drawings/drawing1.xml\" "
               "ContentType=\"application/vnd.openxmlformats-officedocument.drawing+xml\"/>";
    }
    xml += "<Override PartName=\"/xl/workbook.xml\" "
           "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
           "<Override PartName=\"/xl/styles.xml\" "
           "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>"
           "<Override PartName=\"/xl/worksheets/sheet1.xml\" "
           "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/></Types>";
    return xml;
}

std::string relationshipsXML(const std::vector<std::pair<const char*, const char*>>& typeAndTarget) {
    std::string xml = kXmlDeclaration;
    xml += "<Relationships xmlns=\"";
    xml += kPackageRelationshipsNamespace;
    xml += "\">";
    int id = 1;
    for (const auto& [type, target] : typeAndTarget) {
        xml += "<Relationship Id=\"rId" + std::to_string(id++) + "\" Type=\"" + relationshipType(type) + "\" Target=\"" +
               target + "\"/>";
    }
    xml += "</Relationships>";
    return xml;
}

std::string workbookXML() {
    std::string xml = kXmlDeclaration;
    xml += "<workbook xmlns=\"";
    xml += kSpreadsheetNamespace;
    xml += "\" xmlns:r=\"";
    xml += kOfficeRelationshipsNamespace;
    xml += "\"><sheets><sheet name=\"商品\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>";
    return xml;
}

std::string stylesXML() {
    std::string xml = kXmlDeclaration;
    xml += "<styleSheet xmlns=\"";
    xml += kSpreadsheetNamespace;
    xml += "\">";
    xml += "<numFmts count=\"1\"><numFmt numFmtId=\"164\" formatCode=\"0.00\"/></numFmts>"
           "<fonts count=\"2\"><font><sz val=\"11\"/><name val=\"Aptos\"/></font>"
           "<font><b/><sz val=\"11\"/><name val=\"Aptos\"/></font></fonts>"
           "<fills count=\"4\"><fill><patternFill patternType=\"none\"/></fill>"
           "<fill><patternFill patternType=\"gray125\"/></fill>"
           "<fill><patternFill patternType=\"solid\"><fgColor rgb=\"FFFFFF00\"/><bgColor indexed=\"64\"/></patternFill></fill>"
           "<fill><patternFill patternType=\"solid\"><fgColor rgb=\"FFD9EAF7\"/><bgColor indexed=\"64\"/></patternFill></fill>"
           "</fills>"
           "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
           "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
           "<cellXfs count=\"5\">"
           "<xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyAlignment=\"1\">"
           "<alignment horizontal=\"left\"/></xf>"
           "<xf numFmtId=\"0\" fontId=\"1\" fillId=\"3\" borderId=\"0\" xfId=\"0\" applyFont=\"1\" applyFill=\"1\" "
           "applyAlignment=\"1\"><alignment horizontal=\"center\"/></xf>"
           "<xf numFmtId=\"0\" fontId=\"0\" fillId=\"2\" borderId=\"0\" xfId=\"0\" applyFill=\"1\"/>"
           "<xf numFmtId=\"164\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\" "
           "applyAlignment=\"1\"><alignment horizontal=\"right\"/></xf>"
           "<xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyAlignment=\"1\">"
           "<alignment horizontal=\"right\"/></xf>"
           "</cellXfs><cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles>"
           "</styleSheet>";
    return xml;
}

// Unicode white space, line breaks included, of the first character or of the last one
// (a character being a grapheme cluster, judged by its first scalar).
bool startsOrEndsWithWhitespace(const std::string& value) {
    if (value.empty()) return false;
    char32_t first = 0;
    bool seen = false;
    exportsupport::forEachScalar(value, [&](char32_t c) {
        if (!seen) first = c, seen = true;
    });
    if (u_isUWhiteSpace(static_cast<UChar32>(first))) return true;

    UErrorCode status = U_ZERO_ERROR;
    thread_local std::unique_ptr<icu::BreakIterator> characters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (!characters) return false;
    std::unique_ptr<UText, decltype(&utext_close)> text(
        utext_openUTF8(nullptr, value.data(), static_cast<int64_t>(value.size()), &status), utext_close);
    if (U_FAILURE(status)) return false;
    characters->setText(text.get(), status);
    if (U_FAILURE(status)) return false;
    characters->last();
    int32_t start = characters->previous();
    if (start == icu::BreakIterator::DONE) start = 0;
    char32_t last = 0;
    bool got = false;
    exportsupport::forEachScalar(std::string_view(value).substr(static_cast<size_t>(start)), [&](char32_t c) {
        if (!got) last = c, got = true;
    });
    // The iterator keeps a reference to the text; detach it before the text goes away.
    characters->setText(icu::UnicodeString());
    return u_isUWhiteSpace(static_cast<UChar32>(last));
}

std::string columnLetter(size_t index) { return std::string(1, static_cast<char>('A' + index)); }

}  // namespace

const std::vector<std::string>& ExcelExporter::columns() {
    static const std::vector<std::string> letters{"A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L"};
    return letters;
}

const std::vector<std::string>& ExcelExporter::archiveEntries() {
    static const std::vector<std::string> entries{"[Content_Types].xml",        "_rels/.rels",
                                                  "xl/workbook.xml",           "xl/_rels/workbook.xml.rels",
                                                  "xl/styles.xml",             "xl/worksheets/sheet1.xml"};
    return entries;
}

void ExcelExporter::writePackage(const std::vector<ExportRow>& rows, const std::vector<std::string>& portableImagePaths,
                                 const fs::path& candidateImages, const fs::path& packageRoot) const {
    fs::create_directory(packageRoot / "_rels");
    fs::create_directories(packageRoot / "xl" / "_rels");
    fs::create_directory(packageRoot / "xl" / "worksheets");

    const EmbeddedExcelImagePackage images = EmbeddedExcelImages::prepare(portableImagePaths, candidateImages);
    const bool hasPictures = !images.mediaFiles.empty();
    if (hasPictures) {
        fs::create_directory(packageRoot / "xl" / "media");
        fs::create_directories(packageRoot / "xl" / "drawings" / "_rels");
        fs::create_directory(packageRoot / "xl" / "worksheets" / "_rels");
        for (const auto& media : images.mediaFiles) exportsupport::writeStagingFile(packageRoot / media.path, media.data);
    }

    // Composed before anything below is written, so a bad confidence leaves no part behind.
    const std::string worksheet = worksheetXML(rows, portableImagePaths, hasPictures);

    auto write = [&](const char* relative, const std::string& content) {
        exportsupport::writeStagingFile(packageRoot / relative, content);
    };
    write("[Content_Types].xml", contentTypesXML(hasPictures));
    write("_rels/.rels", relationshipsXML({{"officeDocument", "xl/workbook.xml"}}));
    write("xl/workbook.xml", workbookXML());
    write("xl/_rels/workbook.xml.rels", relationshipsXML({{"worksheet", "worksheets/sheet1.xml"}, {"styles", "styles.xml"}}));
    write("xl/styles.xml", stylesXML());
    write("xl/worksheets/sheet1.xml", worksheet);
    if (hasPictures) {
        write("xl/drawings/drawing1.xml", images.drawingXML());
        write("xl/drawings/_rels/drawing1.xml.rels", images.drawingRelationshipsXML());
        write("xl/worksheets/_rels/sheet1.xml.rels", relationshipsXML({{"drawing", "../drawings/drawing1.xml"}}));
    }
}

std::string ExcelExporter::worksheetXML(const std::vector<ExportRow>& rows, const std::vector<std::string>& imagePaths,
                                        bool includesDrawing) const {
    const size_t count = std::min(rows.size(), imagePaths.size());
    const std::string lastRow = std::to_string(count + 1);
    std::string xml = kXmlDeclaration;
    xml.reserve(xml.size() + 2048 + count * 1400);
    xml += "<worksheet xmlns=\"";
    xml += kSpreadsheetNamespace;
    xml += "\"";
    if (includesDrawing) {
        xml += " xmlns:r=\"";
        xml += kOfficeRelationshipsNamespace;
        xml += "\"";
    }
    xml += ">";
    xml += "<dimension ref=\"A1:L" + lastRow + "\"/>";
    xml += "<sheetViews><sheetView tabSelected=\"1\" workbookViewId=\"0\"><pane ySplit=\"1\" topLeftCell=\"A2\" "
           "activePane=\"bottomLeft\" state=\"frozen\"/><selection pane=\"bottomLeft\" activeCell=\"A2\" sqref=\"A2\"/>"
           "</sheetView></sheetViews>";
    xml += "<sheetFormatPr defaultRowHeight=\"18\"/>";
    xml += "<cols>";
    for (const auto& c : kColumnWidths) {
        xml += "<col min=\"" + std::to_string(c.min) + "\" max=\"" + std::to_string(c.max) + "\" width=\"" + c.width +
               "\" customWidth=\"1\"/>";
    }
    xml += "</cols>";
    xml += "<sheetData>";
    xml += headerRowXML();
    for (size_t i = 0; i < count; ++i) {
        if (!std::isfinite(rows[i].confidence)) throw ExcelExporterError::invalidConfidence(rows[i].confidence);
        xml += dataRowXML(rows[i], imagePaths[i], static_cast<int64_t>(i) + 2);
    }
    xml += "</sheetData>";
    xml += "<autoFilter ref=\"A1:L" + lastRow + "\"/>";
    if (includesDrawing) xml += "<drawing r:id=\"rId1\"/>";
    xml += "</worksheet>";
    return xml;
}

std::string ExcelExporter::headerRowXML() {
    std::string xml = "<row r=\"1\" ht=\"22\" customHeight=\"1\">";
    for (size_t i = 0; i < columns().size(); ++i) xml += inlineStringCell(columns()[i] + "1", kHeader, kHeaders[i]);
    xml += "</row>";
    return xml;
}

std::string ExcelExporter::dataRowXML(const ExportRow& row, const std::string& imagePath, int64_t rowNumber) const {
    const bool low = row.confidence < lowConfidenceThreshold;
    const int text = low ? kLowConfidence : kText;
    const int money = low ? kLowConfidence : kMoney;
    const int right = low ? kLowConfidence : kRightAligned;
    const std::string n = std::to_string(rowNumber);
    auto ref = [&](size_t column) { return columnLetter(column) + n; };
    std::optional<std::string> activity, sales;
    if (row.activityPriceCents) activity = decimalCents(*row.activityPriceCents);
    if (row.salesCount) sales = std::to_string(*row.salesCount);

    std::string xml = "<row r=\"" + n + "\" ht=\"72\" customHeight=\"1\">";
    xml += inlineStringCell(ref(0), text, row.storeName);
    xml += inlineStringCell(ref(1), text, row.primaryCategory());
    xml += inlineStringCell(ref(2), text, row.secondaryCategory());
    xml += "<c r=\"" + ref(3) + "\" s=\"" + std::to_string(text) + "\"/>";
    xml += inlineStringCell(ref(4), text, row.productName);
    xml += numericCell(ref(5), money, decimalCents(row.regularPriceCents));
    xml += optionalNumericCell(ref(6), money, activity);
    xml += optionalNumericCell(ref(7), right, sales);
    xml += row.salesRaw ? inlineStringCell(ref(8), text, *row.salesRaw)
                        : "<c r=\"" + ref(8) + "\" s=\"" + std::to_string(text) + "\"/>";
    xml += inlineStringCell(ref(9), text, imagePath);
    xml += inlineStringCell(ref(10), text, internetDateTime(row.capturedAt));
    xml += numericCell(ref(11), right, decimalText(row.confidence));
    xml += "</row>";
    return xml;
}

std::string ExcelExporter::inlineStringCell(const std::string& reference, int style, const std::string& value) {
    std::string xml = "<c r=\"" + reference + "\" s=\"" + std::to_string(style) + "\" t=\"inlineStr\"><is>";
    const std::string escaped = xmlEscape(value);
    const bool preserve = startsOrEndsWithWhitespace(value);
    if (escaped.empty() && !preserve) {
        xml += "<t/>";  // empty elements are self-closed
    } else {
        xml += preserve ? "<t xml:space=\"preserve\">" : "<t>";
        xml += escaped;
        xml += "</t>";
    }
    xml += "</is></c>";
    return xml;
}

std::string ExcelExporter::numericCell(const std::string& reference, int style, const std::string& value) {
    return "<c r=\"" + reference + "\" s=\"" + std::to_string(style) + "\"><v>" + value + "</v></c>";
}

std::string ExcelExporter::optionalNumericCell(const std::string& reference, int style,
                                               const std::optional<std::string>& value) {
    if (!value) return "<c r=\"" + reference + "\" s=\"" + std::to_string(style) + "\"/>";
    return numericCell(reference, style, *value);
}

std::string ExcelExporter::decimalCents(int64_t cents) {
    const int64_t whole = cents / 100;
    const int64_t remainder = cents % 100;  // carries the amount's sign
    std::string out = (cents < 0 && whole == 0) ? "-0" : std::to_string(whole);
    if (remainder != 0) {
        const int64_t r = remainder < 0 ? -remainder : remainder;
        if (r % 10 == 0) out += "." + std::to_string(r / 10);
        else out += (r < 10 ? ".0" : ".") + std::to_string(r);
    }
    return out;
}

std::string ExcelExporter::xmlEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    exportsupport::forEachScalar(text, [&](char32_t c) {
        switch (c) {
            case '"': out += "&quot;"; return;
            case '&': out += "&amp;"; return;
            case '\'': out += "&apos;"; return;
            case '<': out += "&lt;"; return;
            case '>': out += "&gt;"; return;
            default: break;
        }
        const bool allowed = c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0xD7FF) ||
                             (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
        if (allowed) exportsupport::appendUtf8(out, c);
    });
    return out;
}

std::string ExcelExporter::decimalText(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";

    // Shortest round-trip digits and the decimal exponent of the first digit.
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string scientific(buffer, end);
    std::string sign;
    if (scientific.front() == '-') sign = "-", scientific.erase(0, 1);
    const size_t e = scientific.find('e');
    std::string digits = scientific.substr(0, e);
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    const int exponent = std::stoi(scientific.substr(e + 1));

    if (exponent < -4 || std::fabs(value) > 0x1.0p54) {
        std::string out = sign + digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        const int magnitude = exponent < 0 ? -exponent : exponent;
        out += exponent < 0 ? "e-" : "e+";
        if (magnitude < 10) out += "0";
        out += std::to_string(magnitude);
        return out;
    }
    if (exponent < 0) return sign + "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    const size_t integerDigits = static_cast<size_t>(exponent) + 1;
    if (digits.size() <= integerDigits) return sign + digits + std::string(integerDigits - digits.size(), '0') + ".0";
    return sign + digits.substr(0, integerDigits) + "." + digits.substr(integerDigits);
}

std::string ExcelExporter::internetDateTime(double secondsSince1970) {
    if (!std::isfinite(secondsSince1970) || std::fabs(secondsSince1970) > 2.5e11) return {};
    const auto whole = static_cast<time_t>(std::floor(secondsSince1970));
    struct tm utc {};
    if (!gmtime_r(&whole, &utc)) return {};
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return buffer;
}

}  // namespace zintaro
