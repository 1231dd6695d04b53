#pragma once
// Runs the composition root cannot assemble, with the Chinese text the operator sees.

#include <stdexcept>

namespace zintaro {

class CompositionAssemblyError : public std::runtime_error {
public:
    enum class Case {
        turboEngineUnavailable,        // the speed turbo has no engine in this build
        navigationPostingUnavailable,  // no way to post clicks and scrolls into the mirroring window
    };
    explicit CompositionAssemblyError(Case kind) : std::runtime_error(description(kind)), kind_(kind) {}
    Case kind() const { return kind_; }
    const char* caseName() const {
        return kind_ == Case::turboEngineUnavailable ? "turboEngineUnavailable" : "navigationPostingUnavailable";
    }
    static const char* description(Case kind) {
        return kind == Case::turboEngineUnavailable ? "超速采集暂不可用，请改用高速或标准速度"
                                                    : "无法向镜像窗口发送点击和滚动";
    }

private:
    Case kind_;
};

}  // namespace zintaro
