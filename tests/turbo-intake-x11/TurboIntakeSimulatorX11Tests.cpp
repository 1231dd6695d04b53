#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "PrivateDisplay.hpp"
#include "SimulatorClient.hpp"
#include "capture/CaptureService.hpp"
#include "composition/TurboEngineAssembly.hpp"
#include "turbo/intake/CardGeometryDetector.hpp"
#include "turbo/intake/FrameRegistrationService.hpp"
#include "turbo/intake/TurboCaptureService.hpp"
#include "turbo/model/TurboCoordinateMapper.hpp"
#include "turbo/model/TurboStandardCardGeometry.hpp"

using namespace zintaro;
using Json = nlohmann::json;

namespace {

bool settled(const Json& s) { return s["settled"].get<bool>(); }

bool samePixels(const BgraImage& a, const BgraImage& b) {
    if (a.width() != b.width() || a.height() != b.height()) return false;
    for (int y = 0; y < a.height(); ++y)
        if (std::memcmp(a.row(y), b.row(y), static_cast<size_t>(a.width()) * 4) != 0) return false;
    return true;
}

// Keeps the newest captured frame and lets a test wait for one captured later.
class FrameTap {
public:
    bool take(const TurboCapturedFrame& frame) {
        std::lock_guard lock(mutex_);
        frames_.push_back({frame.sequence, frame.capturedAt});
        latest_ = frame;
        changed_.notify_all();
        return true;
    }
    // A frame whose capture began after this call.
    TurboCapturedFrame fresh() {
        std::unique_lock lock(mutex_);
        const int64_t after = latest_ ? latest_->sequence + 1 : -1;
        const bool got = changed_.wait_for(lock, std::chrono::seconds(10), [&] { return latest_ && latest_->sequence > after; });
        if (!got) throw std::runtime_error("no frame arrived");
        return *latest_;
    }
    // A fresh frame equal to the one captured after it: under load the window can be captured
    // while the simulator is still drawing a settled screen.
    TurboCapturedFrame still() {
        auto frame = fresh();
        for (int attempt = 0; attempt < 30; ++attempt) {
            auto next = fresh();
            if (samePixels(frame.pixelBuffer, next.pixelBuffer)) return next;
            frame = next;
        }
        throw std::runtime_error("the window never held still");
    }
    std::vector<std::pair<int64_t, double>> seen() {
        std::lock_guard lock(mutex_);
        return frames_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<TurboCapturedFrame> latest_;
    std::vector<std::pair<int64_t, double>> frames_;
};

mirrorsim::SimulatorClient::Options sized(const std::string& size) {
    mirrorsim::SimulatorClient::Options options;
    if (!size.empty()) options.extraArguments = {"--size", size};
    return options;
}

struct Simulator {
    explicit Simulator(const std::string& size = {}) : sim(std::make_unique<mirrorsim::SimulatorClient>(sized(size))) {}
    mirrorsim::PrivateDisplay display{"1280x1500x24"};
    std::unique_ptr<mirrorsim::SimulatorClient> sim;
    uint32_t windowID() { return sim->json("screen")["window"]["id"].get<uint32_t>(); }
    Json settle() { return sim->waitFor(settled); }

    // Wheel steps down at the middle of the list, through XTest.
    void wheelDown(int steps) {
        Display* x = XOpenDisplay(nullptr);
        ASSERT_TRUE(x);
        const auto w = sim->window();
        XTestFakeMotionEvent(x, -1, w.x + 335, w.y + 800, CurrentTime);
        for (int i = 0; i < steps; ++i) {
            XTestFakeButtonEvent(x, 5, True, CurrentTime);
            XTestFakeButtonEvent(x, 5, False, CurrentTime);
        }
        XFlush(x);
        XCloseDisplay(x);
    }
};

TurboPixelRect rectOf(const Json& r) {
    return {static_cast<int64_t>(std::lround(r["x"].get<double>())), static_cast<int64_t>(std::lround(r["y"].get<double>())),
            static_cast<int64_t>(std::lround(r["width"].get<double>())), static_cast<int64_t>(std::lround(r["height"].get<double>()))};
}

}  // namespace

TEST(TurboIntakeSimulator, CapturesNumberedFramesAtUpTo30PerSecondAndStopsCleanly) {
    Simulator s;
    s.settle();
    FrameTap tap;
    std::atomic<int> calls{0};
    std::atomic<int> refusals{3};
    TurboScreenCaptureFrameSource source;
    source.start(s.windowID(), [&](const TurboCapturedFrame& frame) {
        ++calls;
        tap.take(frame);
        return refusals-- <= 0;  // the first three are refused
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    source.stop();
    const int afterStop = calls.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(calls.load(), afterStop);  // no callback once stop() returned

    const auto seen = tap.seen();
    ASSERT_GE(seen.size(), 10u);
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].first, static_cast<int64_t>(i));
        EXPECT_EQ(std::ldexp(seen[i].second, 20), std::round(std::ldexp(seen[i].second, 20)));  // the 2^-20 s grid
    }
    const double span = seen.back().second - seen.front().second;
    EXPECT_LE((static_cast<double>(seen.size()) - 1) / span, 31.0);
    EXPECT_EQ(source.backpressureEventCount(), 3);
}

TEST(TurboIntakeSimulator, AVanishedWindowEndsTheCaptureWithWindowUnavailable) {
    Simulator s;
    s.settle();
    const uint32_t id = s.windowID();
    TurboScreenCaptureFrameSource bogus;
    try {
        bogus.start(id + 12345, [](const TurboCapturedFrame&) { return true; });
        ADD_FAILURE() << "started on a window that does not exist";
    } catch (const ScreenCaptureFrameSourceError& e) {
        EXPECT_EQ(e, ScreenCaptureFrameSourceError::windowUnavailable(id + 12345));
    }

    std::mutex mutex;
    std::condition_variable reported;
    std::exception_ptr error;
    TurboScreenCaptureFrameSource source([&](std::exception_ptr e) {
        std::lock_guard lock(mutex);
        error = e;
        reported.notify_all();
    });
    FrameTap tap;
    source.start(id, [&](const TurboCapturedFrame& f) { return tap.take(f); });
    tap.fresh();
    s.sim.reset();  // the simulator quits: its window is gone
    std::unique_lock lock(mutex);
    ASSERT_TRUE(reported.wait_for(lock, std::chrono::seconds(10), [&] { return error != nullptr; }));
    try {
        std::rethrow_exception(error);
    } catch (const ScreenCaptureFrameSourceError& e) {
        EXPECT_EQ(e, ScreenCaptureFrameSourceError::windowUnavailable(id));
    }
    lock.unlock();
    source.stop();
}

// Frames captured while the list moves by known wheel steps register at the distance the
// simulator reports; the detector finds every card the simulator's layout shows whole.
TEST(TurboIntakeSimulator, RegistrationAndCardsOnCapturedFrames) {
    Simulator s;
    auto state = s.settle();
    FrameTap tap;
    TurboScreenCaptureFrameSource source;
    source.start(s.windowID(), [&](const TurboCapturedFrame& f) { return tap.take(f); });

    const Json layout = s.sim->json("layout");
    const TurboPixelRect list = rectOf(layout["listViewport"]);
    const int64_t tolerance = std::max<int64_t>(2, TurboStandardCardGeometry::scaled(8, list).value_or(1));
    FrameRegistrationService registration;
    CardGeometryDetector detector;

    auto checkCards = [&](const TurboCapturedFrame& frame) {
        const Json cards = s.sim->json("layout")["cards"];
        TurboFrameRecord record;
        record.id = frame.id;
        record.batchID = Uuid::random();
        record.width = frame.pixelBuffer.width();
        record.height = frame.pixelBuffer.height();
        record.bytesPerRow = static_cast<int64_t>(frame.pixelBuffer.bytesPerRow());
        record.contentRect = {0, 0, static_cast<double>(record.width), static_cast<double>(record.height)};
        record.scaleFactor = 1;
        record.sourceListRect = list;
        record.sharpnessRatio = 1;
        const TurboFramePlacement placement{record.id, record.batchID, 0, static_cast<double>(list.height), std::nullopt,
                                            std::nullopt};
        const auto observations = detector.detect(frame.pixelBuffer, record, placement);
        int whole = 0;
        for (const auto& card : cards) {
            if (!card["complete"].get<bool>()) continue;
            ++whole;
            const auto rect = rectOf(card["rect"]);
            const bool found = std::any_of(observations.begin(), observations.end(), [&](const TurboCardObservation& o) {
                return std::llabs(o.sourceCardRect.y - rect.y) <= tolerance;
            });
            EXPECT_TRUE(found) << "card " << card["id"] << " at " << rect.y;
        }
        EXPECT_GT(whole, 0);
    };

    auto before = tap.still();
    checkCards(before);
    for (int steps : {1, 2, 3, 10, 15}) {
        SCOPED_TRACE(steps);
        const double from = state["listOffset"].get<double>();
        s.wheelDown(steps);
        s.sim->waitFor([&](const Json& j) { return settled(j) && j["listOffset"].get<double>() != from; });
        state = s.settle();
        const double moved = state["listOffset"].get<double>() - from;
        const auto after = tap.still();
        const auto r = registration.registerFrames(before.pixelBuffer, after.pixelBuffer, list);
        EXPECT_TRUE(r.isAccepted()) << r.fastOffset << " " << r.preciseOffset << " " << r.reprojectionErrorPixels;
        EXPECT_NEAR(r.verticalOffset, moved, 1.0);
        checkCards(after);
        before = after;
    }
    // Lists in sections: headings between the cards.
    size_t headings = 0;
    for (int primary : {1, 2}) {
        SCOPED_TRACE(primary);
        s.sim->command("goto primary " + std::to_string(primary));
        s.settle();
        checkCards(tap.still());
        headings += s.sim->json("layout")["headings"].size();
        s.wheelDown(7);
        s.settle();
        checkCards(tap.still());
        headings += s.sim->json("layout")["headings"].size();
    }
    EXPECT_GT(headings, 0u);
    source.stop();
}

// The list rectangle a turbo run cuts its frames to comes from the operator's list region,
// which is never the simulator's exact one: a short crop puts the three reprojection bands
// elsewhere on the cards, and the card layout measures from the list's left edge and scales
// with its width. Every step of a walked list must still register, and every card shown
// whole must be found where it is, also in a window drawn smaller or larger than the phone's
// own size, as a desktop resizes the mirroring window.
class TurboIntakeAtWindowSize : public testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(WindowSizes, TurboIntakeAtWindowSize, testing::Values("540x1170", "480x1040", "600x1300"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string("w") + info.param; });

TEST_P(TurboIntakeAtWindowSize, ListFramesRegisterAndShowTheirCardsWithinTheListRegionsAnOperatorDraws) {
    Simulator s(GetParam());
    const Json state = s.settle();
    const double width = state["window"]["width"].get<double>(), height = state["window"]["height"].get<double>();
    const Json exact = s.sim->json("layout")["listRegion"];
    const NormalizedRect drawn{exact["x"].get<double>() / width, exact["y"].get<double>() / height,
                               exact["width"].get<double>() / width, exact["height"].get<double>() / height};
    const struct {
        const char* name;
        NormalizedRect region;
    } regions[] = {
        {"the simulator's own", drawn},
        {"as the editor first draws it", {0.235, 0.375, 0.745, 0.515}},
        {"5 % inside the list on every side", {drawn.x + 0.05, drawn.y + 0.05, drawn.width - 0.1, drawn.height - 0.1}},
        {"over the rail and the tabs by 5 %",
         {drawn.x - 0.05, drawn.y - 0.05, 1 - (drawn.x - 0.05), 1 - (drawn.y - 0.05)}},
    };
    FrameTap tap;
    TurboScreenCaptureFrameSource source;
    source.start(s.windowID(), [&](const TurboCapturedFrame& f) { return tap.take(f); });
    CardGeometryDetector detector;

    s.sim->command("goto primary 2");  // four sections with headings between the cards
    const int step = 20;
    const int end = std::min(s.settle()["maxListOffset"].get<int>(), 1200);
    std::vector<TurboPixelRect> lists;
    std::set<std::string> shownWhole[std::size(regions)], foundWhole[std::size(regions)];
    std::optional<TurboCapturedFrame> previous;
    for (int offset = 0; offset <= end; offset += step) {
        s.sim->command("goto list " + std::to_string(offset));
        s.settle();
        const TurboCapturedFrame frame = tap.still();
        const Json cards = s.sim->json("layout")["cards"];
        if (lists.empty()) {
            // As a run does on the frame it starts on.
            const CapturedFrame start(frame.id, frame.pixelBuffer, frame.capturedAt, frame.windowFrame, frame.contentRect,
                                      frame.scaleFactor);
            for (const auto& [name, region] : regions) {
                const NormalizedRect list = TurboEngineAssembly::frameListCalibration(
                    CalibrationProfile{{0, 0.24, 0.24, 0.5}, region}, start, std::nullopt).listRegion;
                lists.push_back(TurboCoordinateMapper().sourceListRect(frame.pixelBuffer.width(), frame.pixelBuffer.height(),
                                                                       frame.contentRect, frame.scaleFactor, list));
                // Measured from the pixels: where the window puts the list's edge between two
                // pixels, the one the rail's colour blends into is no list column.
                const double left = exact["x"].get<double>(), right = left + exact["width"].get<double>();
                EXPECT_GE(lists.back().x, std::floor(left)) << name;
                EXPECT_LE(lists.back().x, std::ceil(left)) << name;
                EXPECT_GE(lists.back().x + lists.back().width, std::floor(right)) << name;
                EXPECT_LE(lists.back().x + lists.back().width, std::ceil(right)) << name;
            }
        }
        for (size_t i = 0; i < lists.size(); ++i) {
            const TurboPixelRect& list = lists[i];
            SCOPED_TRACE(testing::Message() << regions[i].name << ", list at " << offset);
            if (previous) {
                try {
                    const auto r = FrameRegistrationService().registerFrames(previous->pixelBuffer, frame.pixelBuffer, list);
                    EXPECT_TRUE(r.isAccepted()) << r.fastOffset << " " << r.preciseOffset << " " << r.reprojectionErrorPixels;
                    // "goto list" counts in the phone's own pixels, which the window scales.
                    EXPECT_NEAR(r.verticalOffset, step * height / 1170.0, 1.0);
                } catch (const FrameRegistrationError& e) {
                    ADD_FAILURE() << e.what();
                }
            }
            TurboFrameRecord record;
            record.id = frame.id;
            record.batchID = Uuid::random();
            record.width = frame.pixelBuffer.width();
            record.height = frame.pixelBuffer.height();
            record.bytesPerRow = static_cast<int64_t>(frame.pixelBuffer.bytesPerRow());
            record.contentRect = frame.contentRect;
            record.scaleFactor = frame.scaleFactor;
            record.sourceListRect = list;
            const auto observations = detector.detect(
                frame.pixelBuffer, record,
                {record.id, record.batchID, 0, static_cast<double>(list.height), std::nullopt, std::nullopt});
            for (const auto& card : cards) {
                const auto rect = rectOf(card["rect"]), picture = rectOf(card["picture"]);
                if (rect.y < list.y || rect.y + rect.height > list.y + list.height) continue;
                const std::string id = card["id"].get<std::string>();
                shownWhole[i].insert(id);
                const bool found = std::any_of(observations.begin(), observations.end(), [&](const TurboCardObservation& o) {
                    return o.isComplete && std::llabs(o.sourceCardRect.y - rect.y) <= 8 &&
                           std::llabs(o.sourceImageRect.x - picture.x) <= 1;
                });
                if (found) foundWhole[i].insert(id);
            }
        }
        previous = frame;
    }
    source.stop();
    // Every card shown whole is found whole, with its picture where it is, in some frame.
    for (size_t i = 0; i < lists.size(); ++i) {
        EXPECT_FALSE(shownWhole[i].empty()) << regions[i].name;
        EXPECT_EQ(foundWhole[i], shownWhole[i]) << regions[i].name;
    }
}
