#include "turbo/ports/TurboProductionRescanDriver.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "turbo/ports/TurboPortBinding.hpp"
#include "turbo/ports/TurboSampledVisualHasher.hpp"

namespace zintaro {

namespace {

using ExecutionCase = TurboRescanExecutionError::Case;

[[noreturn]] void failWith(ExecutionCase kind) { throw TurboRescanExecutionError(kind); }
void require(bool condition, ExecutionCase kind) {
    if (!condition) failWith(kind);
}

// Every field but the state, which the batch's life changes.
bool sameBatch(const TurboCategoryBatch& a, TurboCategoryBatch b) {
    b.state = a.state;
    return a == b;
}

bool matchesAnyAnchor(uint64_t hash, const std::vector<uint64_t>& anchors) {
    return std::any_of(anchors.begin(), anchors.end(), [&](uint64_t a) { return turboSameScreen(a, hash); });
}

// Touching edges do not overlap.
bool overlaps(const Rect& rect, const TurboLogicalInterval& interval) {
    return interval.endY > rect.minY() && interval.startY < rect.maxY();
}

std::vector<Uuid> sortedByText(std::vector<Uuid> ids) {
    std::sort(ids.begin(), ids.end(),
              [](const Uuid& a, const Uuid& b) { return a.uppercaseString() < b.uppercaseString(); });
    return ids;
}

bool containsID(const std::vector<Uuid>& ids, const Uuid& id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

}  // namespace

TurboProductionRescanDriver::TurboProductionRescanDriver(std::shared_ptr<TurboRescanPlanner> planner,
                                                         std::shared_ptr<TurboFramePersisting> persistence,
                                                         std::shared_ptr<CategoryTraversing> categoryTraverser,
                                                         std::shared_ptr<NavigationDriving> navigationDriver,
                                                         std::shared_ptr<NavigationAuthorization> authorization,
                                                         Point listCenter, Point statusBarPoint, int32_t targetPID,
                                                         int32_t searchStep,
                                                         std::function<std::chrono::steady_clock::time_point()> now,
                                                         std::function<void(const CollectionLogEvent&)> eventLogger)
    : planner_(std::move(planner)),
      persistence_(std::move(persistence)),
      categoryTraverser_(std::move(categoryTraverser)),
      navigationDriver_(std::move(navigationDriver)),
      authorization_(std::move(authorization)),
      listCenter_(listCenter),
      statusBarPoint_(statusBarPoint),
      targetPID_(targetPID),
      searchStep_(searchStep > 0 ? searchStep : 1),
      now_(now ? std::move(now) : std::function<std::chrono::steady_clock::time_point()>(std::chrono::steady_clock::now)),
      eventLogger_(std::move(eventLogger)) {}

bool TurboProductionRescanDriver::scrolledLatelyLocked() const {
    return lastScrollAt_ && now_() - *lastScrollAt_ < settleTime;
}

Point TurboProductionRescanDriver::statusBarPoint(const Rect& windowFrame) {
    return {windowFrame.midX(), windowFrame.minY() + 16};
}

std::optional<TurboFramePlacement> TurboProductionRescanDriver::anchorFrame(
    const TurboRescanPlan& plan, const std::vector<TurboFrameRecord>& frames,
    const std::vector<TurboFramePlacement>& placements) {
    std::unordered_map<Uuid, const TurboFramePlacement*> placed;
    for (const auto& p : placements) placed.emplace(p.frameID, &p);
    const double target = (plan.logicalInterval.startY + plan.logicalInterval.endY) / 2;
    const TurboFrameRecord* chosen = nullptr;
    const TurboFramePlacement* chosenPlacement = nullptr;
    double chosenDistance = 0;
    for (const auto& frame : frames) {
        const auto placement = placed.find(frame.id);
        if (placement == placed.end() || !matchesAnyAnchor(frame.visualHash, plan.expectedAnchorHashes)) continue;
        const double distance = std::fabs(placement->second->originY + placement->second->height / 2 - target);
        if (!chosen || distance < chosenDistance || (distance == chosenDistance && frame.sequence < chosen->sequence)) {
            chosen = &frame;
            chosenPlacement = placement->second;
            chosenDistance = distance;
        }
    }
    if (!chosenPlacement) return std::nullopt;
    return *chosenPlacement;
}

int32_t TurboProductionRescanDriver::wholeSteps(double pixels, int32_t step, double& carried) {
    const double total = pixels + carried;
    const double steps = std::round(total / step);  // halves away from zero
    const auto posted = static_cast<int32_t>(steps) * step;
    carried = total - posted;
    return posted;
}

void TurboProductionRescanDriver::validate(const TurboRescanPlan& plan, const TurboCollectionBatchContext& context) {
    const auto& iv = plan.logicalInterval;
    const bool fits = containsID(plan.taskIDs, plan.taskID) && plan.category == context.batch.category &&
                      std::isfinite(iv.startY) && iv.startY >= 0 && std::isfinite(iv.endY) && iv.startY <= iv.endY &&
                      plan.minimumStationaryFrames == 3;
    require(fits, ExecutionCase::invalidLifecycleBinding);
}

int32_t TurboProductionRescanDriver::scroll(double pixels, int32_t processID) {
    int32_t delta = 0;
    {
        std::lock_guard lock(mutex_);
        double carried = carriedScrollPixels_;
        delta = wholeSteps(pixels, searchStep_, carried);
        carriedScrollPixels_ = carried;
    }
    if (delta == 0) return 0;
    navigationDriver_->scrollList(delta, listCenter_, processID, authorization_->makePermit());
    std::lock_guard lock(mutex_);
    lastScrollAt_ = now_();
    return delta;
}

void TurboProductionRescanDriver::logStep(const TurboRescanPlan& plan, const TurboCollectionBatchContext& context,
                                          uint64_t visualHash, const char* action, int32_t scrolled,
                                          std::optional<double> offset) {
    if (!eventLogger_) return;
    std::optional<std::vector<StoredScreen>> stored;
    {
        std::lock_guard lock(mutex_);
        if (storedScreens_ && storedScreens_->first == plan.taskID) stored = storedScreens_->second;
    }
    if (!stored) {
        stored.emplace();
        try {
            std::unordered_map<Uuid, uint64_t> hashByFrame;
            for (const auto& f : persistence_->loadFrames(context.run.runID, context.batch.id))
                hashByFrame.emplace(f.id, f.visualHash);
            for (const auto& p : persistence_->recoveryState(context.run.runID).placements)
                if (const auto h = hashByFrame.find(p.frameID); p.batchID == context.batch.id && h != hashByFrame.end())
                    stored->push_back({h->second, p.originY});
        } catch (...) {
            // The log is diagnostic only: a store that cannot be read leaves the nearest screen out.
        }
        std::lock_guard lock(mutex_);
        storedScreens_.emplace(plan.taskID, *stored);
    }
    int anchorDistance = 65;
    for (const uint64_t a : plan.expectedAnchorHashes) anchorDistance = std::min(anchorDistance, turboHammingDistance(a, visualHash));
    std::map<std::string, std::string> details{{"task_id", plan.taskID.uppercaseString()},
                                               {"action", action},
                                               {"hash", std::to_string(visualHash)},
                                               {"scroll_px", std::to_string(scrolled)},
                                               {"anchor_distance", std::to_string(anchorDistance)}};
    const StoredScreen* nearest = nullptr;
    for (const auto& screen : *stored)
        if (!nearest || turboHammingDistance(screen.visualHash, visualHash) < turboHammingDistance(nearest->visualHash, visualHash))
            nearest = &screen;
    if (nearest) {
        details["nearest_stored_distance"] = std::to_string(turboHammingDistance(nearest->visualHash, visualHash));
        details["nearest_stored_origin_y"] = std::to_string(static_cast<long long>(std::lround(nearest->originY)));
    }
    if (offset) details["offset"] = std::to_string(static_cast<long long>(std::lround(*offset)));
    try {
        eventLogger_(CollectionLogEvent::debug("turbo_rescan_anchor_step", std::move(details)));
    } catch (...) {
    }
}

std::optional<TurboRescanPlan> TurboProductionRescanDriver::nextPlan(const TurboCollectionBatchContext& context) {
    auto plan = planner_->next();
    if (!plan) return std::nullopt;
    validate(*plan, context);
    return plan;
}

void TurboProductionRescanDriver::confirmExactCategory(const TurboRescanPlan& plan,
                                                       const TurboCollectionBatchContext& context) {
    validate(plan, context);
    {
        std::lock_guard lock(mutex_);
        if (listAtRest_ && listAtRest_->batchID == context.batch.id &&
            listAtRest_->generation == authorization_->generation() &&
            plan.logicalInterval.startY > listAtRest_->intervalStartY) {
            listAtRest_.reset();
            confirmedPermitByPlanID_.insert_or_assign(plan.taskID, authorization_->makePermit());
            plansStartingInPlace_.insert(plan.taskID);
            return;
        }
    }
    const std::string label = plan.category.storageLabel();
    const std::string identity = CategoryLabelNormalizer::identity(label);
    const NavigationPermit permit = authorization_->makePermit();
    const ConfirmedCategory shown =
        categoryTraverser_->recoverConfirmedCategory(ConfirmedCategory{identity, label}, targetPID_, permit);
    require(shown.identity == identity && shown.label == label, ExecutionCase::invalidLifecycleBinding);
    std::lock_guard lock(mutex_);
    confirmedPermitByPlanID_.insert_or_assign(plan.taskID, permit);
}

void TurboProductionRescanDriver::begin(const TurboRescanPlan& plan, const TurboCollectionBatchContext& context) {
    validate(plan, context);
    bool confirmed = false;
    {
        std::lock_guard lock(mutex_);
        confirmed = confirmedPermitByPlanID_.count(plan.taskID) > 0;
    }
    if (!confirmed) confirmExactCategory(plan, context);
    std::optional<NavigationPermit> permit;
    bool inPlace = false;
    {
        std::lock_guard lock(mutex_);
        auto found = confirmedPermitByPlanID_.find(plan.taskID);
        if (found != confirmedPermitByPlanID_.end()) {
            permit = found->second;
            confirmedPermitByPlanID_.erase(found);
            inPlace = plansStartingInPlace_.erase(plan.taskID) > 0;
            listAtRest_.reset();  // the search moves the list
        }
    }
    require(permit.has_value(), ExecutionCase::invalidLifecycleBinding);
    // A secondary category is a section of its primary's list: confirming it selected its chip,
    // which leaves the list at the section's top, where the batch's axis starts; the list's own
    // top would put every search step off the stored screens by the section's offset.
    const bool toTop = plan.category.secondary.empty();
    if (toTop && !inPlace) navigationDriver_->scrollToTop(statusBarPoint_, targetPID_, *permit);
    std::lock_guard lock(mutex_);
    if (!inPlace) {
        // Nothing is read, nor stepped on, while the list still goes to its top or to the section
        // the confirmation's chip click selected: a screen shown before would start the search
        // from where the list no longer stands.
        lastScrollAt_ = now_();
        carriedScrollPixels_ = 0;  // the list stands at its top: nothing of an earlier scroll is owed
    }
    searchByPlanID_[plan.taskID] = SearchState{std::nullopt, 0, 0, false, true, 0, false, std::nullopt, {}};
    storedScreens_.reset();  // the batch may have stored more since an earlier search
}

std::optional<TurboFramePlacement> TurboProductionRescanDriver::storedPlace(
    uint64_t visualHash, const TurboFramePlacement& chosen, const std::vector<TurboFrameRecord>& frames,
    const std::vector<TurboFramePlacement>& placements) {
    std::unordered_map<Uuid, const TurboFrameRecord*> records;
    for (const auto& f : frames) records.emplace(f.id, &f);
    const TurboFramePlacement* nearest = nullptr;
    int64_t nearestSequence = 0;
    for (const auto& p : placements) {
        const auto record = records.find(p.frameID);
        if (p.batchID != chosen.batchID || record == records.end() ||
            !turboSameScreen(record->second->visualHash, visualHash))
            continue;
        const double distance = std::fabs(p.originY - chosen.originY);
        const double nearestDistance = nearest ? std::fabs(nearest->originY - chosen.originY) : 0;
        const int64_t sequence = record->second->sequence;
        if (!nearest || distance < nearestDistance || (distance == nearestDistance && sequence < nearestSequence)) {
            nearest = &p;
            nearestSequence = sequence;
        }
    }
    if (!nearest) return std::nullopt;
    return *nearest;
}

bool TurboProductionRescanDriver::steer(const TurboRescanPlan& plan, const TurboCollectionBatchContext& context,
                                        uint64_t visualHash, const TurboFramePlacement& chosen,
                                        const TurboFramePlacement& from) {
    const double move = chosen.originY - from.originY;
    if (std::fabs(move) < searchStep_ / 2.0) return false;
    {
        std::lock_guard lock(mutex_);
        SearchState& state = searchByPlanID_[plan.taskID];
        if (state.steerCount >= maximumSteers) return false;
        state = SearchState{std::nullopt, 0, 0, false, true, state.steerCount + 1, true, std::nullopt, {}};
    }
    const int32_t scrolled = scroll(-move, context.run.window.processID);
    logStep(plan, context, visualHash, "steer", scrolled, move);
    return true;
}

bool TurboProductionRescanDriver::travel(const TurboRescanPlan& plan, const TurboCollectionBatchContext& context,
                                         uint64_t visualHash) {
    const auto frames = persistence_->loadFrames(context.run.runID, context.batch.id);
    const auto placements = persistence_->recoveryState(context.run.runID).placements;
    const auto chosen = anchorFrame(plan, frames, placements);
    if (!chosen) return false;
    std::unordered_map<Uuid, uint64_t> hashByFrame;
    for (const auto& f : frames) hashByFrame.emplace(f.id, f.visualHash);
    // The search starts at the batch's axis start: of the stored screens the list shows, the
    // one nearest there.
    const TurboFramePlacement* from = nullptr;
    for (const auto& p : placements) {
        const auto hash = hashByFrame.find(p.frameID);
        if (p.batchID != context.batch.id || hash == hashByFrame.end() || !turboSameScreen(hash->second, visualHash))
            continue;
        if (!from || p.originY < from->originY) from = &p;
    }
    if (!from) return false;
    // Half a screen above the chosen one, or the stored screen nearest there within half a
    // screen and not below the chosen one: the list then shows a screen it stored once the
    // travel is over, which tells that it is over; a screen a few pixels off a stored one does
    // not, and a travel down a long list takes longer to show than the search may last.
    const double aim = chosen->originY - chosen->height / 2;
    const TurboFramePlacement* landing = nullptr;
    for (const auto& p : placements) {
        if (p.batchID != context.batch.id || !hashByFrame.count(p.frameID) || p.originY > chosen->originY ||
            std::fabs(p.originY - aim) >= chosen->height / 2)
            continue;
        if (!landing || std::fabs(p.originY - aim) < std::fabs(landing->originY - aim)) landing = &p;
    }
    const double move = (landing ? landing->originY : aim) - from->originY;
    if (std::fabs(move) < chosen->height) return false;
    {
        std::lock_guard lock(mutex_);
        SearchState& state = searchByPlanID_[plan.taskID];
        state = SearchState{std::nullopt, 0, 0, false, true, state.steerCount, true, std::nullopt, {}};
    }
    const int32_t scrolled = scroll(-move, context.run.window.processID);
    // The screens the list shows once the whole travel did: stored within half a screen of its end.
    const double end = from->originY - scrolled;
    std::vector<uint64_t> endScreens;
    for (const auto& p : placements)
        if (const auto hash = hashByFrame.find(p.frameID);
            p.batchID == context.batch.id && hash != hashByFrame.end() && std::fabs(p.originY - end) <= chosen->height / 2)
            endScreens.push_back(hash->second);
    {
        std::lock_guard lock(mutex_);
        SearchState& state = searchByPlanID_[plan.taskID];
        state.travelShownBy = now_() + travelStepShowTime * (std::abs(scrolled) / searchStep_);
        state.travelEndScreens = std::move(endScreens);
    }
    logStep(plan, context, visualHash, "travel", scrolled, move);
    return true;
}

TurboRescanAnchorDecision TurboProductionRescanDriver::inspectAnchor(uint64_t visualHash, const TurboRescanPlan& plan,
                                                                     const TurboCollectionBatchContext& context) {
    validate(plan, context);
    bool settled = false;
    bool holding = false;
    bool resting = false;
    {
        std::lock_guard lock(mutex_);
        const auto search = searchByPlanID_.find(plan.taskID);
        require(search != searchByPlanID_.end(), ExecutionCase::invalidLifecycleBinding);
        resting = !scrolledLatelyLocked();
        // Nothing to read while the list still moves towards a settled or steered-to screen.
        if ((search->second.settling || search->second.holding) && !resting)
            return TurboRescanAnchorDecision::searching();
        // A still screen before the travel's end shows is a list still busy with the travel's
        // steps, not one standing at its end.
        if (SearchState& state = search->second; state.travelShownBy) {
            if (!matchesAnyAnchor(visualHash, state.travelEndScreens) && now_() < *state.travelShownBy)
                return TurboRescanAnchorDecision::searching();
            state.travelShownBy.reset();
            state.travelEndScreens.clear();
        }
        if (search->second.settling) {
            searchByPlanID_.erase(search);
            settled = true;
        }
        holding = !settled && search->second.holding;
    }
    if (settled) {
        logStep(plan, context, visualHash, "anchored", 0);
        std::lock_guard lock(mutex_);
        storedScreens_.reset();
        return TurboRescanAnchorDecision::anchored(plan.logicalInterval);
    }
    if (matchesAnyAnchor(visualHash, plan.expectedAnchorHashes)) {
        const auto frames = persistence_->loadFrames(context.run.runID, context.batch.id);
        const auto recovery = persistence_->recoveryState(context.run.runID);
        const auto chosen = anchorFrame(plan, frames, recovery.placements);
        require(chosen.has_value(), ExecutionCase::invalidLifecycleBinding);
        // The correction is measured from the chosen frame and the proof is placed from it, so
        // only its own screen anchors; another anchor's screen stands elsewhere on the list.
        const auto record = std::find_if(frames.begin(), frames.end(),
                                         [&](const TurboFrameRecord& f) { return f.id == chosen->frameID; });
        if (record != frames.end() && turboSameScreen(record->visualHash, visualHash)) {
            const double target = (plan.logicalInterval.startY + plan.logicalInterval.endY) / 2;
            const double offset = target - (chosen->originY + chosen->height / 2);
            int32_t corrected = 0;
            if (std::fabs(offset) >= 1)
                corrected = scroll(-std::clamp(offset, -maximumCorrection, maximumCorrection),
                                   context.run.window.processID);
            bool settling;
            {
                std::lock_guard lock(mutex_);
                settling = scrolledLatelyLocked();
                if (settling) searchByPlanID_[plan.taskID].settling = true;
                else searchByPlanID_.erase(plan.taskID);
            }
            logStep(plan, context, visualHash, settling ? "correction" : "anchored", corrected, offset);
            if (settling) return TurboRescanAnchorDecision::searching();
            std::lock_guard lock(mutex_);
            storedScreens_.reset();
            return TurboRescanAnchorDecision::anchored(plan.logicalInterval);
        }
        // Another anchor's screen: the list stands where that frame was stored, on either side of
        // the chosen one, so it is steered there once at rest (a step may not show yet).
        if (const auto from = storedPlace(visualHash, *chosen, frames, recovery.placements)) {
            if (!resting) {
                std::lock_guard lock(mutex_);
                searchByPlanID_[plan.taskID].holding = true;
                return TurboRescanAnchorDecision::searching();
            }
            bool onEndScreen = false;
            {
                std::lock_guard lock(mutex_);
                onEndScreen = endScreen_ && endScreen_->batchID == context.batch.id &&
                              std::fabs(from->originY - endScreen_->originY) < 0.5 &&
                              from->originY <= plan.logicalInterval.startY &&
                              from->originY + from->height >= plan.logicalInterval.endY;
                if (onEndScreen) searchByPlanID_.erase(plan.taskID);
            }
            if (onEndScreen) {
                logStep(plan, context, visualHash, "anchored_at_end", 0, from->originY - chosen->originY);
                std::lock_guard lock(mutex_);
                storedScreens_.reset();
                return TurboRescanAnchorDecision::anchored(plan.logicalInterval);
            }
            if (steer(plan, context, visualHash, *chosen, *from)) return TurboRescanAnchorDecision::searching();
        }
    }
    bool travelling = false;
    {
        std::lock_guard lock(mutex_);
        SearchState& state = searchByPlanID_[plan.taskID];
        travelling = resting && !state.travelled;
        state.travelled = state.travelled || resting;
    }
    if (travelling && travel(plan, context, visualHash)) return TurboRescanAnchorDecision::searching();
    if (holding) {
        // The hold ends; what the steps before it showed still counts, or a list standing on a
        // stored screen would be stepped on for ever (a steer already starts its count afresh).
        std::lock_guard lock(mutex_);
        searchByPlanID_[plan.taskID].holding = false;
    }

    const auto framesPerStep = static_cast<int>(plan.minimumStationaryFrames);
    bool exhausted = false;
    bool step = false;
    bool changed = false;
    {
        std::lock_guard lock(mutex_);
        SearchState& state = searchByPlanID_[plan.taskID];
        if (!state.lastVisualHash || !turboSameScreen(*state.lastVisualHash, visualHash)) {
            state = SearchState{visualHash, 1, 0, false, false, state.steerCount, state.travelled, std::nullopt, {}};
            step = changed = true;
        } else if (++state.unchangedFrameCount >= framesPerStep && resting) {
            // The last step had time to show and did not move the list (or was lost): one more.
            state.unchangedFrameCount = 1;
            step = ++state.standingStepCount < framesPerStep;
            exhausted = !step;
        }
    }
    if (exhausted) {
        // The list's end, past the chosen frame's screen when it shows a stored screen: back there.
        const auto frames = persistence_->loadFrames(context.run.runID, context.batch.id);
        const auto placements = persistence_->recoveryState(context.run.runID).placements;
        if (const auto chosen = anchorFrame(plan, frames, placements))
            if (const auto from = storedPlace(visualHash, *chosen, frames, placements);
                from && from->originY > chosen->originY && steer(plan, context, visualHash, *chosen, *from))
                return TurboRescanAnchorDecision::searching();
        {
            std::lock_guard lock(mutex_);
            searchByPlanID_.erase(plan.taskID);
        }
        logStep(plan, context, visualHash, "exhausted", 0);
        {
            std::lock_guard lock(mutex_);
            storedScreens_.reset();
        }
        planner_->fail(plan.taskID, TurboRescanError(TurboRescanError::Case::anchorNotFound));
        return TurboRescanAnchorDecision::exhausted();
    }
    if (step) {
        const int32_t scrolled = scroll(-searchStep_, context.run.window.processID);
        logStep(plan, context, visualHash, changed ? "step" : "repeat_step", scrolled);
    }
    return TurboRescanAnchorDecision::searching();
}

TurboRescanValidationSuccess TurboProductionRescanDriver::validateCompletion(const TurboRescanPlan& plan,
                                                                            const TurboStationaryProofResult& proof,
                                                                            const TurboCollectionBatchContext& context) {
    validate(plan, context);
    using Kind = TurboStationaryProofPhase::Kind;
    const auto& phase = proof.request.phase;
    if (phase.kind == Kind::rescan) {
        require(phase.task && containsID(plan.taskIDs, phase.task->id) && phase.task->runID == context.run.runID &&
                    phase.task->batchID == context.batch.id,
                ExecutionCase::invalidCoverage);
    } else if (phase.kind == Kind::plannedRescan) {
        require(phase.plan && *phase.plan == plan, ExecutionCase::invalidCoverage);
    } else {
        failWith(ExecutionCase::invalidCoverage);
    }
    require(phase.anchoredInterval == plan.logicalInterval, ExecutionCase::invalidCoverage);
    require(proof.request.context.run.runID == context.run.runID && proof.request.context.batch.id == context.batch.id,
            ExecutionCase::invalidCoverage);
    require(!proof.categoryEvidence, ExecutionCase::invalidCoverage);
    require(proof.coverageEvidence.has_value(), ExecutionCase::invalidCoverage);
    const TurboCoverageEvidence& coverage = *proof.coverageEvidence;
    require(coverage.interval == plan.logicalInterval && coverage.isComplete() &&
                static_cast<int64_t>(coverage.frameIDs.size()) >= plan.minimumStationaryFrames,
            ExecutionCase::invalidCoverage);
    const auto recovery = persistence_->recoveryState(context.run.runID);
    const std::set<Uuid> proofFrames(coverage.frameIDs.begin(), coverage.frameIDs.end());
    require(static_cast<int64_t>(proofFrames.size()) == plan.minimumStationaryFrames, ExecutionCase::invalidCoverage);
    const bool stored = std::any_of(recovery.coverage.begin(), recovery.coverage.end(), [&](const auto& row) {
        return row.interval == plan.logicalInterval && std::set<Uuid>(row.frameIDs.begin(), row.frameIDs.end()) == proofFrames &&
               row.isComplete();
    });
    require(stored, ExecutionCase::invalidCoverage);
    const auto placements = everyPlacement(recovery);
    for (const Uuid& id : proofFrames) {
        const auto placement =
            std::find_if(placements.begin(), placements.end(), [&](const auto& p) { return p.frameID == id; });
        require(placement != placements.end() && placement->batchID == context.batch.id &&
                    placement->originY <= plan.logicalInterval.startY &&
                    plan.logicalInterval.endY <= placement->originY + placement->height,
                ExecutionCase::invalidCoverage);
    }
    std::vector<Uuid> validated;
    for (const auto& card : persistence_->loadCards(context.run.runID, context.batch.id)) {
        if (!overlaps(card.evidence.logicalRect, plan.logicalInterval)) continue;
        const bool fromProof = std::all_of(card.evidence.coverage.frameIDs.begin(), card.evidence.coverage.frameIDs.end(),
                                           [&](const Uuid& id) { return proofFrames.count(id) > 0; });
        require(card.state == TurboPersistedCardState::committed && fromProof, ExecutionCase::affectedCardsNotValidated);
        validated.push_back(card.evidence.id);
    }
    return {plan.taskID, plan.taskIDs, context.batch.id, plan.logicalInterval, coverage.frameIDs, sortedByText(validated)};
}

TurboRescanValidationSuccess TurboProductionRescanDriver::validateIncompleteCardCompletion(
    const TurboRescanPlan& plan, const TurboStationaryProofResult& proof, const TurboIncompleteCardResolution& resolution,
    const TurboCollectionBatchContext& context) {
    validate(plan, context);
    require(plan.taskIDs == std::vector<Uuid>{plan.taskID} && resolution.planID == plan.taskID &&
                proof.request.context.run.runID == context.run.runID && proof.request.context.batch == context.batch &&
                !proof.categoryEvidence && proof.coverageEvidence.has_value(),
            ExecutionCase::invalidCoverage);
    const TurboCoverageEvidence& coverage = *proof.coverageEvidence;
    const std::set<Uuid> proofFrames(coverage.frameIDs.begin(), coverage.frameIDs.end());
    require(coverage.interval == plan.logicalInterval && coverage.isComplete() && coverage.frameIDs.size() == 3 &&
                proofFrames.size() == 3,
            ExecutionCase::invalidCoverage);
    const auto& phase = proof.request.phase;
    require(phase.kind == TurboStationaryProofPhase::Kind::plannedRescan && phase.plan && *phase.plan == plan &&
                phase.anchoredInterval == plan.logicalInterval,
            ExecutionCase::invalidCoverage);

    const auto recovery = persistence_->recoveryState(context.run.runID);
    // The stored batch is the context's own, though no longer in the state the context was made
    // with: the coordinator marks it rescanning before any rescan.
    require(recovery.batch && sameBatch(*recovery.batch, context.batch), ExecutionCase::invalidLifecycleBinding);
    const auto task = std::find_if(recovery.pendingRescans.begin(), recovery.pendingRescans.end(),
                                   [&](const auto& t) { return t.id == plan.taskID; });
    require(task != recovery.pendingRescans.end(), ExecutionCase::invalidLifecycleBinding);
    const auto merged = std::count_if(recovery.pendingRescans.begin(), recovery.pendingRescans.end(),
                                      [&](const auto& t) { return containsID(plan.taskIDs, t.id); });
    require(merged == 1 && task->reason == TurboRescanReason::incompleteCardEvidence &&
                task->runID == context.run.runID && task->batchID == context.batch.id &&
                task->interval == plan.logicalInterval && task->structuralHash &&
                *task->structuralHash == resolution.structuralHash && resolution.logicalInterval == task->interval &&
                task->minimumCompleteFrames == 3,
            ExecutionCase::invalidLifecycleBinding);

    const std::set<Uuid> completeFrames(resolution.completeProofFrameIDs.begin(), resolution.completeProofFrameIDs.end());
    const std::set<Uuid> sealed(resolution.sealedCardIDs.begin(), resolution.sealedCardIDs.end());
    require(completeFrames == proofFrames && resolution.completeProofFrameIDs.size() == 3 &&
                std::none_of(proofFrames.begin(), proofFrames.end(),
                             [&](const Uuid& id) { return containsID(task->observedFrameIDs, id); }) &&
                !resolution.sealedCardIDs.empty() && sealed.size() == resolution.sealedCardIDs.size(),
            ExecutionCase::invalidCoverage);

    std::unordered_map<Uuid, TurboPersistedCard> cards;
    for (auto& card : persistence_->loadCards(context.run.runID, context.batch.id)) cards.emplace(card.evidence.id, card);
    for (const Uuid& id : resolution.sealedCardIDs) {
        const auto found = cards.find(id);
        require(found != cards.end(), ExecutionCase::affectedCardsNotValidated);
        const auto& card = found->second;
        const auto& seen = card.evidence.coverage.frameIDs;
        const bool seesAll =
            std::all_of(proofFrames.begin(), proofFrames.end(), [&](const Uuid& f) { return containsID(seen, f); }) &&
            std::all_of(task->observedFrameIDs.begin(), task->observedFrameIDs.end(),
                        [&](const Uuid& f) { return containsID(seen, f); });
        require(card.state == TurboPersistedCardState::committed && overlaps(card.evidence.logicalRect, task->interval) &&
                    seesAll,
                ExecutionCase::affectedCardsNotValidated);
    }
    return {plan.taskID, plan.taskIDs, context.batch.id, plan.logicalInterval, coverage.frameIDs,
            sortedByText(resolution.sealedCardIDs)};
}

void TurboProductionRescanDriver::complete(const TurboRescanPlan& plan, const TurboRescanValidationSuccess& validation,
                                           const TurboCollectionBatchContext& context) {
    validate(plan, context);
    require(validation.planID == plan.taskID && validation.taskIDs == plan.taskIDs &&
                validation.batchID == context.batch.id && validation.interval == plan.logicalInterval &&
                static_cast<int64_t>(validation.frameIDs.size()) >= plan.minimumStationaryFrames,
            ExecutionCase::invalidLifecycleBinding);
    const auto recovery = persistence_->recoveryState(context.run.runID);
    for (const Uuid& id : plan.taskIDs)
        require(std::any_of(recovery.pendingRescans.begin(), recovery.pendingRescans.end(),
                            [&](const auto& t) { return t.id == id; }),
                ExecutionCase::invalidLifecycleBinding);
    for (const Uuid& id : plan.taskIDs) {
        try {
            persistence_->completeRescan(id);
        } catch (...) {
            planner_->fail(plan.taskID, TurboRescanError(TurboRescanError::Case::anchorNotFound));
            throw;
        }
    }
    planner_->complete(plan.taskID);
    {
        std::lock_guard lock(mutex_);
        confirmedPermitByPlanID_.erase(plan.taskID);
        plansStartingInPlace_.erase(plan.taskID);  // completed from stored frames, never begun
        storedScreens_.reset();
    }
    authorization_->revoke();
    std::lock_guard lock(mutex_);
    listAtRest_ = ListAtRest{context.batch.id, authorization_->generation(), plan.logicalInterval.startY};
}

void TurboProductionRescanDriver::fail(const TurboRescanPlan& plan, const TurboRescanError& error) noexcept {
    {
        std::lock_guard lock(mutex_);
        listAtRest_.reset();
        plansStartingInPlace_.clear();
        searchByPlanID_.erase(plan.taskID);
        confirmedPermitByPlanID_.erase(plan.taskID);
        storedScreens_.reset();
    }
    authorization_->revoke();
    planner_->fail(plan.taskID, error);
}

void TurboProductionRescanDriver::listRestsAtEnd(const TurboCollectionBatchContext& context) {
    std::optional<double> lastScreenTop;
    for (const auto& p : persistence_->recoveryState(context.run.runID).placements)
        if (p.batchID == context.batch.id) lastScreenTop = std::max(lastScreenTop.value_or(p.originY), p.originY);
    std::lock_guard lock(mutex_);
    if (!lastScreenTop) {
        listAtRest_.reset();
        endScreen_.reset();
        return;
    }
    listAtRest_ = ListAtRest{context.batch.id, authorization_->generation(), *lastScreenTop};
    endScreen_ = EndScreen{context.batch.id, *lastScreenTop};
}

void TurboProductionRescanDriver::revokeNavigation() noexcept {
    {
        std::lock_guard lock(mutex_);
        confirmedPermitByPlanID_.clear();
        listAtRest_.reset();
        plansStartingInPlace_.clear();
    }
    authorization_->revoke();
}

}  // namespace zintaro
