#pragma once
// A frame source that records every frame in a LatestCapturedFrameStore before passing it on.

#include <memory>

#include "capture/CaptureService.hpp"
#include "composition/LatestCapturedFrameStore.hpp"

namespace zintaro {

class RetainingFrameSource final : public FrameSource {
public:
    RetainingFrameSource(std::shared_ptr<FrameSource> source, std::shared_ptr<LatestCapturedFrameStore> store);
    // Same frames, order and errors as the wrapped source; stopping the returned stream
    // stops the wrapped one.
    FrameStream frames(uint32_t windowID) override;

    const std::shared_ptr<FrameSource>& source() const { return source_; }
    const std::shared_ptr<LatestCapturedFrameStore>& store() const { return store_; }

private:
    std::shared_ptr<FrameSource> source_;
    std::shared_ptr<LatestCapturedFrameStore> store_;
};

}  // namespace zintaro
