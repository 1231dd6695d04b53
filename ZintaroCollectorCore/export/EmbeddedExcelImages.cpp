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

bool convertWebPToPNG(const std::string& webp, std::string& png, int& width, int& height) {
    const auto* data = reinterpret_cast<const uint8_t*>(webp.data());
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(data, webp.size(), &features) != VP8_STATUS_OK) return false;
    int w = 0, h = 0;
    const bool alpha = features.has_alpha != 0;
    std::unique_ptr<uint8_t, void (*)(void*)> pixels(
        alpha ? WebPDecodeRGBA(data, webp.size(), &w, &h) : WebPDecodeRGB(data, webp.size(), &w, &h), WebPFree);
    if (!pixels || w <= 0 || h <= 0) return false;

    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(w);
    image.height = static_cast<png_uint_32>(h);
    image.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
    png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(image);
    std::string out(size, '\0');
    if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels.get(), 0, nullptr)) {
        png_image_free(&image);
        return false;
    }
    out.resize(size);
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
