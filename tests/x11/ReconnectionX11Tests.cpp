#include <gtest/gtest.h>

#include <signal.h>

#include "../capture/Waiting.hpp"
#include "capture/IPhoneMirroringConnectionService.hpp"
#include "capture/PermissionAndWindowService.hpp"
#include "platform/X11InputPoster.hpp"

using namespace zintaro;
using zintaro::testing::eventually;

namespace {

// The real desktop, narrowed to the windows of one title so that other tests' windows on
// the same display are left alone.
class TitledDesktop final : public MirroringDesktop {
public:
    TitledDesktop(ProgramInvocation program, std::string title) : real_(std::make_shared<OwnEventLedger>(), std::move(program)), title_(std::move(title)) {}
    std::optional<WindowDescriptor> mirroringWindow() override {
        std::vector<WindowDescriptor> mine;
        for (auto& w : x11WindowListing())
            if (w.title == title_) mine.push_back(w);
        return IPhoneMirroringWindowSelector::select(mine);
    }
    bool startMirroringProgram() override { return real_.startMirroringProgram(); }
    bool activate(const WindowDescriptor& w) override { return real_.activate(w); }
    std::optional<BgraImage> screenshot(const WindowDescriptor& w) override { return real_.screenshot(w); }
    bool pressAt(Point p) override {
        presses.push_back(p);
        return real_.pressAt(p);
    }
    bool clickUntagged(Point p) override { return real_.clickUntagged(p); }
    std::vector<Point> presses;

private:
    X11MirroringDesktop real_;
    std::string title_;
};

class ConnectButtonInTheMiddle final : public WindowTextRecognizing {
public:
    std::vector<RecognizedLine> recognizeText(const BgraImage& screenshot, const NormalizedRect&) override {
        if (screenshot.isEmpty()) return {};
        return {RecognizedLine{"连接", 0.9, {0.4, 0.45, 0.2, 0.1}, RecognizedLineRole::other}};
    }
};

}  // namespace

TEST(X11Reconnection, StartsTheMirroringProgramAndPressesItsConnectButton) {
    const std::string title = "Reconnect " + std::to_string(getpid());
    auto desktop = std::make_shared<TitledDesktop>(ProgramInvocation{MIRROR_WINDOW_PROGRAM, {title}}, title);
    IPhoneMirroringConnectionService service(desktop, std::make_shared<ConnectButtonInTheMiddle>());
    ASSERT_FALSE(desktop->mirroringWindow());
    service.openAndConnect();
    auto window = desktop->mirroringWindow();
    ASSERT_TRUE(window);
    ASSERT_EQ(desktop->presses.size(), 1u);
    EXPECT_EQ(desktop->presses[0], (Point{window->frame.x + 80, window->frame.y + 160}));
    if (window->processID > 0) kill(window->processID, SIGTERM);
}
