// Card evidence on the recognition path: ingest and sealing of a scroll of 2,000 card
// observations, and validation of 500 recognised cards against their stored evidence.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "support/Clock.hpp"
#include "turbo/evidence/CardEvidenceAssembler.hpp"
#include "turbo/evidence/TurboResultValidator.hpp"
#include "turbo/model/TurboStandardCardGeometry.hpp"

using namespace zintaro;

namespace {

Uuid numbered(uint32_t prefix, int n) {
    char text[37];
    std::snprintf(text, sizeof text, "%08X-0000-4000-8000-%012X", prefix, n);
    return *Uuid::parse(text);
}

const Uuid kRun = numbered(0x11111111, 1);
const Uuid kBatch = numbered(0x22222222, 2);

// 400 frames, 50 list pixels apart, each showing five whole cards 200 pixels apart.
std::vector<std::vector<TurboCardObservation>> scroll() {
    std::vector<std::vector<TurboCardObservation>> frames;
    for (int k = 0; k < 400; ++k) {
        std::vector<TurboCardObservation> frame;
        for (int i = k / 4; i < k / 4 + 5; ++i) {
            TurboCardObservation o;
            o.frameID = numbered(0xF0000000, k);
            o.batchID = kBatch;
            o.logicalRect = {0, 200.0 * i + (k % 3) * 0.5, 540, 150};
            o.sourceCardRect = {0, 200 + 200 * (i - k / 4) - 50 * (k % 4), 540, 150};
            o.sourceImageRect = {20, o.sourceCardRect.y + 10, 120, 120};
            o.sourceTextRect = {160, o.sourceCardRect.y + 10, 360, 130};
            o.isComplete = true;
            o.structuralHash = 1000 + static_cast<uint64_t>(i);
            frame.push_back(o);
        }
        frames.push_back(std::move(frame));
    }
    return frames;
}

void BM_IngestAndSeal2000Observations(benchmark::State& state) {
    const auto frames = scroll();
    size_t sealed = 0;
    for (auto _ : state) {
        CardEvidenceAssembler assembler(32);
        sealed = 0;
        for (size_t k = 0; k < frames.size(); ++k)
            sealed += assembler.ingest(frames[k], 50.0 * static_cast<double>(k), kBatch).sealedTracks.size();
        sealed += assembler.sealConfirmedEnd(kBatch).sealedTracks.size();
        benchmark::DoNotOptimize(sealed);
    }
    state.counters["tracks"] = static_cast<double>(sealed);
    state.SetItemsProcessed(state.iterations() * 2000);
}
BENCHMARK(BM_IngestAndSeal2000Observations)->Unit(benchmark::kMillisecond);

// One card proven from three frames; its evidence, records and proofs as the coordinator
// hands them to the validator.
struct Card {
    TurboRecognizedCard recognized;
    TurboCardEvidence evidence;
    TurboCategoryBatch batch;
    TurboCategoryProof proof;
    std::unordered_map<Uuid, TurboFrameRecord> records;
    std::unordered_map<Uuid, TurboFramePlacement> placements;
    StoredProductImage image;
};

Card card() {
    const TurboPixelRect list{0, 100, 540, 1000};
    auto crop = [](int f) { return TurboPixelRect{0, 300 - 50 * f, 540, 300}; };
    auto textRect = [&](int f) { return TurboStandardCardGeometry::derive(list, crop(f), std::nullopt)->textRect; };
    auto time = [](double s) { return roundCaptureTime(1'765'000'000.0 + s); };
    Card c;
    c.batch = {kBatch, kRun, CategoryPath("饮料", "果汁"), 3, 0, TurboBatchState::recognizing};
    for (int f = 1; f <= 5; ++f) {
        TurboFrameRecord r;
        r.id = numbered(0xF0000000, f);
        r.runID = kRun;
        r.batchID = kBatch;
        r.capturedAt = f <= 3 ? time(0.1 * f) : f == 4 ? time(-5) : time(30);
        r.width = 540;
        r.height = 1170;
        r.bytesPerRow = 2160;
        r.contentRect = {0, 0, 540, 1170};
        r.sourceListRect = list;
        r.sharpnessRatio = 1;
        r.relativePath = "frames/f.raw";
        r.state = TurboFrameState::processed;
        c.records[r.id] = r;
        c.placements[r.id] = {r.id, kBatch, 1900.0 + 50 * f, 1000, std::nullopt, std::nullopt};
    }
    const Uuid f1 = numbered(0xF0000000, 1), f2 = numbered(0xF0000000, 2);
    c.evidence.id = numbered(0xCA4D0000, 1);
    c.evidence.batchID = kBatch;
    c.evidence.logicalRect = {0, 2100, 540, 300};
    c.evidence.isCompleteCard = true;
    for (int f = 1; f <= 3; ++f) {
        const Uuid id = numbered(0xF0000000, f);
        c.evidence.textSources.push_back({id, kBatch, c.records[id].capturedAt, crop(f), textRect(f), 1});
        c.evidence.coverage.frameIDs.push_back(id);
        c.evidence.coverage.captureTimes.push_back(c.records[id].capturedAt);
    }
    c.evidence.coverage.interval = {2000, 2500};
    c.evidence.image = TurboImageEvidence{f1, kBatch, crop(1),
                                          TurboStandardCardGeometry::derive(list, crop(1), std::nullopt)->imageRect, 1, false};
    const Uuid entry = numbered(0xEEEEEEEE, 1);
    c.evidence.categoryProofReference = {kBatch, 3, entry, {}};
    c.proof = {kBatch, 3, {}};
    for (int f = 4; f <= 5; ++f) {
        TurboCategoryEvidence e;
        e.id = f == 4 ? entry : numbered(0xEEEEEEEE, 2);
        e.kind = f == 4 ? TurboCategoryEvidenceKind::entry : TurboCategoryEvidenceKind::end;
        e.batchID = kBatch;
        e.navigationEpoch = 3;
        e.frameID = numbered(0xF0000000, f);
        e.capturedAt = c.records[e.frameID].capturedAt;
        e.cropRect = {0, 0, 200, 40};
        e.primary = "饮料";
        e.secondary = "果汁";
        e.selectedIdentity = "果汁";
        c.proof.evidence.push_back(e);
    }
    auto fieldProof = [&](TurboOCRField field, std::string value, int64_t dy, int64_t h) {
        TurboFieldConsensusProof p{field, value, {f1, f2}, {}};
        for (int f : {1, 2}) {
            auto t = textRect(f);
            p.attempts.push_back({numbered(0xF0000000, f), {t.x, t.y + dy, t.width, h}, value});
        }
        return p;
    };
    c.recognized.cardID = c.evidence.id;
    c.recognized.name = "农夫山泉饮用天然水550ml";
    c.recognized.currentPriceCents = 1205;
    c.recognized.regularPriceCents = 1500;
    c.recognized.salesRaw = "月售1.2万";
    c.recognized.salesCount = 12000;
    c.recognized.category = c.batch.category;
    c.recognized.agreeingSourceFrameIDs = {f1, f2};
    c.recognized.fieldProofs = {fieldProof(TurboOCRField::name, "农夫山泉饮用天然水550ml", 0, 20),
                                fieldProof(TurboOCRField::currentPrice, "1205", 40, 20),
                                fieldProof(TurboOCRField::regularPrice, "1500", 60, 20),
                                fieldProof(TurboOCRField::sales, "月售1.2万", 80, 20)};
    c.image = {"images/card.webp", 1, f1};
    return c;
}

void BM_Validate500Cards(benchmark::State& state) {
    const Card c = card();
    const TurboResultValidator validator;
    for (auto _ : state)
        for (int k = 0; k < 500; ++k)
            benchmark::DoNotOptimize(validator.validate(c.recognized, c.evidence, c.batch, c.proof, c.records,
                                                        c.placements, c.image));
    state.SetItemsProcessed(state.iterations() * 500);
}
BENCHMARK(BM_Validate500Cards)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
