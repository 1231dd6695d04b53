#include "capture/IPhoneMirroringConnectionService.hpp"

#include <cstdlib>
#include <filesystem>

#include "capture/PermissionAndWindowService.hpp"
#include "platform/X11Display.hpp"
#include "platform/X11InputPoster.hpp"
#include "platform/X11WindowCapture.hpp"
#include "support/Task.hpp"
#include "support/Text.hpp"

namespace zintaro {

namespace {

Point centre(const NormalizedRect& box, const Rect& frame) {
    return {frame.minX() + (box.x + box.width / 2) * frame.absWidth(),
            frame.minY() + (box.y + box.height / 2) * frame.absHeight()};
}

std::string withoutSpaces(const std::string& text) {
    std::string result = text::replaceAll(text, "[\\u0020\\u3000]", "");
    return text::lowercased(result);
}

}  // namespace

ProgramInvocation defaultMirroringProgram() {
    if (const char* configured = std::getenv("ZINTARO_MIRRORING_PROGRAM"); configured && *configured)
        return {configured, {}};
    // The bundled simulator: beside the executable when installed, in the build tree's
    // tools folder when run from a build.
    const std::filesystem::path directory = ownExecutableDirectory();
    if (directory.empty()) return {"mirror-simulator", {}};
    for (const auto& candidate : {directory / "mirror-simulator", directory / ".." / "tools" / "mirror-simulator" / "mirror-simulator"})
        if (std::filesystem::exists(candidate)) return {candidate.lexically_normal().string(), {}};
    return {(directory / "mirror-simulator").string(), {}};
}

X11MirroringDesktop::X11MirroringDesktop(std::shared_ptr<OwnEventLedger> ledger, ProgramInvocation program)
    : ledger_(std::move(ledger)), program_(std::move(program)) {}

std::optional<WindowDescriptor> X11MirroringDesktop::mirroringWindow() {
    try {
        return IPhoneMirroringWindowSelector::select(x11WindowListing());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool X11MirroringDesktop::startMirroringProgram() { return launchDetached(program_) > 0; }

bool X11MirroringDesktop::activate(const WindowDescriptor& window) {
    try {
        X11Connection connection;
        return activateWindow(connection.display(), window.windowID);
    } catch (const X11Error&) {
        return false;
    }
}

std::optional<BgraImage> X11MirroringDesktop::screenshot(const WindowDescriptor& window) {
    try {
        X11WindowCapturer capturer(window.windowID);
        auto result = capturer.capture();
        if (result.status != X11WindowCapturer::Outcome::captured) return std::nullopt;
        return std::move(result.image);
    } catch (const X11Error&) {
        return std::nullopt;
    }
}

bool X11MirroringDesktop::pressAt(Point screenPoint) {
    try {
        X11InputPoster poster(ledger_);
        poster.click(screenPoint);
        return true;
    } catch (const X11Error&) {
        return false;
    }
}

bool X11MirroringDesktop::clickUntagged(Point screenPoint) {
    try {
        X11InputPoster poster(ledger_);
        poster.click(screenPoint, 1, X11InputPoster::Tagging::unrecorded);
        return true;
    } catch (const X11Error&) {
        return false;
    }
}

IPhoneMirroringConnectionService::IPhoneMirroringConnectionService(std::shared_ptr<MirroringDesktop> desktop,
                                                                   std::shared_ptr<WindowTextRecognizing> recognizer,
                                                                   std::shared_ptr<Clock> clock)
    : desktop_(std::move(desktop)), recognizer_(std::move(recognizer)), clock_(std::move(clock)) {}

void IPhoneMirroringConnectionService::waitQuietly(double seconds) {
    // A cancelled wait ends at once; the attempts go on.
    try {
        clock_->sleep(seconds);
    } catch (const CancellationError&) {
    }
}

void IPhoneMirroringConnectionService::openAndConnect() {
    // Opening an open program brings it forward; a missing one is started.
    if (auto window = desktop_->mirroringWindow())
        desktop_->activate(*window);
    else
        desktop_->startMirroringProgram();
    for (double wait : kConnectAttemptWaits) {
        if (wait > 0) waitQuietly(wait);
        if (pressConnectButton()) return;
    }
}

bool IPhoneMirroringConnectionService::pressNamedButton(const WindowDescriptor& window,
                                                        const std::vector<std::string>& names) {
    if (!recognizer_) return false;
    auto image = desktop_->screenshot(window);
    if (!image) return false;
    std::vector<RecognizedLine> lines;
    try {
        lines = recognizer_->recognizeText(*image, NormalizedRect{0, 0, 1, 1});
    } catch (...) {
        return false;
    }
    auto button = findButton(lines, names);
    if (!button) return false;
    return desktop_->pressAt(centre(button->box, window.frame));
}

bool IPhoneMirroringConnectionService::pressConnectButton() {
    auto window = desktop_->mirroringWindow();
    if (!window) return false;
    return pressNamedButton(*window, kConnectButtonTexts);
}

void IPhoneMirroringConnectionService::activateZintaroZurida() {
    auto window = desktop_->mirroringWindow();
    if (!window) return;
    if (!pressNamedButton(*window, kAppSwitcherButtonNames)) return;
    for (double wait : kLabelAttemptWaits) {
        waitQuietly(wait);
        auto current = desktop_->mirroringWindow();
        if (!current) continue;
        auto image = desktop_->screenshot(*current);
        if (!image || !recognizer_) continue;
        std::optional<RecognizedLine> label;
        try {
            label = findZintaroLabel(recognizer_->recognizeText(*image, kLabelRegion));
        } catch (...) {
            continue;
        }
        // Only what lies in the searched region counts, whatever the recogniser returned.
        if (!label || label->box.y + label->box.height / 2 > kLabelRegion.y + kLabelRegion.height) continue;
        // This one click goes out unrecorded, as an operator's would.
        if (desktop_->clickUntagged(centre(label->box, current->frame))) return;
    }
}

std::optional<RecognizedLine> IPhoneMirroringConnectionService::findZintaroLabel(const std::vector<RecognizedLine>& lines) {
    static const std::string fullName = text::lowercased("Zintaro外卖");
    static const std::string shortName = text::lowercased("Zintaro");
    std::optional<RecognizedLine> best;
    for (const auto& line : lines) {
        const std::string folded = withoutSpaces(line.text);
        if (folded.find(fullName) == std::string::npos && folded != shortName) continue;
        if (!best || line.confidence > best->confidence) best = line;
    }
    return best;
}

std::optional<RecognizedLine> IPhoneMirroringConnectionService::findButton(const std::vector<RecognizedLine>& lines,
                                                                           const std::vector<std::string>& names) {
    for (const auto& line : lines)
        for (const auto& name : names)
            if (line.text == name) return line;
    return std::nullopt;
}

}  // namespace zintaro
