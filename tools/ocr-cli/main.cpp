// Recognises the text of a PNG image and prints one JSON object per recognised line:
//   ocr-cli [--level auto|fast|accurate] [--threads N] [--models DIR] [--timeout SECONDS]
//           [--region X,Y,W,H[,ROLE]]... IMAGE.png
// Regions are unit rectangles of the image, origin top left (default: the whole image);
// ROLE is one of name, struckPrice, prominentPrice, promotionLabel, sales, other.

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/DnnTextRecognizer.hpp"
#include "recognition/OCRService.hpp"
#include "support/Json.hpp"
#include "support/PngFile.hpp"

using namespace zintaro;

namespace {

int usage() {
    std::cerr << "usage: ocr-cli [--level auto|fast|accurate] [--threads N] [--models DIR] [--timeout SECONDS]\n"
                 "               [--region X,Y,W,H[,ROLE]]... IMAGE.png\n";
    return 2;
}

bool parseRole(const std::string& s, RecognizedLineRole& role) {
    for (auto r : {RecognizedLineRole::name, RecognizedLineRole::struckPrice, RecognizedLineRole::prominentPrice,
                   RecognizedLineRole::promotionLabel, RecognizedLineRole::sales, RecognizedLineRole::other}) {
        if (s == caseName(r)) {
            role = r;
            return true;
        }
    }
    return false;
}

bool parseRegion(const std::string& s, OCRSemanticRegion& region) {
    std::stringstream in(s);
    std::string part;
    std::vector<std::string> parts;
    while (std::getline(in, part, ',')) parts.push_back(part);
    if (parts.size() != 4 && parts.size() != 5) return false;
    try {
        region.box = NormalizedRect{std::stod(parts[0]), std::stod(parts[1]), std::stod(parts[2]), std::stod(parts[3])};
    } catch (...) {
        return false;
    }
    region.role = RecognizedLineRole::other;
    return parts.size() == 4 || parseRole(parts[4], region.role);
}

}  // namespace

int main(int argc, char** argv) {
    std::string level = "auto", models = DnnTextRecognizer::defaultModelDirectory(), path;
    int threads = 0;
    double timeout = 5.0;
    std::vector<OCRSemanticRegion> regions;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
        if (arg == "--level") {
            level = value();
        } else if (arg == "--threads") {
            threads = std::atoi(value().c_str());
        } else if (arg == "--models") {
            models = value();
        } else if (arg == "--timeout") {
            timeout = std::atof(value().c_str());
        } else if (arg == "--region") {
            OCRSemanticRegion region;
            if (!parseRegion(value(), region)) return usage();
            regions.push_back(region);
        } else if (!arg.empty() && arg[0] == '-') {
            return usage();
        } else {
            path = arg;
        }
    }
    if (path.empty() || (level != "auto" && level != "fast" && level != "accurate")) return usage();
    if (regions.empty()) regions.push_back(OCRSemanticRegion{RecognizedLineRole::other, NormalizedRect{0, 0, 1, 1}});

    BgraImage image;
    try {
        image = readPngFile(path);
    } catch (const PngFileError& e) {
        std::cerr << "ocr-cli: " << e.what() << "\n";
        return 1;
    }
    auto engine = std::make_shared<DnnTextRecognizer>(DnnTextRecognizerOptions{models, threads, threads == 1 ? 1 : 2});
    OCRService service(OCRConfiguration::production(), engine, timeout);
    try {
        engine->warmUp();  // loading the networks does not count against the request limit
        std::vector<RecognizedLine> lines;
        if (level == "fast") {
            lines = service.recognizeFast(image, regions);
        } else if (level == "accurate") {
            lines = service.recognizeAccurately(image, regions);
        } else {
            lines = service.recognize(image, regions);
        }
        for (const auto& line : lines) {
            Json j = {{"text", line.text}, {"confidence", line.confidence}, {"box", line.box.toJson()}, {"role", caseName(line.role)}};
            std::cout << dumpCompact(j) << "\n";
        }
    } catch (const DnnTextRecognizerError& e) {
        std::cerr << "ocr-cli: " << e.caseName() << ": " << e.what() << "\n";
        return 1;
    } catch (const OCRServiceError& e) {
        std::cerr << "ocr-cli: " << e.caseName() << "\n";
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "ocr-cli: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
