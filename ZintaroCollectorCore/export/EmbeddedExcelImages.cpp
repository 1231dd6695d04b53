#include "export/EmbeddedExcelImages.hpp"

#include <png.h>
#include <webp/decode.h>

#include <cmath>
#include <memory>
#include <unordered_map>

#include "export/ExcelExporter.hpp"
#include "export/ExportFileSupport.hpp"
#include "support/AtomicFile.hpp"

namespace zintaro {

namespace {

constexpr const char* kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr const char* kSpreadsheetDrawingNamespace = "http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing";
constexpr const char* kDrawingMainNamespace = "http://schemas.openxmlformats.org/drawingml/2006/main";
constexpr const char* kOfficeRelationshipsNamespace = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr const char* kPackageRelationshipsNamespace = "http://schemas.openxmlformats.org/package/2006/relationships";

struct Converted {
    std::string target;
    EmbeddedExcelPixelSize size;
};

}  // namespace

namespace EmbeddedExcelImages {

namespace {

void appendToString(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::string*>(png_get_io_ptr(png));
    try {
        out->append(reinterpret_cast<const char*>(data), length);
    } catch (...) {
        png_error(png, "out of memory");
    }
}

void flushNothing(png_structp) {}

// Kept free of C++ objects with destructors: libpng reports errors by longjmp.
bool encodePNG(const uint8_t* pixels, int width, int height, bool alpha, std::string* out) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, info ? &info : nullptr);
        return false;
    }
    png_set_write_fn(png, out, appendToString, flushNothing);
    // Fastest deflate level: several times quicker than the default on photos for a few
    // per cent more bytes, which matters with thousands of pictures per export.
    png_set_compression_level(png, 1);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    const size_t stride = static_cast<size_t>(width) * (alpha ? 4 : 3);
    for (int y = 0; y < height; ++y) png_write_row(png, pixels + stride * static_cast<size_t>(y));
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

bool convertWebPToPNG(const std::string& webp, std::string& png, int& width, int& height) {
    const auto* data = reinterpret_cast<const uint8_t*>(webp.data());
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(data, webp.size(), &features) != VP8_STATUS_OK) return false;
    int w = 0, h = 0;
    const bool alpha = features.has_alpha != 0;
    std::unique_ptr<uint8_t, void (*)(void*)> pixels(
        alpha ? WebPDecodeRGBA(data, webp.size(), &w, &h) : WebPDecodeRGB(data, webp.size(), &w, &h), WebPFree);
    if (!pixels || w <= 0 || h <= 0) return false;
    std::string out;
    out.reserve(static_cast<size_t>(w) * static_cast<size_t>(h) * 2);
    if (!encodePNG(pixels.get(), w, h, alpha, &out)) return false;
    out.shrink_to_fit();  // every picture stays in memory until the package is written
    png = std::move(out);
    width = w;
    height = h;
    return true;
}

EmbeddedExcelImagePackage prepare(const std::vector<std::string>& portableImagePaths,
                                  const std::filesystem::path& candidateImages) {
    EmbeddedExcelImagePackage package;
    std::unordered_map<std::string, Converted> byDigest;
    package.drawingTargets.reserve(portableImagePaths.size());
    package.pixelSizes.reserve(portableImagePaths.size());
    for (const auto& portable : portableImagePaths) {
        const std::string name = portable.substr(portable.rfind('/') + 1);
        const std::string bytes = readWholeFile(candidateImages / name);
        const std::string digest = exportsupport::sha256Hex(bytes);
        if (auto found = byDigest.find(digest); found != byDigest.end()) {
            package.drawingTargets.push_back(found->second.target);
            package.pixelSizes.push_back(found->second.size);
            continue;
        }
        std::string png;
        int width = 0, height = 0;
        if (!convertWebPToPNG(bytes, png, width, height)) throw ExcelExporterError::invalidEmbeddedImage(portable);
        const std::string file = "image" + std::to_string(package.mediaFiles.size() + 1) + ".png";
        Converted converted{"../media/" + file, {width, height}};
        package.mediaFiles.push_back({"xl/media/" + file, std::move(png)});
        package.drawingTargets.push_back(converted.target);
        package.pixelSizes.push_back(converted.size);
        byDigest.emplace(digest, std::move(converted));
    }
    return package;
}

}  // namespace EmbeddedExcelImages

std::vector<std::pair<std::string, std::string>> EmbeddedExcelImagePackage::relationshipIDsByTarget() const {
    std::vector<std::pair<std::string, std::string>> ids;
    std::unordered_map<std::string, size_t> seen;
    for (const auto& target : drawingTargets) {
        if (seen.count(target)) continue;
        seen.emplace(target, ids.size());
        ids.emplace_back(target, "rId" + std::to_string(ids.size() + 1));
    }
    return ids;
}

std::string EmbeddedExcelImagePackage::drawingXML() const {
    using EmbeddedExcelImages::kBoxPixels;
    using EmbeddedExcelImages::kEmuPerInch;
    std::unordered_map<std::string, std::string> idOf;
    for (auto& [target, id] : relationshipIDsByTarget()) idOf.emplace(target, id);

    std::string xml = kXmlDeclaration;
    xml.reserve(xml.size() + drawingTargets.size() * 720);
    xml += "<xdr:wsDr xmlns:xdr=\"";
    xml += kSpreadsheetDrawingNamespace;
    xml += "\" xmlns:a=\"";
    xml += kDrawingMainNamespace;
    xml += "\" xmlns:r=\"";
    xml += kOfficeRelationshipsNamespace;
    xml += "\">";
    const size_t count = std::min(drawingTargets.size(), pixelSizes.size());
    for (size_t i = 0; i < count; ++i) {
        const double w = pixelSizes[i].width, h = pixelSizes[i].height;
        const double box = static_cast<double>(kBoxPixels), emu = static_cast<double>(kEmuPerInch);
        const double scale = std::min(box / w, box / h);
        const int64_t cx = std::llround((scale * w) / box * emu);
        const int64_t cy = std::llround((scale * h) / box * emu);
        const int64_t offX = std::max<int64_t>(0, (kEmuPerInch - cx) / 2);
        const int64_t offY = std::max<int64_t>(0, (kEmuPerInch - cy) / 2);
        const std::string row = std::to_string(i + 1);
        const std::string n = std::to_string(i + 1);
        xml += "<xdr:twoCellAnchor editAs=\"oneCell\"><xdr:from><xdr:col>3</xdr:col><xdr:colOff>";
        xml += std::to_string(offX);
        xml += "</xdr:colOff><xdr:row>";
        xml += row;
        xml += "</xdr:row><xdr:rowOff>";
        xml += std::to_string(offY);
        xml += "</xdr:rowOff></xdr:from><xdr:to><xdr:col>3</xdr:col><xdr:colOff>";
        xml += std::to_string(offX + cx);
        xml += "</xdr:colOff><xdr:row>";
        xml += row;
        xml += "</xdr:row><xdr:rowOff>";
        xml += std::to_string(offY + cy);
        xml += "</xdr:rowOff></xdr:to><xdr:pic><xdr:nvPicPr><xdr:cNvPr id=\"";
        xml += n;
        xml += "\" name=\"Product Image ";
        xml += n;
        xml += "\"/><xdr:cNvPicPr><a:picLocks noChangeAspect=\"1\"/></xdr:cNvPicPr></xdr:nvPicPr><xdr:blipFill><a:blip r:embed=\"";
        xml += idOf.at(drawingTargets[i]);
        xml += "\"/><a:stretch><a:fillRect/></a:stretch></xdr:blipFill><xdr:spPr><a:prstGeom prst=\"rect\"><a:avLst/>"
               "</a:prstGeom></xdr:spPr></xdr:pic><xdr:clientData/></xdr:twoCellAnchor>";
    }
    xml += "</xdr:wsDr>";
    return xml;
}

std::string EmbeddedExcelImagePackage::drawingRelationshipsXML() const {
    std::string xml = kXmlDeclaration;
    xml += "<Relationships xmlns=\"";
    xml += kPackageRelationshipsNamespace;
    xml += "\">";
    for (const auto& [target, id] : relationshipIDsByTarget()) {
        xml += "<Relationship Id=\"" + id + "\" Type=\"" + kOfficeRelationshipsNamespace + "/image\" Target=\"" + target + "\"/>";
    }
    xml += "</Relationships>";
    return xml;
}

}  // namespace zintaro
