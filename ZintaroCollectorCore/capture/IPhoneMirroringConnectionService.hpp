#pragma once
// Brings a lost mirrored phone back without the operator: starts the mirroring program when
// it has no window, presses its connect button, and brings the platform's app forward
// through the App Switcher. Buttons are found by their text on a screenshot of the window.
// Best effort throughout: nothing is thrown or returned.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/CapturedFrame.hpp"
#include "platform/OwnEventLedger.hpp"
#include "platform/ProcessLauncher.hpp"
#include "storage/CollectionModels.hpp"
#include "support/BgraImage.hpp"
#include "support/Clock.hpp"

namespace zintaro {

class MirrorConnectionServicing {
public:
    virtual ~MirrorConnectionServicing() = default;
    virtual void openAndConnect() = 0;
    virtual void activateZintaroZurida() = 0;
};

// Reads the text of one region of a window screenshot: lines in unit coordinates of the
// whole image, top to bottom. Throws when recognition fails or times out.
class WindowTextRecognizing {
public:
    virtual ~WindowTextRecognizing() = default;
    virtual std::vector<RecognizedLine> recognizeText(const BgraImage& screenshot, const NormalizedRect& region) = 0;
};

// What the connection does to the desktop; the production one works on the X display.
class MirroringDesktop {
public:
    virtual ~MirroringDesktop() = default;
    virtual std::optional<WindowDescriptor> mirroringWindow() = 0;
    virtual bool startMirroringProgram() = 0;
    virtual bool activate(const WindowDescriptor& window) = 0;
    virtual std::optional<BgraImage> screenshot(const WindowDescriptor& window) = 0;
    // A click the input monitor knows as the collector's own.
    virtual bool pressAt(Point screenPoint) = 0;
    // A click without the own-event record, as an operator's would be.
    virtual bool clickUntagged(Point screenPoint) = 0;
};

// The program started when no mirroring window exists: $ZINTARO_MIRRORING_PROGRAM when set
// (a path, no arguments), otherwise the bundled simulator: "mirror-simulator" beside the
// running executable or in the build tree's tools/mirror-simulator.
ProgramInvocation defaultMirroringProgram();

class X11MirroringDesktop final : public MirroringDesktop {
public:
    // Presses it posts are written in `ledger`, as the collector's own.
    explicit X11MirroringDesktop(std::shared_ptr<OwnEventLedger> ledger,
                                 ProgramInvocation program = defaultMirroringProgram());
    std::optional<WindowDescriptor> mirroringWindow() override;
    bool startMirroringProgram() override;
    bool activate(const WindowDescriptor& window) override;
    std::optional<BgraImage> screenshot(const WindowDescriptor& window) override;
    bool pressAt(Point screenPoint) override;
    bool clickUntagged(Point screenPoint) override;

private:
    std::shared_ptr<OwnEventLedger> ledger_;
    ProgramInvocation program_;
};

class IPhoneMirroringConnectionService final : public MirrorConnectionServicing {
public:
    static inline const std::vector<std::string> kConnectButtonTexts = {"连接", "重新连接", "Connect"};
    static inline const std::vector<std::string> kAppSwitcherButtonNames = {"App切换器", "iphone.app.switcher"};
    static constexpr double kConnectAttemptWaits[3] = {0.0, 0.6, 1.2};
    static constexpr double kLabelAttemptWaits[3] = {0.25, 0.45, 0.75};
    static constexpr NormalizedRect kLabelRegion{0, 0, 1, 0.35};

    // Without a recogniser no button can be found: every attempt fails quietly.
    IPhoneMirroringConnectionService(std::shared_ptr<MirroringDesktop> desktop,
                                     std::shared_ptr<WindowTextRecognizing> recognizer,
                                     std::shared_ptr<Clock> clock = SystemClock::shared());

    void openAndConnect() override;
    void activateZintaroZurida() override;

    // The most confident line that names the platform's app, if any (lines in the
    // recogniser's order; the first wins among equal confidences).
    static std::optional<RecognizedLine> findZintaroLabel(const std::vector<RecognizedLine>& lines);
    // The first line whose text equals one of `names` exactly.
    static std::optional<RecognizedLine> findButton(const std::vector<RecognizedLine>& lines,
                                                    const std::vector<std::string>& names);

private:
    bool pressConnectButton();
    bool pressNamedButton(const WindowDescriptor& window, const std::vector<std::string>& names);
    void waitQuietly(double seconds);

    std::shared_ptr<MirroringDesktop> desktop_;
    std::shared_ptr<WindowTextRecognizing> recognizer_;
    std::shared_ptr<Clock> clock_;
};

}  // namespace zintaro
