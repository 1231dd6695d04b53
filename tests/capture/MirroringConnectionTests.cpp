#include <gtest/gtest.h>

#include "capture/IPhoneMirroringConnectionService.hpp"

using namespace zintaro;

namespace {

RecognizedLine line(std::string text, double confidence, NormalizedRect box = {0.4, 0.1, 0.2, 0.04}) {
    RecognizedLine l;
    l.text = std::move(text);
    l.confidence = confidence;
    l.box = box;
    return l;
}

class FakeDesktop final : public MirroringDesktop {
public:
    std::optional<WindowDescriptor> window;
    bool windowAppearsWhenStarted = false;
    int starts = 0, activations = 0, screenshots = 0;
    std::vector<Point> presses, untaggedClicks;

    std::optional<WindowDescriptor> mirroringWindow() override { return window; }
    bool startMirroringProgram() override {
        ++starts;
        if (windowAppearsWhenStarted) window = mirrorWindow();
        return true;
    }
    bool activate(const WindowDescriptor&) override {
        ++activations;
        return true;
    }
    std::optional<BgraImage> screenshot(const WindowDescriptor& w) override {
        ++screenshots;
        return BgraImage::filled(int(w.frame.width), int(w.frame.height), 255, 255, 255);
    }
    bool pressAt(Point p) override {
        presses.push_back(p);
        return true;
    }
    bool clickUntagged(Point p) override {
        untaggedClicks.push_back(p);
        return true;
    }
    static WindowDescriptor mirrorWindow() {
        WindowDescriptor w;
        w.windowID = 5;
        w.bundleIdentifier = kMirroringBundleIdentifier;
        w.title = "iPhone";
        w.isOnScreen = true;
        w.frame = {100, 200, 500, 1000};
        return w;
    }
};

// Answers the lines lying in the asked region, as a recogniser of that region would.
class FakeRecognizer final : public WindowTextRecognizing {
public:
    std::vector<std::vector<RecognizedLine>> answers;  // one per call; the last repeats
    int calls = 0;
    std::vector<RecognizedLine> recognizeText(const BgraImage&, const NormalizedRect& region) override {
        auto lines = answers.empty() ? std::vector<RecognizedLine>{}
                                     : answers[std::min<size_t>(calls, answers.size() - 1)];
        ++calls;
        std::vector<RecognizedLine> inside;
        for (auto& l : lines)
            if (l.box.y >= region.y && l.box.y + l.box.height <= region.y + region.height) inside.push_back(l);
        return inside;
    }
};

struct Fixture {
    std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
    std::shared_ptr<FakeRecognizer> recognizer = std::make_shared<FakeRecognizer>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'800'000'000.0, true);
    IPhoneMirroringConnectionService service{desktop, recognizer, clock};
    double origin = clock->monotonicNow();
    double elapsed() const { return clock->monotonicNow() - origin; }
};

}  // namespace

TEST(IPhoneMirroringConnectionService, StartsTheProgramAndGivesUpAfterThreeAttempts) {
    Fixture f;
    f.service.openAndConnect();
    EXPECT_EQ(f.desktop->starts, 1);
    EXPECT_TRUE(f.desktop->presses.empty());
    EXPECT_NEAR(f.elapsed(), 0.6 + 1.2, 1e-9);
}

TEST(IPhoneMirroringConnectionService, PressesTheConnectButtonOfTheStartedWindowWithoutWaiting) {
    Fixture f;
    f.desktop->windowAppearsWhenStarted = true;
    f.recognizer->answers = {{line("Connect ", 0.9), line("重新连接", 0.9, {0.4, 0.5, 0.2, 0.1})}};
    f.service.openAndConnect();
    EXPECT_EQ(f.desktop->starts, 1);
    ASSERT_EQ(f.desktop->presses.size(), 1u);
    EXPECT_EQ(f.desktop->presses[0], (Point{100 + 0.5 * 500, 200 + 0.55 * 1000}));
    EXPECT_EQ(f.elapsed(), 0);
}

TEST(IPhoneMirroringConnectionService, AnOpenWindowIsBroughtForwardNotStartedAgain) {
    Fixture f;
    f.desktop->window = FakeDesktop::mirrorWindow();
    f.recognizer->answers = {{line("连接", 0.5)}};
    f.service.openAndConnect();
    EXPECT_EQ(f.desktop->starts, 0);
    EXPECT_EQ(f.desktop->activations, 1);
    EXPECT_EQ(f.desktop->presses.size(), 1u);
}

TEST(IPhoneMirroringConnectionService, LabelTextRules) {
    struct Case {
        std::vector<RecognizedLine> lines;
        std::optional<std::string> label;
    };
    const std::vector<Case> cases = {
        {{line("Zintaro外卖", 0.9)}, "Zintaro外卖"},
        {{line("Zintaro 外卖", 0.9)}, "Zintaro 外卖"},
        {{line("Zintaro\u3000外卖", 0.9)}, "Zintaro\u3000外卖"},
        {{line("打开ZINTARO外卖吧", 0.9)}, "打开ZINTARO外卖吧"},
        {{line("zintaro", 0.9)}, "zintaro"},
        {{line("Zintaro商家版", 0.9)}, std::nullopt},
        {{line("Zintaro", 0.5), line("Zintaro外卖", 0.8)}, "Zintaro外卖"},
        {{line("Zintaro", 0.8), line("Zintaro外卖", 0.8)}, "Zintaro"},
    };
    for (const auto& c : cases) {
        auto found = IPhoneMirroringConnectionService::findZintaroLabel(c.lines);
        EXPECT_EQ(found ? std::optional<std::string>(found->text) : std::nullopt, c.label);
    }
}

TEST(IPhoneMirroringConnectionService, ClicksTheLabelUntaggedAfterPressingTheAppSwitcher) {
    Fixture f;
    f.desktop->window = FakeDesktop::mirrorWindow();
    f.recognizer->answers = {{line("App切换器", 0.9, {0.45, 0.9, 0.1, 0.05})},
                             {line("Zintaro外卖", 0.7, {0.1, 0.2, 0.2, 0.04})}};
    f.service.activateZintaroZurida();
    ASSERT_EQ(f.desktop->presses.size(), 1u);
    EXPECT_EQ(f.desktop->presses[0], (Point{100 + 0.5 * 500, 200 + 0.925 * 1000}));
    ASSERT_EQ(f.desktop->untaggedClicks.size(), 1u);
    EXPECT_EQ(f.desktop->untaggedClicks[0], (Point{100 + 0.2 * 500, 200 + 0.22 * 1000}));
    EXPECT_NEAR(f.elapsed(), 0.25, 1e-9);
}

TEST(IPhoneMirroringConnectionService, ALabelBelowTheTopOfTheWindowIsNeverClicked) {
    Fixture f;
    f.desktop->window = FakeDesktop::mirrorWindow();
    f.recognizer->answers = {{line("iphone.app.switcher", 0.9, {0.45, 0.9, 0.1, 0.05})},
                             {line("Zintaro外卖", 0.9, {0.1, 0.5, 0.2, 0.04})}};
    f.service.activateZintaroZurida();
    EXPECT_EQ(f.desktop->presses.size(), 1u);
    EXPECT_TRUE(f.desktop->untaggedClicks.empty());
    EXPECT_NEAR(f.elapsed(), 0.25 + 0.45 + 0.75, 1e-9);
}

TEST(IPhoneMirroringConnectionService, WithoutTheAppSwitcherNothingIsClicked) {
    Fixture f;
    f.desktop->window = FakeDesktop::mirrorWindow();
    f.recognizer->answers = {{line("Zintaro外卖", 0.9)}};
    f.service.activateZintaroZurida();
    EXPECT_TRUE(f.desktop->presses.empty());
    EXPECT_TRUE(f.desktop->untaggedClicks.empty());
    EXPECT_EQ(f.elapsed(), 0);
}
