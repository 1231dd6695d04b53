#pragma once
// Units of image-heavy work. Linux has no autorelease pools: the boundary is a plain
// scope that keeps the names, so callers read as designed and an observer can count units.

#include <functional>
#include <utility>

namespace zintaro {

enum class TurboAutoreleaseUnit {
    framePayloadCopy,
    frameImageCreation,
    contactSheetStitch,
    consensusContactSheet,
    consensusOCR,
    consensusMapping
};

// The observer is told of each unit before its work runs; callable from any thread.
struct TurboAutoreleaseBoundary {
    std::function<void(TurboAutoreleaseUnit)> observer;

    template <typename Work>
    decltype(auto) run(TurboAutoreleaseUnit unit, Work&& work) const {
        if (observer) observer(unit);
        return std::forward<Work>(work)();
    }
};

}  // namespace zintaro
