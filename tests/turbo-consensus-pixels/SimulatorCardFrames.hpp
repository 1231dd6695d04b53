#pragma once
// Product cards cut from the simulator's store list: each primary's list is scrolled through,
// every position rendered as a stored frame, and every card seen whole in at least three
// frames becomes a card evidence with three text sources, with the catalogue's values.

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "PrivateDisplay.hpp"
#include "SimulatorClient.hpp"
#include "recognition/ProductNameSanitizer.hpp"
#include "support/Clock.hpp"
#include "support/PngFile.hpp"
#include "turbo/consensus/TurboConsensusRecognizer.hpp"
#include "turbo/model/TurboStandardCardGeometry.hpp"

namespace zintaro::pixels {

using Json = nlohmann::json;

inline TurboPixelRect pixels(const Json& r) {
    return {std::llround(r["x"].get<double>()), std::llround(r["y"].get<double>()), std::llround(r["width"].get<double>()),
            std::llround(r["height"].get<double>())};
}

class MemoryFrames final : public TurboFrameLoading {
public:
    void add(const Uuid& id, BgraImage image) {
        std::lock_guard lock(mutex_);
        images_[id] = std::move(image);
    }
    BgraImage load(const TurboFrameRecord& record) override {
        std::lock_guard lock(mutex_);
        return images_.at(record.id);
    }

private:
    std::mutex mutex_;
    std::unordered_map<Uuid, BgraImage> images_;
};

struct Batch {
    Uuid id = Uuid::random();
    TurboCategoryProof proof;
    std::unordered_map<Uuid, TurboFrameRecord> records;
    std::vector<TurboCardEvidence> cards;
    std::vector<std::string> productIDs;  // parallel to cards
};

struct Expected {
    std::string name;
    int64_t current = 0;
    std::optional<int64_t> regular;
    std::string sales;
};

struct SimulatorCards {
    MemoryFrames frames;
    std::vector<Batch> batches;
    std::unordered_map<std::string, Expected> expected;
    int frameCount = 0;
};

// Generates a catalogue (seed, product and primary counts), shows it in the simulator on a
// private display and collects the cards of the first `primaryLimit` primaries.
inline void collectSimulatorCards(SimulatorCards& out, int seed, int products, int primaryCount, size_t primaryLimit,
                                  int scrollStep = 137) {
    const auto dir = std::filesystem::temp_directory_path() / ("consensus-pixels-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string catalogue = (dir / "store.json").string();
    const std::string generate = "python3 " + std::string(ZINTARO_SOURCE_DIR) +
                                 "/tools/mirror-simulator/generate_catalogue.py --seed " + std::to_string(seed) +
                                 " --products " + std::to_string(products) + " --primaries " + std::to_string(primaryCount) +
                                 " --no-specials --output " + catalogue;
    if (std::system(generate.c_str()) != 0) throw std::runtime_error("catalogue generator failed");

    mirrorsim::PrivateDisplay display;
    mirrorsim::SimulatorClient::Options options;
    options.catalogue = catalogue;
    mirrorsim::SimulatorClient sim(options);
    const Json truth = sim.groundTruth((dir / "truth.json").string());
    std::set<std::string> primaries;
    for (const Json& p : truth["products"]) {
        primaries.insert(p["categoryPath"][0].get<std::string>());
        Expected e;
        e.name = ProductNameSanitizer::singleLine(p["name"].get<std::string>());
        const int64_t price = p["priceCents"].get<int64_t>();
        if (p.contains("activityPriceCents") && !p["activityPriceCents"].is_null()) {
            e.current = p["activityPriceCents"].get<int64_t>();
            e.regular = price;
        } else {
            e.current = price;
        }
        const std::string shownSales = p["sales"].get<std::string>();
        e.sales = TurboConsensusRecognizer::normalizedValue(
            TurboOCRField::sales, {RecognizedLine{shownSales, 1, {0, 0, 1, 1}, RecognizedLineRole::other}});
        // "N人想买" is kept as the card shows it, as the standard engine stores it.
        if (e.sales == "人想买") e.sales = shownSales;
        out.expected[p["id"].get<std::string>()] = e;
    }

    // Scroll each primary's list through and keep every rendered position as a stored frame.
    int& frameNumber = out.frameCount;
    for (size_t primary = 0; primary < std::min(primaries.size(), primaryLimit); ++primary) {
        sim.command("goto primary " + std::to_string(primary));
        const Json state = sim.waitFor([](const Json& s) { return s["settled"].get<bool>(); });
        const int maxOffset = static_cast<int>(std::lround(state["maxListOffset"].get<double>()));
        Batch batch;
        TurboCategoryEvidence entry;
        entry.id = Uuid::random();
        entry.batchID = batch.id;
        entry.navigationEpoch = primary + 1;
        entry.primary = state["primary"].get<std::string>();
        batch.proof = {batch.id, primary + 1, {entry}};
        std::map<std::string, std::vector<std::pair<Uuid, TurboPixelRect>>> seen;  // product -> complete views
        for (int offset = 0;; offset += scrollStep) {
            const int at = std::min(offset, maxOffset);
            sim.command("goto list " + std::to_string(at));
            sim.waitFor([&](const Json& s) { return s["settled"].get<bool>() && std::lround(s["listOffset"].get<double>()) == at; });
            const std::string png = (dir / ("frame" + std::to_string(frameNumber) + ".png")).string();
            sim.command("render " + png);
            const Json layout = sim.json("layout");
            BgraImage image = readPngFile(png);
            TurboFrameRecord record;
            record.id = Uuid::random();
            record.batchID = batch.id;
            record.sequence = frameNumber;
            record.capturedAt = roundCaptureTime(1'765'000'000.0 + 0.25 * frameNumber);
            record.width = image.width();
            record.height = image.height();
            record.bytesPerRow = static_cast<int64_t>(image.bytesPerRow());
            record.contentRect = {0, 0, static_cast<double>(image.width()), static_cast<double>(image.height())};
            record.sourceListRect = pixels(layout["listViewport"]);
            record.relativePath = png;
            record.state = TurboFrameState::processed;
            out.frames.add(record.id, std::move(image));
            batch.records[record.id] = record;
            ++frameNumber;
            for (const Json& card : layout["cards"])
                if (card["complete"].get<bool>()) seen[card["id"].get<std::string>()].push_back({record.id, pixels(card["rect"])});
            if (at == maxOffset) break;
        }
        for (const auto& [product, views] : seen) {
            if (views.size() < 3) continue;
            TurboCardEvidence e;
            e.id = Uuid::random();
            e.batchID = batch.id;
            e.isCompleteCard = true;
            for (size_t pick : {size_t{0}, views.size() / 2, views.size() - 1}) {
                const auto& [frameID, cardRect] = views[pick];
                const TurboFrameRecord& record = batch.records.at(frameID);
                const auto geometry = TurboStandardCardGeometry::derive(record.sourceListRect, cardRect, std::nullopt);
                if (!geometry) throw std::runtime_error("no standard geometry for " + product);
                e.textSources.push_back({frameID, batch.id, record.capturedAt, cardRect, geometry->textRect, 1.0});
                e.coverage.frameIDs.push_back(frameID);
                e.coverage.captureTimes.push_back(record.capturedAt);
            }
            e.coverage.interval = {0, 204};
            e.categoryProofReference = {batch.id, primary + 1, entry.id, {}};
            batch.cards.push_back(e);
            batch.productIDs.push_back(product);
        }
        out.batches.push_back(std::move(batch));
    }

    std::filesystem::remove_all(dir);
}

}  // namespace zintaro::pixels
