#pragma once
// May the collector read the screen and post input, and which window is the mirroring
// window. On X11 both permissions come down to an open display with the extensions used.

#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

#include "platform/CapturedFrame.hpp"

namespace zintaro {

struct PermissionSnapshot {
    bool screenRecordingGranted = false;
    bool accessibilityGranted = false;
    bool operator==(const PermissionSnapshot&) const = default;
};

class PermissionWindowServicing {
public:
    virtual ~PermissionWindowServicing() = default;
    virtual PermissionSnapshot permissionSnapshot() = 0;
    virtual bool requestScreenRecordingPermission() = 0;
    virtual bool requestAccessibilityPermission() = 0;
    // Blocking; throws.
    virtual std::optional<WindowDescriptor> discoverIPhoneMirroringWindow() = 0;
};

class PermissionAndWindowServiceError : public std::runtime_error {
public:
    enum class Case { screenRecordingPermissionRequired };
    explicit PermissionAndWindowServiceError(Case kind) : std::runtime_error(caseName(kind)), kind_(kind) {}
    Case kind() const { return kind_; }
    static const char* caseName(Case) { return "screenRecordingPermissionRequired"; }
    const char* caseName() const { return caseName(kind_); }

private:
    Case kind_;
};

struct IPhoneMirroringWindowSelector {
    static constexpr const char* bundleID = kMirroringBundleIdentifier;
    // On-screen windows first, then the larger area, then the one listed first.
    static std::optional<WindowDescriptor> select(const std::vector<WindowDescriptor>& windows);
};

class PermissionAndWindowService final : public PermissionWindowServicing {
public:
    std::function<bool()> screenRecordingPreflight;
    std::function<bool()> accessibilityPreflight;
    std::function<bool()> screenRecordingRequest;
    std::function<bool()> accessibilityRequest;
    std::function<std::vector<WindowDescriptor>()> windowProvider;  // may throw

    // The production behaviour: the display, its extensions and its window list.
    PermissionAndWindowService();

    PermissionSnapshot permissionSnapshot() override;
    bool requestScreenRecordingPermission() override;
    bool requestAccessibilityPermission() override;
    std::optional<WindowDescriptor> discoverIPhoneMirroringWindow() override;
};

// What the production closures answer.
bool x11ScreenRecordingAvailable();   // the display opens
bool x11InputControlAvailable();      // the display has XTEST and XInput 2.2
std::vector<WindowDescriptor> x11WindowListing();  // throws X11Error without a display

}  // namespace zintaro
