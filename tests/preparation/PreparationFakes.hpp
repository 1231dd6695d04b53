#pragma once
// A scripted phone for run preparation: a screen state that clicks and scrolls change, still
// frames tagged with the state they show, and a screen reader answering per state.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "navigation/NavigationController.hpp"
#include "preparation/ProductionCompositionError.hpp"
#include "preparation/ProductionRunBuilder.hpp"
#include "support/Clock.hpp"
#include "support/Task.hpp"

namespace zintaro::testing {

inline constexpr int32_t kPID = 4242;
inline const Rect kWindowFrame{0, 0, 400, 800};

inline WindowDescriptor mirroringWindow() {
    return WindowDescriptor{77, kPID, kMirroringBundleIdentifier, "iPhone", true, kWindowFrame};
}

inline CapturedFrame frameAt(double monotonic) {
    CapturedFrame f(Uuid::random(), BgraImage::filled(40, 80, 255, 255, 255), roundCaptureTime(1'800'000'000.0 + monotonic),
                    kWindowFrame);
    f.capturedAtMonotonic = monotonic;
    return f;
}

inline CategoryTarget chip(const std::string& label, double x, double y = 50) {
    return CategoryTarget{CategoryLabelNormalizer::identity(label), label, Point{x, y}};
}

inline CategoryFrameAnalysis rail(std::vector<CategoryTarget> targets, std::optional<std::string> selected = std::nullopt,
                                  uint64_t frameHash = 1) {
    CategoryFrameAnalysis a;
    a.snapshot.targets = std::move(targets);
    a.snapshot.railCenter = Point{50, 400};
    a.snapshot.scrollDelta = -120;
    for (const auto& t : a.snapshot.targets) a.visibleIdentities.insert(t.identity);
    if (selected) a.selectedCategory = ConfirmedCategory{CategoryLabelNormalizer::identity(*selected), *selected};
    a.frameHash = frameHash;
    a.categoryRailHash = 7;
    return a;
}

struct PhoneEvent {
    enum class Kind { click, topmostClick, scroll } kind;
    Point at;
    int32_t delta = 0;
};

// The mirrored phone: its state, the events posted to it and the frames taken of it.
class FakePhone : public NavigationEventPosting, public StillFrameCapturing {
public:
    explicit FakePhone(std::shared_ptr<ManualClock> clock) : clock(std::move(clock)) {}

    std::shared_ptr<ManualClock> clock;
    int state = 0;
    // Called for every posted event, may change the state.
    std::function<void(const PhoneEvent&, int& state)> onEvent;
    // Overrides the capture (for stale or failing captures).
    std::function<std::optional<CapturedFrame>(int captureNumber)> captureOverride;

    // Runs when the window is raised, between the permit checks of an action.
    std::function<void()> onRaise;

    void raiseWindow(uint32_t, int32_t, const Rect&, const std::string&) override {
        if (onRaise) onRaise();
    }
    void postClick(Point at, int32_t pid, int64_t, const NavigationPermit& permit) override {
        post({PhoneEvent::Kind::click, at, 0}, pid, permit);
    }
    void postTopmostClick(Point at, int32_t pid, int64_t, const NavigationPermit& permit) override {
        post({PhoneEvent::Kind::topmostClick, at, 0}, pid, permit);
    }
    void postScroll(int32_t delta, Point at, int32_t pid, int64_t, const NavigationPermit& permit) override {
        post({PhoneEvent::Kind::scroll, at, delta}, pid, permit);
    }
    void postHorizontalScroll(int32_t delta, Point at, int32_t pid, int64_t, const NavigationPermit& permit) override {
        post({PhoneEvent::Kind::scroll, at, delta}, pid, permit);
    }

    CapturedFrame capture(const WindowDescriptor&) override {
        Task::checkCancellation();
        int number;
        {
            std::lock_guard lock(mutex_);
            number = ++captures_;
        }
        if (captureOverride)
            if (auto f = captureOverride(number)) return *f;
        clock->advance(0.01);
        return tag(frameAt(clock->monotonicNow()));
    }

    CapturedFrame tag(CapturedFrame f) {
        std::lock_guard lock(mutex_);
        states_[f.id.uppercaseString()] = state;
        return f;
    }
    int stateOf(const CapturedFrame& f) const {
        std::lock_guard lock(mutex_);
        auto it = states_.find(f.id.uppercaseString());
        return it == states_.end() ? -1 : it->second;
    }
    std::vector<PhoneEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    int captures() const {
        std::lock_guard lock(mutex_);
        return captures_;
    }

private:
    void post(PhoneEvent e, int32_t pid, const NavigationPermit& permit) {
        NavigationAuthorization::PostingLock hold(permit, pid);
        std::lock_guard lock(mutex_);
        events_.push_back(e);
        if (onEvent) onEvent(e, state);
    }

    mutable std::mutex mutex_;
    std::vector<PhoneEvent> events_;
    std::map<std::string, int> states_;
    int captures_ = 0;
};

// Reads each frame by the state it was taken in.
class ScriptedScreen : public PreparationScreenReading {
public:
    explicit ScriptedScreen(std::shared_ptr<FakePhone> phone) : phone(std::move(phone)) {}
    std::shared_ptr<FakePhone> phone;

    std::function<CategoryFrameAnalysis(int)> primary = [](int) { return CategoryFrameAnalysis{}; };
    std::function<CategoryFrameAnalysis(int)> secondary = [](int) { return CategoryFrameAnalysis{}; };
    std::function<std::optional<MerchantInfoRecognition>(int)> merchant = [](int) {
        return std::optional<MerchantInfoRecognition>();
    };
    std::function<std::optional<StoreTitleRecognition>(int)> title = [](int) {
        return std::optional<StoreTitleRecognition>();
    };
    std::function<bool(int)> reviewOverlay = [](int) { return false; };
    std::function<std::optional<AllProductsTabRecognition>(int)> allProductsTab = [](int) {
        return std::optional<AllProductsTabRecognition>();
    };
    std::function<bool(int)> mirrorInterruption = [](int) { return false; };
    std::function<std::vector<ProductDraft>(int)> products = [](int) { return std::vector<ProductDraft>{}; };
    std::function<PageEvidence(int)> evidence = [](int) { return PageEvidence{}; };

    RecognizedScreen recognize(const CapturedFrame& f, const std::string&) override {
        RecognizedScreen s;
        s.products = products(phone->stateOf(f));
        s.evidence = evidence(phone->stateOf(f));
        return s;
    }
    CategoryFrameAnalysis analyzeCategories(const CapturedFrame& f) override { return primary(phone->stateOf(f)); }
    CategoryFrameAnalysis analyzeStorePrimaryRail(const CapturedFrame& f) override { return primary(phone->stateOf(f)); }
    CategoryFrameAnalysis analyzeSecondaryCategories(const CapturedFrame& f) override {
        return secondary(phone->stateOf(f));
    }
    std::optional<std::string> recognizeStoreName(const CapturedFrame&) override { return std::nullopt; }
    bool hasMirrorInterruption(const CapturedFrame& f) override { return mirrorInterruption(phone->stateOf(f)); }
    bool hasReviewOverlay(const CapturedFrame& f) override { return reviewOverlay(phone->stateOf(f)); }
    std::optional<AllProductsTabRecognition> locateAllProductsTab(const CapturedFrame& f) override {
        return allProductsTab(phone->stateOf(f));
    }
    std::optional<StoreTitleRecognition> locateStoreTitle(const CapturedFrame& f) override {
        return title(phone->stateOf(f));
    }
    std::optional<MerchantInfoRecognition> recognizeMerchantInfo(const CapturedFrame& f) override {
        return merchant(phone->stateOf(f));
    }
};

// One phone, its screen, a navigation controller over it and an authorization.
struct Rig {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'800'000'000.0, true);
    std::shared_ptr<FakePhone> phone = std::make_shared<FakePhone>(clock);
    std::shared_ptr<ScriptedScreen> screen = std::make_shared<ScriptedScreen>(phone);
    WindowDescriptor window = mirroringWindow();
    std::shared_ptr<NavigationController> navigation = std::make_shared<NavigationController>(window, phone, clock);
    std::shared_ptr<NavigationAuthorization> authorization = NavigationAuthorization::make(kPID);
    std::vector<std::string> issues;
    IssueRecorder recorder = [this](const std::string& text) { issues.push_back(text); };

    PreparationServices services() const { return {screen, navigation, authorization}; }
    int clicks() const {
        int n = 0;
        for (const auto& e : phone->events())
            if (e.kind == PhoneEvent::Kind::click) ++n;
        return n;
    }
};

template <class Body>
ProductionCompositionError::Case compositionCase(Body body) {
    try {
        body();
    } catch (const ProductionCompositionError& e) {
        return e.kind();
    }
    throw std::runtime_error("no ProductionCompositionError");
}

template <class Body>
NavigationControllerError::Case navigationCase(Body body) {
    try {
        body();
    } catch (const NavigationControllerError& e) {
        return e.errorCase();
    }
    throw std::runtime_error("no NavigationControllerError");
}

}  // namespace zintaro::testing

namespace zintaro::testing {

// A live stream that delivers the given number of frames of the phone, then ends.
class ScriptedFrameSource : public FrameSource {
public:
    explicit ScriptedFrameSource(std::shared_ptr<FakePhone> phone, int frames) : phone(std::move(phone)), count(frames) {}
    std::shared_ptr<FakePhone> phone;
    int count;
    int opened = 0;
    FrameStream frames(uint32_t) override {
        ++opened;
        auto [stream, continuation] = FrameStream::make(0);
        for (int i = 0; i < count; ++i) {
            phone->clock->advance(0.01);
            continuation.yield(phone->tag(frameAt(phone->clock->monotonicNow())));
        }
        continuation.finish();
        return std::move(stream);
    }
};

struct AssemblyLog {
    std::vector<RunAssemblyRequest> standard;
    std::vector<RunAssemblyRequest> turbo;
    std::vector<CollectionSpeed> speeds;
};

class FakeEngine : public CollectionPipelineRunning, public CollectionSpeedConfiguring {
public:
    explicit FakeEngine(std::shared_ptr<AssemblyLog> log) : log(std::move(log)) {}
    std::shared_ptr<AssemblyLog> log;
    CollectionState state() override { return CollectionState::idle(); }
    void pause() override {}
    void resume() override {}
    void cancel() override {}
    std::optional<PipelinePauseReason> pauseReason() override { return std::nullopt; }
    void run(const Uuid&, const WindowDescriptor&) override {}
    void setCollectionSpeed(CollectionSpeed speed) override { log->speeds.push_back(speed); }
};

inline CollectorRun fakeRun(const std::shared_ptr<AssemblyLog>& log, const RunAssemblyRequest& request) {
    const auto& path = request.start.path;
    return CollectorRun{std::make_shared<FakeEngine>(log), path.storageLabel(), request.storeName, nullptr, {}};
}

// A builder over the rig: its phone is the frame source and the still capturer.
struct BuilderRig : Rig {
    std::filesystem::path root;
    std::shared_ptr<CollectionRepository> repository;
    std::shared_ptr<AssemblyLog> assemblies = std::make_shared<AssemblyLog>();
    std::shared_ptr<ScriptedFrameSource> source;
    PrimaryCategoryFilterPolicy policy;
    std::unique_ptr<ProductionRunBuilder> builder;
    int preparations = 0;  // preparation services made

    // `turboEngine` false: a build without a turbo assembly.
    explicit BuilderRig(int liveFrames = 6, bool workingStore = true, bool turboEngine = true) {
        root = std::filesystem::temp_directory_path() / ("zintaro-prep-" + Uuid::random().uppercaseString());
        std::filesystem::create_directories(root);
        repository = std::make_shared<CollectionRepository>(":memory:", clock);
        if (workingStore) repository->migrate();
        source = std::make_shared<ScriptedFrameSource>(phone, liveFrames);
        ProductionRunBuilder::Configuration c;
        c.paths = AppPaths(root);
        c.repository = repository;
        c.frameSource = source;
        c.stillFrameCapturer = phone;
        c.categoryFilterPolicyProvider = [this] { return policy; };
        auto log = assemblies;
        c.assembleRun = [log](const ProductionRunBuilder&, const RunAssemblyRequest& r) {
            log->standard.push_back(r);
            return fakeRun(log, r);
        };
        if (turboEngine)
            c.assembleTurboRun = [log](const ProductionRunBuilder&, const RunAssemblyRequest& r) {
                log->turbo.push_back(r);
                return fakeRun(log, r);
            };
        c.makePreparationServices = [this](const WindowDescriptor&, const CalibrationProfile&,
                                           const std::filesystem::path&) {
            ++preparations;
            return services();
        };
        c.clock = clock;
        builder = std::make_unique<ProductionRunBuilder>(std::move(c));
    }
    ~BuilderRig() {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    std::vector<std::string> storedEvents(const Uuid& runID) {
        std::vector<std::string> out;
        for (const auto& e : repository->logEntries(runID, 200)) out.insert(out.begin(), e.compactMessage());
        return out;
    }
};

inline CalibrationProfile someCalibration() {
    return CalibrationProfile{NormalizedRect{0, 0.2, 0.25, 0.7}, NormalizedRect{0.25, 0.2, 0.75, 0.7}};
}

}  // namespace zintaro::testing
