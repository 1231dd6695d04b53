#include "capture/PermissionAndWindowService.hpp"

#include <cmath>

#include "platform/X11Display.hpp"
#include "support/Text.hpp"

namespace zintaro {

std::optional<WindowDescriptor> IPhoneMirroringWindowSelector::select(const std::vector<WindowDescriptor>& windows) {
    std::optional<WindowDescriptor> best;
    auto area = [](const WindowDescriptor& w) { return std::fabs(w.frame.width) * std::fabs(w.frame.height); };
    for (const auto& window : windows) {
        if (window.bundleIdentifier != bundleID) continue;
        if (text::trimmed(window.title).empty()) continue;
        if (!(window.frame.width > 0) || !(window.frame.height > 0)) continue;
        if (!best) {
            best = window;
        } else if (window.isOnScreen && !best->isOnScreen) {
            best = window;
        } else if (window.isOnScreen == best->isOnScreen && area(window) > area(*best)) {
            best = window;
        }
    }
    return best;
}

bool x11ScreenRecordingAvailable() { return X11Connection::displayAvailable(); }

bool x11InputControlAvailable() { return X11Connection::inputControlAvailable(); }

std::vector<WindowDescriptor> x11WindowListing() {
    X11Connection connection;
    return listWindows(connection.display());
}

PermissionAndWindowService::PermissionAndWindowService()
    : screenRecordingPreflight(x11ScreenRecordingAvailable),
      accessibilityPreflight(x11InputControlAvailable),
      // Nothing to ask on X11: a request answers what is there.
      screenRecordingRequest(x11ScreenRecordingAvailable),
      accessibilityRequest(x11InputControlAvailable),
      windowProvider(x11WindowListing) {}

PermissionSnapshot PermissionAndWindowService::permissionSnapshot() {
    PermissionSnapshot snapshot;
    snapshot.screenRecordingGranted = screenRecordingPreflight();
    snapshot.accessibilityGranted = accessibilityPreflight();
    return snapshot;
}

bool PermissionAndWindowService::requestScreenRecordingPermission() { return screenRecordingRequest(); }

bool PermissionAndWindowService::requestAccessibilityPermission() { return accessibilityRequest(); }

std::optional<WindowDescriptor> PermissionAndWindowService::discoverIPhoneMirroringWindow() {
    if (!screenRecordingPreflight())
        throw PermissionAndWindowServiceError(PermissionAndWindowServiceError::Case::screenRecordingPermissionRequired);
    return IPhoneMirroringWindowSelector::select(windowProvider());
}

}  // namespace zintaro
