// Reads a PNG of the mirroring window (or the live window) and prints the recognised screen as
// one JSON object:
//   screen-cli [--category LABEL] [--calibration CX,CY,CW,CH,LX,LY,LW,LH] [--models DIR]
//              [--images DIR] [--timeout SECONDS] [--all] [--verbose] (IMAGE.png | --window)
// The calibration gives the category and the list region in unit coordinates (default: the
// simulator's suggested calibration). --all adds the rail, chip and store-identity readings.
// Product pictures go to --images (default: a new folder under the temporary directory).

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "capture/PermissionAndWindowService.hpp"
#include "platform/DnnTextRecognizer.hpp"
#include "platform/TimedOCRRequestPerformer.hpp"
#include "platform/X11WindowCapture.hpp"
#include "recognition/LocalScreenRecognizer.hpp"
#include "support/Json.hpp"
#include "support/PngFile.hpp"
#include "support/Uuid.hpp"

using namespace zintaro;

namespace {

int usage() {
    std::cerr << "usage: screen-cli [--category LABEL] [--calibration CX,CY,CW,CH,LX,LY,LW,LH] [--models DIR]\n"
                 "                  [--images DIR] [--timeout SECONDS] [--all] [--verbose] (IMAGE.png | --window)\n";
    return 2;
}

bool parseCalibration(const std::string& s, CalibrationProfile& profile) {
    std::stringstream in(s);
    std::string part;
    std::vector<double> v;
    try {
        while (std::getline(in, part, ',')) v.push_back(std::stod(part));
    } catch (...) {
        return false;
    }
    if (v.size() != 8) return false;
    profile.categoryRegion = {v[0], v[1], v[2], v[3]};
    profile.listRegion = {v[4], v[5], v[6], v[7]};
    return true;
}

// Reports every recognition request on standard error (for --verbose).
Json point(const Point& p) { return Json{{"x", p.x}, {"y", p.y}}; }
Json optionalPoint(const std::optional<Point>& p) { return p ? point(*p) : Json(nullptr); }
Json category(const std::optional<ConfirmedCategory>& c) {
    return c ? Json{{"identity", c->identity}, {"label", c->label}} : Json(nullptr);
}

Json screenJson(const RecognizedScreen& s) {
    Json products = Json::array();
    for (const auto& p : s.products) {
        products.push_back({{"name", p.rawName},
                            {"category", p.category},
                            {"regularPriceCents", p.regularPriceCents},
                            {"activityPriceCents", p.activityPriceCents ? Json(*p.activityPriceCents) : Json(nullptr)},
                            {"salesRaw", p.salesRaw ? Json(*p.salesRaw) : Json(nullptr)},
                            {"salesCount", p.salesCount ? Json(*p.salesCount) : Json(nullptr)},
                            {"imageRelativePath", p.imageRelativePath},
                            {"imageFingerprint", p.imageFingerprint},
                            {"confidence", p.confidence}});
    }
    Json failures = Json::array();
    for (const auto& f : s.parseFailures)
        failures.push_back({{"cardIndex", f.cardIndex}, {"reason", f.reason}, {"disposition", caseName(f.disposition)}});
    return Json{{"evidence",
                 {{"text", s.evidence.text},
                  {"productCardCount", s.evidence.productCardCount},
                  {"loadingCoverage", s.evidence.loadingCoverage},
                  {"detailCloseTarget", optionalPoint(s.evidence.detailCloseTarget)},
                  {"detailContentSignals", s.evidence.detailContentSignals},
                  {"pageKind", caseName(PageClassifier().classify(s.evidence).kind)}}},
                {"products", products},
                {"frameHash", s.frameHash},
                {"hasBottomMarker", s.hasBottomMarker},
                {"confirmedCategory", category(s.confirmedCategory)},
                {"confirmedCategoryTransition", s.confirmedCategoryTransition},
                {"parseFailures", failures}};
}

Json analysisJson(const CategoryFrameAnalysis& a) {
    Json targets = Json::array();
    for (const auto& t : a.snapshot.targets) targets.push_back({{"identity", t.identity}, {"label", t.label}, {"center", point(t.center)}});
    return Json{{"targets", targets},
                {"railCenter", point(a.snapshot.railCenter)},
                {"scrollDelta", a.snapshot.scrollDelta},
                {"endConfirmed", a.snapshot.endConfirmed},
                {"selectedCategory", category(a.selectedCategory)},
                {"frameHash", a.frameHash},
                {"categoryRailHash", a.categoryRailHash},
                {"secondaryPanelExpanded", a.secondaryPanelExpanded},
                {"secondaryPanelDisclosureTarget", optionalPoint(a.secondaryPanelDisclosureTarget)},
                {"secondaryPanelCollapseTarget", optionalPoint(a.secondaryPanelCollapseTarget)}};
}

}  // namespace

int main(int argc, char** argv) {
    std::string label, models = DnnTextRecognizer::defaultModelDirectory(), images, path;
    CalibrationProfile profile{{0, 0.24, 0.24, 0.76}, {0.24, 0.24, 0.76, 0.76}};
    bool all = false, verbose = false, live = false;
    double timeout = 5.0;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
        if (arg == "--category") {
            label = value();
        } else if (arg == "--calibration") {
            if (!parseCalibration(value(), profile)) return usage();
        } else if (arg == "--models") {
            models = value();
        } else if (arg == "--images") {
            images = value();
        } else if (arg == "--timeout") {
            timeout = std::atof(value().c_str());
        } else if (arg == "--window") {
            live = true;
        } else if (arg == "--verbose") {
            verbose = true;
        } else if (arg == "--all") {
            all = true;
        } else if (!arg.empty() && arg[0] == '-') {
            return usage();
        } else {
            path = arg;
        }
    }
    if (path.empty() == !live) return usage();

    BgraImage image;
    Rect windowFrame;
    if (live) {
        try {
            const auto found = PermissionAndWindowService().discoverIPhoneMirroringWindow();
            if (!found) {
                std::cerr << "screen-cli: no mirroring window on the display\n";
                return 1;
            }
            auto shot = X11WindowCapturer(found->windowID).capture();
            if (shot.status != X11WindowCapturer::Outcome::captured) {
                std::cerr << "screen-cli: the mirroring window could not be read\n";
                return 1;
            }
            image = shot.image;
            windowFrame = shot.frame;
        } catch (const std::exception& e) {
            std::cerr << "screen-cli: " << e.what() << "\n";
            return 1;
        }
    } else {
        try {
            image = readPngFile(path);
        } catch (const PngFileError& e) {
            std::cerr << "screen-cli: " << e.what() << "\n";
            return 1;
        }
        windowFrame = Rect{0, 0, static_cast<double>(image.width()), static_cast<double>(image.height())};
    }
    try {
        if (images.empty()) images = (std::filesystem::temp_directory_path() / ("screen-cli-" + Uuid::random().uppercaseString())).string();
        const WindowDescriptor window{0, 0, kMirroringBundleIdentifier, "screen-cli", true, windowFrame};
        auto engine = std::make_shared<DnnTextRecognizer>(DnnTextRecognizerOptions{models, 0});
        engine->warmUp();  // loading the networks is not part of any request's time limit
        std::shared_ptr<const OCRRequestPerforming> performer = engine;
        if (verbose) {
            performer = std::make_shared<TimedOCRRequestPerformer>(
                engine, [](const BgraImage& image, const OCRRequestParameters& parameters, const std::vector<OCRTextObservation>& lines,
                           double seconds) {
                    std::string texts;
                    for (const auto& l : lines) texts += " " + l.text;
                    std::cerr << "screen-cli: " << caseName(parameters.recognitionLevel) << " " << image.width() << "x" << image.height()
                              << " " << seconds << " s, " << lines.size() << " lines:" << texts << "\n";
                });
        }
        LocalScreenRecognizer recognizer(profile, window, OCRService(OCRConfiguration::production(), performer, timeout),
                                         LayoutAnalyzer{0.99}, std::make_shared<ProductImageService>(std::filesystem::path(images), ProductImageService::productionQuality),
                                         std::make_shared<ProductFieldParser>());
        const CapturedFrame frame(Uuid::random(), image, 0, windowFrame);
        const auto started = std::chrono::steady_clock::now();
        const auto regions = recognizer.contentRegions(frame);
        Json out{{"regions",
                  {{"categoryRegion", regions.categoryRegion.toJson()},
                   {"listRegion", regions.listRegion.toJson()},
                   {"isProductTabAnchored", regions.isProductTabAnchored}}},
                 {"screen", screenJson(recognizer.recognize(frame, label))},
                 {"imagesFolder", images}};
        if (all) {
            out["primaryRail"] = analysisJson(recognizer.analyzeCategories(frame));
            out["secondary"] = analysisJson(recognizer.analyzeSecondaryCategories(frame));
            const auto title = recognizer.locateStoreTitle(frame);
            out["storeTitle"] = title ? Json{{"storeName", title->storeName}, {"tapPoint", point(title->tapPoint)}} : Json(nullptr);
            const auto tab = recognizer.locateAllProductsTab(frame);
            out["allProductsTab"] = tab ? Json{{"tapPoint", point(tab->tapPoint)}, {"isSelected", tab->isSelected}} : Json(nullptr);
            const auto merchant = recognizer.recognizeMerchantInfo(frame);
            out["merchantInfo"] = merchant ? Json{{"storeName", merchant->storeName ? Json(*merchant->storeName) : Json(nullptr)},
                                                  {"closePoint", point(merchant->closePoint)}}
                                           : Json(nullptr);
            out["reviewOverlay"] = recognizer.hasReviewOverlay(frame);
            out["mirrorInterruption"] = recognizer.hasMirrorInterruption(frame);
        }
        out["seconds"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::cout << out.dump(2) << "\n";
    } catch (const DnnTextRecognizerError& e) {
        std::cerr << "screen-cli: " << e.caseName() << ": " << e.what() << "\n";
        return 1;
    } catch (const OCRServiceError& e) {
        std::cerr << "screen-cli: " << e.caseName() << "\n";
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "screen-cli: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
