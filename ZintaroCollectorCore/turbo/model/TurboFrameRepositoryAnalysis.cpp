// Which stored frames still wait for their analysis: what the capture loop's pending
// backpressure counts.

#include "turbo/model/TurboFrameRepository.hpp"

namespace zintaro {

int64_t TurboFrameRepository::countFramesAwaitingAnalysis(const Uuid& runID, const Uuid& batchID) {
    std::lock_guard lock(mutex_);
    const Uuid batchRun = batchRunID(batchID);
    if (batchRun != runID) throw TurboRepositoryError::relationshipMismatch("TurboFrameRecord", "runID", batchRun, runID);
    // A leased frame whose placement is stored has been analysed; it stays leased only until
    // the cards it shows are committed, which may wait for the category's end.
    auto s = db().prepare(
        "SELECT COUNT(*) FROM turbo_frames AS f WHERE f.run_id = ? AND f.batch_id = ? AND (f.state = 'pending' OR "
        "(f.state = 'processing' AND NOT EXISTS (SELECT 1 FROM turbo_frame_placements AS p WHERE p.frame_id = f.id)))");
    s->bind(runID.uppercaseString(), 1);
    s->bind(batchID.uppercaseString(), 2);
    return s->step() ? s->columnInt64(0) : 0;
}

}  // namespace zintaro
