#pragma once
// Errors of the run assembly that users see, with their Chinese descriptions.

#include <stdexcept>

namespace zintaro {

class ProductionCompositionError : public std::runtime_error {
public:
    enum class Case { noCapturedFrame, stillFrameTimedOut, freshFrameTimedOut };
    explicit ProductionCompositionError(Case kind) : std::runtime_error(description(kind)), kind_(kind) {}
    Case kind() const { return kind_; }
    const char* caseName() const { return caseName(kind_); }
    const char* description() const { return description(kind_); }

    static const char* caseName(Case kind) {
        switch (kind) {
        case Case::noCapturedFrame: return "noCapturedFrame";
        case Case::stillFrameTimedOut: return "stillFrameTimedOut";
        case Case::freshFrameTimedOut: return "freshFrameTimedOut";
        }
        return "unknown";
    }
    static const char* description(Case kind) {
        switch (kind) {
        case Case::noCapturedFrame: return "未能获取 iPhone 镜像画面";
        case Case::stillFrameTimedOut: return "iPhone 镜像画面长时间未更新";
        case Case::freshFrameTimedOut: return "等待分类切换后的新画面超时";
        }
        return "";
    }

private:
    Case kind_;
};

}  // namespace zintaro
