// The production ports against the phone simulator: list scroll steps posted through the
// navigation processor, frames stored as raw files and read back by the category processor,
// which must see the batch's header and confirm the bottom on the real end-of-list screen.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include "PortFakes.hpp"
#include "capture/PermissionAndWindowService.hpp"
#include "composition/NavigationPosting.hpp"
#include "composition/ProductionServices.hpp"
#include "platform/InputConstants.hpp"
#include "recognition/LocalScreenRecognizer.hpp"
#include "turbo/evidence/TurboRescanPlanner.hpp"
#include "turbo/intake/CardGeometryDetector.hpp"
#include "turbo/intake/FrameRegistrationService.hpp"
#include "turbo/model/TurboFrameRepository.hpp"
#include "turbo/model/TurboCoordinateMapper.hpp"
#include "turbo/model/TurboFrameStore.hpp"
#include "turbo/ports/TurboProductionCategoryProcessor.hpp"
#include "turbo/ports/TurboProductionFrameProcessor.hpp"
#include "turbo/ports/TurboProductionNavigationProcessor.hpp"
#include "turbo/ports/TurboProductionRescanDriver.hpp"
#include "turbo/ports/TurboSampledVisualHasher.hpp"
// Last: it brings in Xlib, whose macros clash with names above.
#include "SimulatorHarness.hpp"

namespace zintaro {
namespace {

simtest::Json catalogue() {
    auto plain = [](int n, const std::string& name) {
        return simtest::product("p" + std::to_string(n), name, 990 + n * 173, simtest::Json(), "月售" + std::to_string(100 + n));
    };
    simtest::Json dairy = simtest::Json::array();
    const char* names[] = {"鲜牛奶950ml", "原味酸奶200g×6", "奶酪棒500g", "低脂牛奶1L", "希腊酸奶100g", "儿童成长奶200ml×12",
                           "黄油227g", "淡奶油1L"};
    int n = 0;
    for (const char* name : names) dairy.push_back(plain(++n, name));
    simtest::Json primaries = simtest::Json::array({
        {{"name", "推荐"}, {"special", true}, {"products", simtest::Json::array({plain(20, "冰糖心苹果3kg")})}},
        {{"name", "乳品"}, {"products", dairy}},
        {{"name", "饮料"}, {"products", simtest::Json::array({plain(30, "无糖乌龙茶500ml")})}},
    });
    return {{"store", {{"name", "青禾生鲜超市（望京店）"}, {"reviewCount", 99}}}, {"primaries", primaries}};
}

BgraImage toBgra(const QImage& image) {
    const QImage rgb = image.convertToFormat(QImage::Format_ARGB32);
    std::vector<uint8_t> pixels(static_cast<size_t>(rgb.width()) * rgb.height() * 4);
    for (int y = 0; y < rgb.height(); ++y)
        std::memcpy(&pixels[static_cast<size_t>(y) * rgb.width() * 4], rgb.constScanLine(y),
                    static_cast<size_t>(rgb.width()) * 4);
    return BgraImage(rgb.width(), rgb.height(), static_cast<size_t>(rgb.width()) * 4, std::move(pixels));
}

NormalizedRect unit(const simtest::Json& r, double w, double h) {
    return {r["x"].get<double>() / w, r["y"].get<double>() / h, r["width"].get<double>() / w,
            r["height"].get<double>() / h};
}

class PortsOnSimulator : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(std::filesystem::path(DnnTextRecognizer::defaultModelDirectory()) / "det.onnx"))
            GTEST_SKIP() << "text recognition models are missing: run scripts/setup";
        harness = std::make_unique<simtest::Harness>(store());
        harness->sim().command("set railend off");
        harness->sim().command("goto primary 1");  // 乳品
        harness->settle();
        auto discovered = PermissionAndWindowService().discoverIPhoneMirroringWindow();
        ASSERT_TRUE(discovered);
        window = *discovered;
        const auto layout = harness->sim().json("layout");
        const double w = window.frame.width, h = window.frame.height;
        calibration = {unit(layout["categoryRegion"], w, h), unit(layout["listRegion"], w, h)};

        root = std::filesystem::temp_directory_path() / ("zintaro-ports-x11-" + Uuid::random().uppercaseString());
        paths = std::make_unique<AppPaths>(root);
        frameStore = std::make_shared<TurboFrameStore>(*paths, porttest::kRun);
        auto pictures = std::make_shared<ProductImageService>(root / "pictures", ProductImageService::productionQuality);
        recognizer = std::make_shared<LocalScreenRecognizer>(
            calibration, window, OCRService(OCRConfiguration::production(), productionTextRecognizer(), 30.0),
            LayoutAnalyzer{0.99}, pictures, std::make_shared<ProductFieldParser>());
        categories = std::make_shared<TurboProductionCategoryProcessor>(
            std::make_shared<porttest::FakePersistence>(), frameStore, recognizer, recognizer, recognizer,
            calibration.categoryRegion);
        authorization = NavigationAuthorization::make(window.processID);
        driver = std::make_shared<NavigationController>(window, makeX11NavigationEventPoster());
        navigation = std::make_shared<TurboProductionNavigationProcessor>(
            std::make_shared<porttest::FakeTraverser>(), driver, authorization,
            TurboProductionNavigationProcessor::listCenter(window.frame, calibration.listRegion), window.processID);
    }
    void TearDown() override {
        navigation.reset();
        driver.reset();  // its X connection must close before the private display goes
        categories.reset();
        recognizer.reset();
        frameStore.reset();
        harness.reset();
        std::error_code ignored;
        if (!root.empty()) std::filesystem::remove_all(root, ignored);
    }

    virtual simtest::Json store() const { return catalogue(); }

    TurboCollectionBatchContext context(CategoryPath category) const {
        auto c = porttest::batchContext(std::move(category));
        c.run.window = window;
        return c;
    }

    // One capture of the window as the turbo intake delivers it, with its visual hash.
    std::pair<TurboCapturedFrame, TurboFrameRecord> capture() {
        harness->settle();
        TurboCapturedFrame frame;
        frame.id = Uuid::random();
        frame.sequence = ++sequence;
        frame.pixelBuffer = toBgra(harness->capture());
        frame.capturedAt = roundCaptureTime(SystemClock().now());
        frame.windowFrame = window.frame;
        frame.contentRect = {0, 0, double(frame.pixelBuffer.width()), double(frame.pixelBuffer.height())};
        TurboFrameRecord record;
        record.id = frame.id;
        record.runID = porttest::kRun;
        record.batchID = porttest::kBatch;
        record.sequence = frame.sequence;
        record.capturedAt = frame.capturedAt;
        record.width = frame.pixelBuffer.width();
        record.height = frame.pixelBuffer.height();
        record.bytesPerRow = static_cast<int64_t>(frame.pixelBuffer.bytesPerRow());
        record.contentRect = frame.contentRect;
        record.sourceListRect = TurboCoordinateMapper().sourceListRect(record.width, record.height, frame.contentRect, 1.0,
                                                                      calibration.listRegion);
        record.visualHash = TurboSampledVisualHasher().hash(frame, record.sourceListRect);
        record.scaleFactor = 1;
        record.sharpnessRatio = 1;
        record.relativePath = TurboFrameStore::canonicalRelativePath(frame.id);
        return {frame, record};
    }

    // The run's real store holding the batch, and a frame processor on it prepared for the batch.
    std::shared_ptr<TurboFrameRepository> storeWithBatch(const TurboCollectionBatchContext& batch) const {
        auto store = std::make_shared<TurboFrameRepository>(root / "collection.sqlite3",
                                                            std::make_shared<TurboFileSystemDiskUsageProvider>());
        store->migrate();
        store->createBatch(batch.batch);
        return store;
    }
    std::unique_ptr<TurboProductionFrameProcessor> frameProcessor(std::shared_ptr<TurboFrameRepository> store,
                                                                  const TurboCollectionBatchContext& batch) const {
        auto frames = std::make_unique<TurboProductionFrameProcessor>(
            std::move(store), frameStore, nullptr, TurboCoordinateMapper(), calibration,
            std::make_shared<FrameRegistrationService>(), std::make_shared<TurboProductionMosaicState>(),
            std::make_shared<CardGeometryDetector>(), std::make_shared<TurboSampledVisualHasher>());
        frames->prepareBatch(batch);
        return frames;
    }
    // The scrolling part of the list: the chip row above it stands still.
    TurboPixelRect listViewport() const {
        const auto viewport = harness->sim().json("layout")["listViewport"];
        const auto px = [&](const char* key) { return static_cast<int64_t>(std::lround(viewport[key].get<double>())); };
        return {px("x"), px("y"), px("width"), px("height")};
    }

    TurboScrollDirective step(int32_t delta) const { return {delta, std::chrono::duration<double>(0.035), true}; }

    std::unique_ptr<simtest::Harness> harness;
    WindowDescriptor window;
    CalibrationProfile calibration;
    std::filesystem::path root;
    std::unique_ptr<AppPaths> paths;
    std::shared_ptr<TurboFrameStore> frameStore;
    std::shared_ptr<LocalScreenRecognizer> recognizer;
    std::shared_ptr<TurboProductionCategoryProcessor> categories;
    std::shared_ptr<NavigationAuthorization> authorization;
    std::shared_ptr<NavigationController> driver;
    std::shared_ptr<TurboProductionNavigationProcessor> navigation;
    int64_t sequence = 0;
};

TEST_F(PortsOnSimulator, ScrollsToTheListEndAndConfirmsTheBottomUnderTheBatchHeader) {
    const auto batch = context(CategoryPath("乳品", ""));
    std::optional<uint64_t> lastStoredHash;
    int scrolls = 0, stored = 0, skipped = 0;
    TurboScanStatus status = TurboScanStatus::scanning;
    for (int i = 0; i < 40 && status == TurboScanStatus::scanning; ++i) {
        auto [frame, record] = capture();
        // As the admission gate does: a screen already stored is not stored again.
        if (lastStoredHash && *lastStoredHash == record.visualHash) {
            ++skipped;
        } else {
            record = frameStore->store(frame, record);
            lastStoredHash = record.visualHash;
            ++stored;
        }
        status = categories->scanStatus(batch, record);
        if (status == TurboScanStatus::scanning) {
            navigation->requestScroll(step(-180), batch);
            ++scrolls;
        }
    }
    const auto screen = harness->settle();
    EXPECT_EQ(status, TurboScanStatus::bottomConfirmed);
    EXPECT_TRUE(screen["atListEnd"].get<bool>());
    EXPECT_GT(scrolls, 3);  // the list is longer than its viewport
    EXPECT_GE(skipped, 2);  // the end screen itself was stored once
    std::printf("stored %d, skipped %d, scrolls %d, list offset %g of %g\n", stored, skipped, scrolls,
                screen["listOffset"].get<double>(), screen["maxListOffset"].get<double>());

    // The same end screen under another batch's header never confirms.
    const auto other = context(CategoryPath("饮料", ""));
    TurboScanStatus otherStatus = TurboScanStatus::scanning;
    for (int i = 0; i < 4; ++i) {
        auto [frame, record] = capture();
        record.batchID = other.batch.id;
        record = frameStore->store(frame, record);
        otherStatus = categories->scanStatus(other, record);
        EXPECT_EQ(otherStatus, TurboScanStatus::scanning);
    }
}

TEST_F(PortsOnSimulator, AScreenIsFoundAgainByItsVisualHashAfterScrollingAwayAndBack) {
    // On a loaded machine the simulator can report itself settled while the wheel steps of a
    // posted scroll are still arriving: the list stands where two readings agree.
    const auto settledOffset = [&] {
        double offset = harness->settle()["listOffset"].get<double>();
        for (int i = 0; i < 30; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const double again = harness->settle()["listOffset"].get<double>();
            if (again == offset) break;
            offset = again;
        }
        return offset;
    };
    const auto batch = context(CategoryPath("乳品", ""));
    navigation->requestScroll(step(-300), batch);
    const double anchorOffset = settledOffset();
    const uint64_t anchor = capture().second.visualHash;
    // Steps of the continuous scroller's size: the poster carries what is left of a wheel step.
    for (int i = 0; i < 4; ++i) navigation->requestScroll(step(-50), batch);
    EXPECT_FALSE(turboSameScreen(anchor, capture().second.visualHash));
    for (int i = 0; i < 4; ++i) navigation->requestScroll(step(50), batch);
    EXPECT_EQ(settledOffset(), anchorOffset);
    EXPECT_TRUE(turboSameScreen(anchor, capture().second.visualHash));
}

// The list is scanned to its end into the real store; a card interval above the last screen is
// then found again from the list top by its anchor's visual hash and proven by three stationary
// frames placed where the list really stands.
TEST_F(PortsOnSimulator, AnIntervalAboveTheLastScreenIsProvenByAnAnchoredRescan) {
    const auto batch = context(CategoryPath("乳品", ""));
    const auto store = storeWithBatch(batch);
    const auto processor = frameProcessor(store, batch);
    auto& frames = *processor;
    const TurboPixelRect list = listViewport();
    const auto captureList = [&] {
        auto captured = capture();
        captured.second.sourceListRect = list;
        return captured;
    };

    // The scan: each frame stored, analysed in order and placed on the batch's axis.
    struct Placed {
        TurboFrameRecord record;
        double origin;
        double listOffset;  // where the simulator's list stood
    };
    std::vector<Placed> chain;
    for (int i = 0; i < 80; ++i) {
        auto [frame, record] = captureList();
        const double listOffset = harness->settle()["listOffset"].get<double>();
        record = frameStore->store(frame, record);
        store->appendFrame(record);
        const Uuid leaseID = Uuid::random();
        const auto leased = store->leasePendingFrames(porttest::kRun, 1, leaseID, SystemClock().now());
        ASSERT_EQ(leased.size(), 1u);
        const auto analysis = frames.analyzeFrame({batch, leased[0], leaseID, false, std::nullopt});
        store->upsertPlacement(analysis.placement);
        store->completeFrame(record.id, leaseID);
        chain.push_back({record, analysis.placement.originY, listOffset});
        if (harness->settle()["atListEnd"].get<bool>()) break;
        navigation->requestScroll(step(-60), batch);
    }
    ASSERT_GE(chain.size(), 4u);
    const Placed& last = chain.back();
    const double height = static_cast<double>(last.record.sourceListRect.height);
    // List pixels per simulator point, as the registration measured the scan.
    const double scale = (last.origin - chain.front().origin) / (last.listOffset - chain.front().listOffset);
    ASSERT_GT(scale, 0);

    // A card-high interval in the second screen, well above the last one.
    const Placed& anchor = chain[1];
    const TurboLogicalInterval interval{anchor.origin + 0.3 * height, anchor.origin + 0.3 * height + 64};
    ASSERT_LT(interval.endY, last.origin);
    const Uuid taskID = Uuid::random();
    store->enqueueRescan(TurboRescanTask(taskID, porttest::kRun, batch.batch.id, interval, TurboRescanReason::coverageGap,
                                         {anchor.record.visualHash}, std::nullopt, {}, 3, SystemClock().now()));
    const TurboRescanPlan plan(taskID, std::nullopt, batch.batch.category, interval, {anchor.record.visualHash}, 3);

    TurboProductionRescanDriver rescans(
        std::make_shared<TurboRescanPlanner>(), store, std::make_shared<porttest::FakeTraverser>(), driver,
        authorization, TurboProductionNavigationProcessor::listCenter(window.frame, calibration.listRegion),
        TurboProductionRescanDriver::statusBarPoint(window.frame), window.processID, kScrollPixelsPerWheelStep);
    rescans.begin(plan, batch);
    std::optional<TurboRescanAnchorDecision> decision;
    for (int i = 0; i < 80; ++i) {
        decision = rescans.inspectAnchor(captureList().second.visualHash, plan, batch);
        if (decision->kind != TurboRescanAnchorDecision::Kind::searching) break;
    }
    ASSERT_TRUE(decision && decision->kind == TurboRescanAnchorDecision::Kind::anchored);

    // Three stationary frames of the plan, then the proof.
    const double standing = harness->settle()["listOffset"].get<double>();
    TurboStationaryProofRequest request{TurboStationaryProofPhase::plannedRescan(plan, interval), batch, {}};
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        auto [frame, record] = captureList();
        record = frameStore->store(frame, record);
        store->appendRescanFrame(record, plan);
        request.frames.push_back({batch, std::nullopt, record});
    }
    const auto proof = frames.prepareAnchoredRescan(request, plan);
    ASSERT_TRUE(proof.coverageEvidence);
    EXPECT_EQ(proof.coverageEvidence->interval, interval);

    const auto state = store->recoveryState(porttest::kRun);
    ASSERT_EQ(state.rescanPlacements.size(), 3u);
    const double placedAt = state.rescanPlacements[0].originY;
    const double really = anchor.origin + (standing - anchor.listOffset) * scale;
    std::printf("interval %g..%g, last screen at %g, proof placed at %g, list really at %g\n", interval.startY,
                interval.endY, last.origin, placedAt, really);
    // The correction is posted in whole wheel steps: off by at most half of one, and a pixel of measuring.
    EXPECT_NEAR(placedAt, really, kScrollPixelsPerWheelStep / 2.0 + 1);
    EXPECT_EQ(state.placements.size(), chain.size());  // the chain is untouched

    // A proof frame leased for recognition is analysed on its proof placement with its cards.
    const Uuid leaseID = Uuid::random();
    const auto leased =
        store->leasePendingFrames(porttest::kRun, proof.coverageEvidence->frameIDs, 1, leaseID, SystemClock().now());
    ASSERT_EQ(leased.size(), 1u);
    const auto analysis = frames.analyzeFrame({batch, leased[0], leaseID, false, plan});
    EXPECT_EQ(analysis.placement.originY, placedAt);
    EXPECT_FALSE(analysis.observations.empty());
    const auto rebuilt = frames.recoverAnchoredRescan(plan, batch);
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(rebuilt->coverageEvidence, proof.coverageEvidence);
}

// 乳品 in three sections, one list: 牛奶 m1–m5, 酸奶 y1–y5, 奶酪 c1–c3.
class PortsOnSectionedSimulator : public PortsOnSimulator {
protected:
    simtest::Json store() const override {
        auto section = [](const std::string& name, const std::string& stem, const std::vector<std::string>& names) {
            simtest::Json products = simtest::Json::array();
            int n = 0;
            for (const auto& product : names) {
                ++n;
                products.push_back(simtest::product(stem + std::to_string(n), product, 990 + n * 211 + int(stem[0]) * 7,
                                                    simtest::Json(), "月售" + std::to_string(100 + n * 3)));
            }
            return simtest::Json{{"name", name}, {"products", products}};
        };
        simtest::Json dairy = simtest::Json::array({
            section("牛奶", "m", {"鲜牛奶950ml", "低脂牛奶1L", "儿童成长奶200ml×12", "全脂纯牛奶250ml×24", "高钙牛奶1L"}),
            section("酸奶", "y", {"原味酸奶200g×6", "希腊酸奶100g", "草莓酸奶180g", "老酸奶150g×4", "无糖酸奶1kg"}),
            section("奶酪", "c", {"奶酪棒500g", "黄油227g", "淡奶油1L"}),
        });
        simtest::Json primaries = simtest::Json::array({
            {{"name", "推荐"}, {"special", true}, {"products", simtest::Json::array({simtest::product("r1", "冰糖心苹果3kg", 2990, simtest::Json(), "月售88")})}},
            {{"name", "乳品"}, {"secondaries", dairy}},
            {{"name", "饮料"}, {"products", simtest::Json::array({simtest::product("d1", "无糖乌龙茶500ml", 590, simtest::Json(), "月售123")})}},
        });
        return {{"store", {{"name", "青禾生鲜超市（望京店）"}, {"reviewCount", 99}}}, {"primaries", primaries}};
    }
};

// The first section of the primary's one list ends where the next begins: the bottom is
// confirmed while the list still stands in the section (its chip highlighted, so the end proof
// holds), and of the cards the frames show only the section's own stay with the batch.
TEST_F(PortsOnSectionedSimulator, ASectionEndsWhereTheNextBeginsAndKeepsOnlyItsOwnCards) {
    const auto batch = context(CategoryPath("乳品", "牛奶"));
    ASSERT_EQ(harness->settle()["secondary"].get<std::string>(), "牛奶");
    const auto store = storeWithBatch(batch);
    const auto processor = frameProcessor(store, batch);
    auto& frames = *processor;
    categories->prepareBatch(batch);
    const TurboPixelRect list = listViewport();

    std::set<std::string> kept, shownWhole, dropped;
    TurboScanStatus status = TurboScanStatus::scanning;
    int scrolls = 0;
    for (int i = 0; i < 40 && status == TurboScanStatus::scanning; ++i) {
        auto [frame, record] = capture();
        const auto layout = harness->sim().json("layout");
        const auto productAt = [&](const TurboPixelRect& card) -> std::string {
            const double centre = static_cast<double>(card.y) + static_cast<double>(card.height) / 2;
            for (const auto& c : layout["cards"]) {
                const double top = c["rect"]["y"].get<double>(), height = c["rect"]["height"].get<double>();
                if (centre >= top && centre < top + height) return c["id"].get<std::string>();
            }
            return "?";
        };
        for (const auto& c : layout["cards"]) {
            const double top = c["rect"]["y"].get<double>(), bottom = top + c["rect"]["height"].get<double>();
            if (top >= static_cast<double>(list.y) && bottom <= static_cast<double>(list.y + list.height))
                shownWhole.insert(c["id"].get<std::string>());
        }
        record.sourceListRect = list;
        record = frameStore->store(frame, record);
        store->appendFrame(record);
        const Uuid leaseID = Uuid::random();
        const auto leased = store->leasePendingFrames(porttest::kRun, 1, leaseID, SystemClock().now());
        ASSERT_EQ(leased.size(), 1u);
        auto analysis = frames.analyzeFrame({batch, leased[0], leaseID, true, std::nullopt});
        const auto before = analysis.observations;
        categories->limitToSection(analysis);
        for (const auto& o : analysis.observations) kept.insert(productAt(o.sourceCardRect));
        for (const auto& o : before)
            if (std::find(analysis.observations.begin(), analysis.observations.end(), o) == analysis.observations.end())
                dropped.insert(productAt(o.sourceCardRect));
        store->upsertPlacement(analysis.placement);
        store->completeFrame(record.id, leaseID);
        status = categories->scanStatus(batch, record);
        if (status == TurboScanStatus::scanning) {
            navigation->requestScroll(step(-120), batch);
            ++scrolls;
        }
    }
    const auto screen = harness->settle();
    std::printf("scrolls %d, list offset %g; kept:", scrolls, screen["listOffset"].get<double>());
    for (const auto& id : kept) std::printf(" %s", id.c_str());
    std::printf("; dropped:");
    for (const auto& id : dropped) std::printf(" %s", id.c_str());
    std::printf("\n");
    ASSERT_EQ(status, TurboScanStatus::bottomConfirmed);
    EXPECT_EQ(screen["secondary"].get<std::string>(), "牛奶");
    EXPECT_FALSE(screen["atListEnd"].get<bool>());
    EXPECT_EQ(kept, (std::set<std::string>{"m1", "m2", "m3", "m4", "m5"}));
    EXPECT_TRUE(shownWhole.count("y1")) << "the next section's first card was never shown whole";
    EXPECT_TRUE(dropped.count("y1"));

    // The list stands where the bottom was confirmed: three frames of it prove the section's end.
    TurboStationaryProofRequest request{TurboStationaryProofPhase::end(), batch, {}};
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        auto [frame, record] = capture();
        request.frames.push_back({batch, std::nullopt, frameStore->store(frame, record)});
    }
    const auto proof = categories->analyzeStationaryProof(request);
    ASSERT_TRUE(proof.categoryEvidence);
    EXPECT_EQ(proof.categoryEvidence->kind, TurboCategoryEvidenceKind::end);
    EXPECT_EQ(proof.categoryEvidence->secondary, "牛奶");
}

}  // namespace
}  // namespace zintaro
