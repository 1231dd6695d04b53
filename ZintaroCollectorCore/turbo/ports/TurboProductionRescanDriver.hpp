#pragma once
// Targeted rescans of one batch: the next plan from the planner, the plan's category brought
// back on screen, the search from the list top for a screen whose visual hash matches one of
// the plan's anchors, the validation of the finished proof against the store, and the
// completion or abandonment of the plan's tasks.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "navigation/CategoryTraversing.hpp"
#include "navigation/NavigationAuthorization.hpp"
#include "navigation/NavigationController.hpp"
#include "storage/CollectionRepositoryProtocol.hpp"
#include "support/Geometry.hpp"
#include "turbo/coordinator/TurboCollectionCoordinatorRecords.hpp"
#include "turbo/evidence/TurboRescanPlanner.hpp"
#include "turbo/model/TurboFramePersisting.hpp"

namespace zintaro {

class TurboProductionRescanProcessing {
public:
    virtual ~TurboProductionRescanProcessing() = default;
    virtual std::optional<TurboRescanPlan> nextPlan(const TurboCollectionBatchContext& context) = 0;
    virtual void begin(const TurboRescanPlan& plan, const TurboCollectionBatchContext& context) = 0;
    virtual void confirmExactCategory(const TurboRescanPlan& plan, const TurboCollectionBatchContext& context) = 0;
    virtual TurboRescanAnchorDecision inspectAnchor(uint64_t visualHash, const TurboRescanPlan& plan,
                                                    const TurboCollectionBatchContext& context) = 0;
    virtual TurboRescanValidationSuccess validateCompletion(const TurboRescanPlan& plan,
                                                            const TurboStationaryProofResult& proof,
                                                            const TurboCollectionBatchContext& context) = 0;
    virtual TurboRescanValidationSuccess validateIncompleteCardCompletion(
        const TurboRescanPlan& plan, const TurboStationaryProofResult& proof,
        const TurboIncompleteCardResolution& resolution, const TurboCollectionBatchContext& context) = 0;
    virtual void complete(const TurboRescanPlan& plan, const TurboRescanValidationSuccess& validation,
                          const TurboCollectionBatchContext& context) = 0;
    virtual void fail(const TurboRescanPlan& plan, const TurboRescanError& error) noexcept = 0;
    virtual void revokeNavigation() noexcept = 0;
    // The batch's end is proven: the list rests on the last screen the batch stored.
    virtual void listRestsAtEnd(const TurboCollectionBatchContext&) {}
};

class TurboProductionRescanDriver final : public TurboProductionRescanProcessing {
public:
    // `searchStep`: one wheel step of the list (the poster moves the list only in whole
    // steps, so a smaller search scroll may not move it at all and would look stationary).
    // `eventLogger`, when given, receives one "turbo_rescan_anchor_step" event per search step.
    TurboProductionRescanDriver(std::shared_ptr<TurboRescanPlanner> planner,
                                std::shared_ptr<TurboFramePersisting> persistence,
                                std::shared_ptr<CategoryTraversing> categoryTraverser,
                                std::shared_ptr<NavigationDriving> navigationDriver,
                                std::shared_ptr<NavigationAuthorization> authorization, Point listCenter,
                                Point statusBarPoint, int32_t targetPID, int32_t searchStep,
                                std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now,
                                std::function<void(const CollectionLogEvent&)> eventLogger = {});

    std::optional<TurboRescanPlan> nextPlan(const TurboCollectionBatchContext& context) override;
    void begin(const TurboRescanPlan& plan, const TurboCollectionBatchContext& context) override;
    void confirmExactCategory(const TurboRescanPlan& plan, const TurboCollectionBatchContext& context) override;
    TurboRescanAnchorDecision inspectAnchor(uint64_t visualHash, const TurboRescanPlan& plan,
                                            const TurboCollectionBatchContext& context) override;
    TurboRescanValidationSuccess validateCompletion(const TurboRescanPlan& plan, const TurboStationaryProofResult& proof,
                                                    const TurboCollectionBatchContext& context) override;
    TurboRescanValidationSuccess validateIncompleteCardCompletion(const TurboRescanPlan& plan,
                                                                  const TurboStationaryProofResult& proof,
                                                                  const TurboIncompleteCardResolution& resolution,
                                                                  const TurboCollectionBatchContext& context) override;
    void complete(const TurboRescanPlan& plan, const TurboRescanValidationSuccess& validation,
                  const TurboCollectionBatchContext& context) override;
    void fail(const TurboRescanPlan& plan, const TurboRescanError& error) noexcept override;
    void revokeNavigation() noexcept override;
    void listRestsAtEnd(const TurboCollectionBatchContext& context) override;

    // The largest correction towards the plan's interval after an anchor screen is found.
    static constexpr double maximumCorrection = 48;
    // The phone shows a posted scroll over several frames, some of them late: the search is
    // anchored only once this long has passed since its last scroll, so the proof frames that
    // follow show a list at rest.
    static constexpr std::chrono::milliseconds settleTime{300};
    // Scrolls of one search straight to the chosen frame's screen from another stored screen.
    static constexpr int maximumSteers = 4;
    // A travel of thousands of pixels is many wheel steps, which the phone shows one after the
    // other for seconds, its screen standing still meanwhile: the search waits for the list to
    // show a stored screen around the travel's end, for at most this long per step posted.
    static constexpr std::chrono::milliseconds travelStepShowTime{10};
    // The stored frame the anchor search steers from: among the batch's placed frames showing
    // one of the plan's anchor screens, the one whose centre is nearest the interval's centre
    // (the earlier capture on a tie); nothing when no placed frame shows an anchor screen.
    static std::optional<TurboFramePlacement> anchorFrame(const TurboRescanPlan& plan,
                                                          const std::vector<TurboFrameRecord>& frames,
                                                          const std::vector<TurboFramePlacement>& placements);

    // Where the status-bar click that scrolls the list to its top is posted.
    static Point statusBarPoint(const Rect& windowFrame);
    // A list scroll of `pixels` as whole wheel steps of `step` pixels, with what is left over
    // carried in `carried` to the next scroll.
    static int32_t wholeSteps(double pixels, int32_t step, double& carried);

private:
    // A posted wheel step shows on screen only some frames later, so an unchanged frame proves
    // nothing until several have followed a step: the list stands when steps in a row each left
    // the screen unchanged over that many frames.
    struct SearchState {
        std::optional<uint64_t> lastVisualHash;
        int unchangedFrameCount = 0;  // frames showing the same screen since the last search step
        int standingStepCount = 0;    // search steps in a row after which the screen stayed the same
        bool settling = false;        // anchored, waiting for the list to rest
        bool holding = false;         // no search step until the list rests (steering)
        int steerCount = 0;           // kept for the whole search
        bool travelled = false;       // the first rested screen was looked at for a travel
        // While a travel still shows: the stored screens around its end and when to stop waiting.
        std::optional<std::chrono::steady_clock::time_point> travelShownBy;
        std::vector<uint64_t> travelEndScreens;
    };
    // A stored screen of the batch: its visual hash and where it stands on the batch's axis.
    struct StoredScreen {
        uint64_t visualHash = 0;
        double originY = 0;
    };
    bool scrolledLatelyLocked() const;
    // The stored screen the list shows, placed nearest to the chosen frame: the search steps
    // faster than the phone shows its steps, so it may pass the chosen frame's screen.
    static std::optional<TurboFramePlacement> storedPlace(uint64_t visualHash, const TurboFramePlacement& chosen,
                                                          const std::vector<TurboFrameRecord>& frames,
                                                          const std::vector<TurboFramePlacement>& placements);
    // Scrolls from `from` onto the chosen frame's screen and holds the search until the list
    // rests; false when the search may steer no more or `from` stands where the chosen one does.
    bool steer(const TurboRescanPlan& plan, const TurboCollectionBatchContext& context, uint64_t visualHash,
               const TurboFramePlacement& chosen, const TurboFramePlacement& from);
    // From the stored screen the search starts on, scrolls the list at once to half a screen
    // above the chosen frame's screen and holds the search until it rests; false when the list
    // shows no stored screen or stands within a screen of there.
    bool travel(const TurboRescanPlan& plan, const TurboCollectionBatchContext& context, uint64_t visualHash);

    static void validate(const TurboRescanPlan& plan, const TurboCollectionBatchContext& context);
    // The whole-step delta posted, 0 when nothing was.
    int32_t scroll(double pixels, int32_t processID);
    // What a search step saw: the screen's distance to the plan's anchors and the stored screen
    // nearest to it, so a failed search shows where the list went.
    void logStep(const TurboRescanPlan& plan, const TurboCollectionBatchContext& context, uint64_t visualHash,
                 const char* action, int32_t scrolled, std::optional<double> offset = std::nullopt);

    const std::shared_ptr<TurboRescanPlanner> planner_;
    const std::shared_ptr<TurboFramePersisting> persistence_;
    const std::shared_ptr<CategoryTraversing> categoryTraverser_;
    const std::shared_ptr<NavigationDriving> navigationDriver_;
    const std::shared_ptr<NavigationAuthorization> authorization_;
    const Point listCenter_;
    const Point statusBarPoint_;
    const int32_t targetPID_;
    const int32_t searchStep_;
    const std::function<std::chrono::steady_clock::time_point()> now_;
    const std::function<void(const CollectionLogEvent&)> eventLogger_;

    std::mutex mutex_;
    std::optional<std::chrono::steady_clock::time_point> lastScrollAt_;
    std::unordered_map<Uuid, SearchState> searchByPlanID_;
    std::unordered_map<Uuid, NavigationPermit> confirmedPermitByPlanID_;
    // Where a completed rescan left the list: at rest on its proof's screens, its category on
    // screen, under the authorization generation of then. Until the next revocation, the
    // batch's next rescan of a card further down starts there, as the search from the top
    // would have come down to it (the search only moves forward): neither a confirmation,
    // whose click moves the list back up, nor a scroll to the top and a travel back down a
    // long list is needed. The plans confirmed so start where the list stands. The proven end
    // leaves the list the same way, on its last stored screen: the cards cut at the end lie
    // below that screen's top.
    struct ListAtRest {
        Uuid batchID;
        uint64_t generation = 0;
        double intervalStartY = 0;
    };
    std::optional<ListAtRest> listAtRest_;
    // The top of the screen a batch's proven end showed, the last it stored. The list stops there
    // off the whole wheel steps that placed the screens above it, so a chosen screen a few pixels
    // higher is out of a search's reach from there; resting on that screen, the search is anchored
    // on it when it holds the plan's whole interval.
    struct EndScreen {
        Uuid batchID;
        double originY = 0;
    };
    std::optional<EndScreen> endScreen_;
    std::unordered_set<Uuid> plansStartingInPlace_;
    double carriedScrollPixels_ = 0;
    // The searching plan's stored screens, read once for the log and forgotten when its search ends.
    std::optional<std::pair<Uuid, std::vector<StoredScreen>>> storedScreens_;
};

}  // namespace zintaro
