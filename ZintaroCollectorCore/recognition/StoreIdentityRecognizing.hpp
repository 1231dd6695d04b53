#pragma once
// The screen-reading port of the store-identity resolver and its answers.

#include <optional>
#include <string>

#include "platform/CapturedFrame.hpp"
#include "support/Geometry.hpp"

namespace zintaro {

struct StoreTitleRecognition {
    std::string storeName;
    Point tapPoint;  // screen point at the title's centre
    bool operator==(const StoreTitleRecognition&) const = default;
};

struct MerchantInfoRecognition {
    std::optional<std::string> storeName;  // absent when unreadable or ambiguous
    Point closePoint;                      // screen point of the page's close control
    bool operator==(const MerchantInfoRecognition&) const = default;
};

struct AllProductsTabRecognition {
    Point tapPoint;  // screen point at the tab's centre
    bool isSelected = false;
    bool operator==(const AllProductsTabRecognition&) const = default;
};

// Every operation blocks and passes text-recognition errors on.
class StoreIdentityRecognizing {
public:
    virtual ~StoreIdentityRecognizing() = default;
    virtual std::optional<std::string> recognizeStoreName(const CapturedFrame& frame) = 0;
    virtual bool hasMirrorInterruption(const CapturedFrame& frame) = 0;
    virtual bool hasReviewOverlay(const CapturedFrame& frame) = 0;
    virtual std::optional<AllProductsTabRecognition> locateAllProductsTab(const CapturedFrame& frame) = 0;
    virtual std::optional<StoreTitleRecognition> locateStoreTitle(const CapturedFrame& frame) = 0;
    virtual std::optional<MerchantInfoRecognition> recognizeMerchantInfo(const CapturedFrame& frame) = 0;
};

}  // namespace zintaro
