#pragma once
// Errors of the run assembly and run preparation that users see, with their Chinese
// descriptions.

#include <stdexcept>
#include <string>

namespace zintaro {

class ProductionCompositionError : public std::runtime_error {
public:
    enum class Case {
        noCapturedFrame,
        stillFrameTimedOut,
        freshFrameTimedOut,
        storeTitleTapUnconfirmed,  // storeName, x, y
        currentCategoryUnconfirmed,
        firstCategoryUnavailable,
        firstCategoryConfirmationFailed,
        storeNameUnrecognized,
    };
    explicit ProductionCompositionError(Case kind) : std::runtime_error(description(kind)), kind_(kind) {}
    static ProductionCompositionError storeTitleTapUnconfirmed(const std::string& storeName, long long x, long long y) {
        return ProductionCompositionError(storeName, x, y);
    }
    Case kind() const { return kind_; }
    const char* caseName() const { return caseName(kind_); }
    const char* description() const { return what(); }
    const std::string& storeName() const { return storeName_; }
    long long x() const { return x_; }
    long long y() const { return y_; }
    bool operator==(const ProductionCompositionError& other) const {
        return kind_ == other.kind_ && storeName_ == other.storeName_ && x_ == other.x_ && y_ == other.y_;
    }

    static const char* caseName(Case kind) {
        switch (kind) {
        case Case::noCapturedFrame: return "noCapturedFrame";
        case Case::stillFrameTimedOut: return "stillFrameTimedOut";
        case Case::freshFrameTimedOut: return "freshFrameTimedOut";
        case Case::storeTitleTapUnconfirmed: return "storeTitleTapUnconfirmed";
        case Case::currentCategoryUnconfirmed: return "currentCategoryUnconfirmed";
        case Case::firstCategoryUnavailable: return "firstCategoryUnavailable";
        case Case::firstCategoryConfirmationFailed: return "firstCategoryConfirmationFailed";
        case Case::storeNameUnrecognized: return "storeNameUnrecognized";
        }
        return "unknown";
    }
    // For storeTitleTapUnconfirmed the text with its values comes from what().
    static const char* description(Case kind) {
        switch (kind) {
        case Case::noCapturedFrame: return "未能获取 iPhone 镜像画面";
        case Case::stillFrameTimedOut: return "iPhone 镜像画面长时间未更新";
        case Case::freshFrameTimedOut: return "等待分类切换后的新画面超时";
        case Case::storeTitleTapUnconfirmed: return "已识别门店标题，但点击后未打开商家信息";
        case Case::currentCategoryUnconfirmed: return "无法可靠识别当前选中分类，请保持商品列表和分类栏完整可见";
        case Case::firstCategoryUnavailable: return "未识别到可采集的商品分类";
        case Case::firstCategoryConfirmationFailed: return "首个分类切换确认失败";
        case Case::storeNameUnrecognized: return "未能识别门店名称";
        }
        return "";
    }

private:
    ProductionCompositionError(const std::string& storeName, long long x, long long y)
        : std::runtime_error("已识别门店标题“" + storeName + "”，但点击坐标（" + std::to_string(x) + ", " +
                             std::to_string(y) + "）后未打开商家信息"),
          kind_(Case::storeTitleTapUnconfirmed),
          storeName_(storeName),
          x_(x),
          y_(y) {}

    Case kind_;
    std::string storeName_;
    long long x_ = 0, y_ = 0;
};

}  // namespace zintaro
