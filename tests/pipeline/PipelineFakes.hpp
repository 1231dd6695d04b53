#pragma once
// Small hand-written stand-ins for everything the standard engine talks to.

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/CollectionPipeline.hpp"
#include "storage/CategoryPath.hpp"

namespace zintaro::testing {

inline constexpr int32_t kPID = 4242;
inline const Rect kWindowFrame{0, 0, 400, 800};
inline const Point kListCenter{250, 500};

inline WindowDescriptor mirroringWindow() {
    return WindowDescriptor{77, kPID, kMirroringBundleIdentifier, "iPhone", true, kWindowFrame};
}

inline bool eventually(const std::function<bool()>& condition, double seconds = 5.0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Frames whose stability hash is chosen by the test: an 8 by 8 image of black and white
// cells, one cell per hash bit.
inline BgraImage imageWithHash(uint64_t hash) {
    std::vector<uint8_t> pixels(8 * 8 * 4);
    for (int i = 0; i < 64; ++i) {
        const bool on = (hash >> (63 - i)) & 1u;
        const uint8_t v = on ? 255 : 0;
        pixels[i * 4 + 0] = v;
        pixels[i * 4 + 1] = v;
        pixels[i * 4 + 2] = v;
        pixels[i * 4 + 3] = 255;
    }
    return BgraImage(8, 8, 32, std::move(pixels));
}

inline CapturedFrame frameAt(double capturedAt, uint64_t imageHash = 0x0F0F0F0F0F0F0F0Full, double scale = 1.0) {
    CapturedFrame f(Uuid::random(), imageWithHash(imageHash), capturedAt, kWindowFrame, std::nullopt, scale);
    return f;
}

inline ProductDraft product(const std::string& name, const std::string& category, int64_t cents = 990) {
    ProductDraft p;
    p.rawName = name;
    p.normalizedName = name;
    p.category = category;
    p.regularPriceCents = cents;
    p.confidence = 0.99;
    return p;
}

// Screens of each page kind, as the real classifier reads their evidence.
inline RecognizedScreen listScreen(std::vector<ProductDraft> products, uint64_t hash,
                                   std::optional<ConfirmedCategory> confirmed = std::nullopt, bool bottom = false) {
    RecognizedScreen s;
    // Sales and prices make it a product list whatever the number of cards.
    s.evidence = PageEvidence("月售 12 ¥9.90\n月售 30 ¥19.90", static_cast<int>(products.size()), 0, std::nullopt, 0);
    s.products = std::move(products);
    s.frameHash = hash;
    s.hasBottomMarker = bottom;
    s.confirmedCategory = std::move(confirmed);
    return s;
}
inline RecognizedScreen riskScreen() {
    RecognizedScreen s;
    s.evidence = PageEvidence("请完成安全验证", 0, 0, std::nullopt, 0);
    return s;
}
inline RecognizedScreen detailScreen(Point close) {
    RecognizedScreen s;
    s.evidence = PageEvidence("商品详情", 0, 0, close, 2);
    s.frameHash = 0xABCDEF;
    return s;
}
inline RecognizedScreen mirrorLostScreen() {
    RecognizedScreen s;
    s.evidence = PageEvidence("iPhone已断开连接", 0, 0, std::nullopt, 0);
    return s;
}
inline RecognizedScreen loadingScreen() {
    RecognizedScreen s;
    s.evidence = PageEvidence("加载中", 0, 1, std::nullopt, 0);
    return s;
}
inline RecognizedScreen unknownScreen() {
    RecognizedScreen s;
    s.evidence = PageEvidence("", 0, 0, std::nullopt, 0);
    return s;
}
inline ConfirmedCategory confirmed(const std::string& label) {
    return ConfirmedCategory{CategoryLabelNormalizer::identity(label), label};
}

class FakeRecognizer : public ScreenRecognizing {
public:
    RecognizedScreen recognize(const CapturedFrame& frame, const std::string& category) override {
        std::function<RecognizedScreen(const CapturedFrame&, const std::string&)> f;
        {
            std::lock_guard lock(mutex);
            categories.push_back(category);
            ++calls;
            f = reader;
        }
        if (during) during();
        if (error) std::rethrow_exception(error);
        if (f) return f(frame, category);
        std::lock_guard lock(mutex);
        if (screens.empty()) return next;
        auto s = screens.front();
        screens.pop_front();
        return s;
    }
    int callCount() {
        std::lock_guard lock(mutex);
        return calls;
    }
    std::mutex mutex;
    std::deque<RecognizedScreen> screens;  // handed out in order, then `next` for ever
    RecognizedScreen next;
    std::function<RecognizedScreen(const CapturedFrame&, const std::string&)> reader;
    std::function<void()> during;
    std::exception_ptr error;
    std::vector<std::string> categories;
    int calls = 0;
};

// De-duplicates by name and price within the run, as the real store does by content.
class FakeStore : public CollectionRepositoryProtocol {
public:
    void migrate() override {}
    void updateRunMetadata(const Uuid&, const std::string&) override {}
    void activateRun(const Uuid&) override {}
    CommitResult commitScreen(const ScreenCommit& commit) override {
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex);
            hook = duringCommit;
        }
        if (hook) hook();
        std::lock_guard lock(mutex);
        if (commitError) std::rethrow_exception(commitError);
        commits.push_back(commit);
        CommitResult r;
        for (const auto& p : commit.products) {
            const auto key = p.normalizedName + "|" + std::to_string(p.regularPriceCents);
            if (keys.insert(key).second) {
                ++r.insertedProducts;
                stored.push_back({commit.category, p.normalizedName});
            } else {
                ++r.existingProducts;
            }
        }
        return r;
    }
    std::optional<Checkpoint> resumeCheckpoint(const Uuid&) override { return std::nullopt; }
    std::optional<ResumableRun> latestResumableRun() override { return std::nullopt; }
    void markRunTerminal(const Uuid&, CollectionRunTerminalState) override {}
    std::vector<ExportRow> exportRows(const Uuid&) override { return {}; }
    // As the real store: an issue is kept only beside a stored capture of its category.
    bool recordProductIssue(const ProductIssue& issue) override {
        std::lock_guard lock(mutex);
        const int n = issueAttempts++;
        if (failingIssueAttempts.count(n)) throw std::runtime_error("disk full");
        const bool captured =
            screenCaptures.count({issue.captureID, issue.category}) ||
            std::any_of(commits.begin(), commits.end(), [&](const ScreenCommit& c) {
                return c.captureID == issue.captureID && c.category == issue.category;
            });
        if (!captured) return false;
        issues.push_back(issue);
        return true;
    }
    bool recordScreenIssue(const ProductIssue& issue) override {
        {
            std::lock_guard lock(mutex);
            screenCaptures.insert({issue.captureID, issue.category});
        }
        return recordProductIssue(issue);
    }
    ProductDeletionResult deleteProduct(const Uuid&, const Uuid&) override { return {}; }
    ProductDeletionResult deleteAllProducts(const Uuid&) override { return {}; }

    std::vector<ScreenCommit> commitList() {
        std::lock_guard lock(mutex);
        return commits;
    }
    std::vector<std::pair<std::string, std::string>> storedProducts() {
        std::lock_guard lock(mutex);
        return stored;
    }

    std::mutex mutex;
    std::vector<ScreenCommit> commits;
    std::vector<ProductIssue> issues;
    std::set<std::pair<Uuid, std::string>> screenCaptures;  // stored by screen issues
    std::set<std::string> keys;
    std::vector<std::pair<std::string, std::string>> stored;  // (category, name)
    std::exception_ptr commitError;
    std::set<int> failingIssueAttempts;
    int issueAttempts = 0;
    std::function<void()> duringCommit;
};

class FakeNavigation : public NavigationDriving {
public:
    struct Scroll {
        int32_t delta;
        Point center;
    };
    void selectCategory(Point, int32_t, const NavigationPermit&) override {}
    void scrollList(int32_t delta, Point center, int32_t pid, const NavigationPermit& permit) override {
        if (beforeScroll) beforeScroll();
        if (scrollError) std::rethrow_exception(scrollError);
        NavigationAuthorization::requireCurrent(permit, pid);
        std::lock_guard lock(mutex);
        scrolls.push_back({delta, center});
    }
    void dismissProductDetail(Point at, int32_t pid, const NavigationPermit& permit) override {
        if (beforeDismiss) beforeDismiss();
        NavigationAuthorization::requireCurrent(permit, pid);
        std::lock_guard lock(mutex);
        dismissals.push_back(at);
    }
    size_t scrollCount() {
        std::lock_guard lock(mutex);
        return scrolls.size();
    }
    std::mutex mutex;
    std::vector<Scroll> scrolls;
    std::vector<Point> dismissals;
    std::function<void()> beforeScroll;
    std::function<void()> beforeDismiss;
    std::exception_ptr scrollError;
};

// A traversal with scripted answers; skip support is switched on by the subclass below.
class FakeTraversal : public CategoryTraversing, public CategoryRecoveryResuming {
public:
    CategoryAdvance advance(const std::string& after, int32_t pid, const NavigationPermit& permit) override {
        std::lock_guard lock(mutex);
        advancedAfter.push_back(after);
        if (!advanceErrors.empty()) {
            auto e = advanceErrors.front();
            advanceErrors.pop_front();
            if (e) std::rethrow_exception(e);
        }
        if (advances.empty()) return CategoryAdvance::complete();
        auto a = advances.front();
        advances.pop_front();
        return a;
    }
    ConfirmedCategory recoverConfirmedCategory(const ConfirmedCategory& c, int32_t, const NavigationPermit&) override {
        std::lock_guard lock(mutex);
        recoveries.push_back(c);
        if (!recoveryErrors.empty()) {
            auto e = recoveryErrors.front();
            recoveryErrors.pop_front();
            std::rethrow_exception(e);
        }
        return recoveryAnswer ? *recoveryAnswer : c;
    }
    void resumeAfterManualCheck() override {
        std::lock_guard lock(mutex);
        ++manualResumes;
    }
    std::mutex mutex;
    std::deque<CategoryAdvance> advances;
    std::deque<std::exception_ptr> advanceErrors;  // a null entry lets that advance answer normally
    std::vector<std::string> advancedAfter;
    std::vector<ConfirmedCategory> recoveries;
    std::deque<std::exception_ptr> recoveryErrors;
    std::optional<ConfirmedCategory> recoveryAnswer;
    int manualResumes = 0;
};

class SkippingTraversal : public FakeTraversal, public CategorySkipControlling {
public:
    CategoryAdvance skip(const std::string& after, int32_t, const NavigationPermit&) override {
        std::lock_guard lock(mutex);
        ++skipCalls;
        if (skipError) std::rethrow_exception(skipError);
        if (skips.empty()) return CategoryAdvance::paused();
        auto a = skips.front();
        skips.pop_front();
        return a;
    }
    std::deque<CategoryAdvance> skips;
    std::exception_ptr skipError;
    int skipCalls = 0;
};

class RecordingSink : public CollectionEventSink {
public:
    void record(const CollectionLogEvent& event, const Uuid&) override {
        std::lock_guard lock(mutex);
        events.push_back(event);
    }
    std::vector<CollectionLogEvent> all() {
        std::lock_guard lock(mutex);
        return events;
    }
    std::vector<std::string> warnings() {
        std::vector<std::string> out;
        for (auto& e : all())
            if (e.kind == CollectionLogEvent::Kind::warning) out.push_back(e.message);
        return out;
    }
    std::vector<std::string> debugNames() {
        std::vector<std::string> out;
        for (auto& e : all())
            if (e.kind == CollectionLogEvent::Kind::debug) out.push_back(e.message);
        return out;
    }
    std::optional<CollectionLogEvent> debug(const std::string& name) {
        for (auto& e : all())
            if (e.kind == CollectionLogEvent::Kind::debug && e.message == name) return e;
        return std::nullopt;
    }
    void clear() {
        std::lock_guard lock(mutex);
        events.clear();
    }
    std::mutex mutex;
    std::vector<CollectionLogEvent> events;
};

// A frame stream the test feeds by hand.
class FakeFrameSource : public FrameSource {
public:
    FrameStream frames(uint32_t windowID) override {
        auto [stream, continuation] = FrameStream::make(0);
        std::lock_guard lock(mutex);
        this->continuation = continuation;
        ++streams;
        return std::move(stream);
    }
    bool push(CapturedFrame frame) {
        FrameStream::Continuation c;
        {
            std::lock_guard lock(mutex);
            c = continuation;
        }
        return c.yield(std::move(frame));
    }
    void finish(std::exception_ptr error = nullptr) {
        FrameStream::Continuation c;
        {
            std::lock_guard lock(mutex);
            c = continuation;
        }
        c.finish(error);
    }
    int streamCount() {
        std::lock_guard lock(mutex);
        return streams;
    }
    std::mutex mutex;
    FrameStream::Continuation continuation;
    int streams = 0;
};

class FakeTap : public InputEventTapDriving {
public:
    void start(Handler h) override {
        if (failStart) throw InputEventTapError(InputEventTapError::Case::creationFailed);
        std::lock_guard lock(mutex);
        handler = std::move(h);
    }
    void stop() override {
        std::lock_guard lock(mutex);
        handler = nullptr;
        ++stops;
    }
    void operatorClicks(Point at) {
        Handler h;
        {
            std::lock_guard lock(mutex);
            h = handler;
        }
        if (h) h(ObservedInputEvent{ObservedInputKind::mouse, at, 0});
    }
    std::mutex mutex;
    Handler handler;
    bool failStart = false;
    int stops = 0;
};

// Virtual time whose monotonic reading moves on by a second at every reading while
// `stepping` is on, so that every debug event of a step passes the engine's rate limit.
class SteppingClock final : public Clock {
public:
    double now() const override { return inner.now(); }
    double monotonicNow() const override {
        std::lock_guard lock(mutex);
        if (stepping) extra += 1.0;
        return inner.monotonicNow() + extra;
    }
    void sleep(double seconds) override { inner.sleep(seconds); }
    bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, double seconds,
                 const std::function<bool()>& ready) override {
        return inner.waitFor(lock, cv, seconds, ready);
    }
    void advance(double seconds) { inner.advance(seconds); }
    ManualClock inner{1'800'000'000.0, false};
    bool stepping = true;
    mutable std::mutex mutex;
    mutable double extra = 1000;
};

// One engine with fakes around it, on virtual time.
struct Rig {
    std::shared_ptr<SteppingClock> clock = std::make_shared<SteppingClock>();
    std::shared_ptr<FakeRecognizer> recognizer = std::make_shared<FakeRecognizer>();
    std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
    std::shared_ptr<FakeNavigation> navigation = std::make_shared<FakeNavigation>();
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::shared_ptr<ScreenProcessingMetrics> metrics = std::make_shared<ScreenProcessingMetrics>();
    std::shared_ptr<FakeFrameSource> frames = std::make_shared<FakeFrameSource>();
    std::vector<double> delays;
    std::mutex delaysMutex;
    CollectionPipelineConfiguration config;

    Rig() {
        config.runID = Uuid::random();
        config.category = "水果 > 苹果";
        config.targetPID = kPID;
        config.listHeightPixels = 600;
        config.listCenter = kListCenter;
        config.recognizer = recognizer;
        config.repository = store;
        config.navigation = navigation;
        config.frameSource = frames;
        config.clock = clock;
        config.eventLogger = sink;
        config.metricsRecorder = metrics;
        config.scrollTimingSample = [] { return 0.5; };
        config.scrollDelay = [this](double seconds) {
            std::lock_guard lock(delaysMutex);
            delays.push_back(seconds);
        };
        config.interactionMode = CollectionInteractionMode::automatic;
        // Frames are pushed at the test's times; a test of the stillness wait asks for it.
        config.minimumStillSeconds = 0;
    }
    std::shared_ptr<CollectionPipeline> make() { return std::make_shared<CollectionPipeline>(config); }
};

}  // namespace zintaro::testing
