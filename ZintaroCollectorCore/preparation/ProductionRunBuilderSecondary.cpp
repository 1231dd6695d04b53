// Secondary rail rules, the stability of empty readings, the panel expansion and the choice of
// the initial secondary category.

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "preparation/ProductionCompositionError.hpp"
#include "preparation/ProductionRunBuilder.hpp"
#include "support/Task.hpp"
#include "support/Text.hpp"

namespace zintaro {

namespace {
using PCE = ProductionCompositionError;
constexpr double kUnmeasurable = std::numeric_limits<double>::max();
constexpr double kSameRowTolerance = 12;
constexpr double kHorizontalWeight = 0.55;

std::set<std::string> railIdentities(const CategoryFrameAnalysis& analysis) {
    std::set<std::string> identities;
    for (const auto& t : analysis.snapshot.targets) identities.insert(t.identity);
    return identities;
}

bool labelsMatch(const std::string& identityA, const std::string& labelA, const std::string& identityB,
                 const std::string& labelB) {
    return identityA == identityB || CategoryLabelNormalizer::identity(labelA) == CategoryLabelNormalizer::identity(labelB);
}

// The first chip matching a selection; its own identity and label unless the labels agree.
std::optional<ConfirmedCategory> matchingNonAllChip(const CategoryFrameAnalysis& analysis,
                                                    const ConfirmedCategory& selected) {
    for (const auto& t : analysis.snapshot.targets) {
        if (!labelsMatch(t.identity, t.label, selected.identity, selected.label)) continue;
        if (ProductionRunBuilder::isAllLikeSecondaryLabel(t.label)) return std::nullopt;
        if (t.label == selected.label) return selected;
        return ConfirmedCategory{t.identity, t.label};
    }
    return std::nullopt;
}

std::optional<CategoryTarget> preferredCandidate(const std::vector<CategoryTarget>& targets) {
    auto order = ProductionRunBuilder::preferredNonAllSecondary(targets, true, true);
    if (order.empty()) order = ProductionRunBuilder::preferredNonAllSecondary(targets, true, false);
    if (order.empty()) return std::nullopt;
    return order.front();
}

SecondaryCategoryObservation emptyRailReading(const SecondaryCategoryObservation& o) {
    CategoryFrameAnalysis a;
    a.snapshot.railCenter = o.analysis.snapshot.railCenter;
    a.snapshot.scrollDelta = o.analysis.snapshot.scrollDelta;
    a.snapshot.endConfirmed = true;
    a.frameHash = o.analysis.frameHash;
    a.categoryRailHash = o.analysis.categoryRailHash;
    a.secondaryPanelExpanded = false;
    a.secondaryPanelCollapseTarget = o.analysis.secondaryPanelCollapseTarget;
    return {o.frame, a};
}

void clickAt(Point at, const WindowDescriptor& window, NavigationController& navigation,
             const std::shared_ptr<NavigationAuthorization>& authorization) {
    const NavigationPermit permit = takeNavigationPermit(authorization);
    navigation.selectCategory(at, window.processID, permit);
}

std::string joinedLabels(const CategoryFrameAnalysis& analysis) {
    std::string out;
    for (const auto& t : analysis.snapshot.targets) {
        if (!out.empty()) out += ",";
        out += t.label;
    }
    return out;
}

std::string message(const std::string& name, const std::vector<std::pair<std::string, std::string>>& details) {
    std::string out = name;
    for (const auto& [key, value] : details) out += "," + key + "=\"" + value + "\"";
    return out;
}

bool hasNonAllChip(const CategoryFrameAnalysis& analysis) {
    for (const auto& t : analysis.snapshot.targets)
        if (!ProductionRunBuilder::isAllLikeSecondaryLabel(t.label)) return true;
    return false;
}
}  // namespace

std::string failureDescription(const std::exception& error) {
    if (auto* e = dynamic_cast<const ProductionCompositionError*>(&error)) return e->caseName();
    if (auto* e = dynamic_cast<const NavigationControllerError*>(&error)) return std::string(e->caseName());
    return error.what();
}

NavigationPermit takeNavigationPermit(const std::shared_ptr<NavigationAuthorization>& authorization) {
    Task::checkCancellation();
    return authorization->makePermit();
}

// --- Rules.

bool ProductionRunBuilder::isAllLikeSecondaryLabel(std::string_view label) {
    const std::string t = text::trimmed(label);
    if (t.empty()) return false;
    for (const char* form : {"全部", "全部商品", "全部分類", "全部分类", "所有", "所有商品"})
        if (t == form) return true;
    const std::string lower = text::lowercased(t);
    for (const char* form : {"all", "allproduct", "allproducts", "allgoods", "allitems"})
        if (lower == form) return true;
    return lower.rfind("all-", 0) == 0;
}

bool ProductionRunBuilder::isPlausibleServiceRailLabel(std::string_view label) {
    const std::string t = text::trimmed(label);
    if (t.empty()) return false;
    if (text::containsMatch(t, "(?:¥|￥)|\\d+|[0-9]+[.点]?\\d*[元gG¥]|\\b(?:g|kg|ml|L|罐|盒|包|件|箱)\\b")) return true;
    return text::containsMatch(t, "^(?:超市|便利店|旗舰店|专营店|品牌自营|官方自营|店内|本店|店铺|分店)");
}

double ProductionRunBuilder::rightwardDistance(const CategoryTarget& from, const std::vector<CategoryTarget>& to) {
    double best = kUnmeasurable;
    for (const auto& a : to) {
        const double dx = from.center.x - a.center.x;
        const double dy = std::abs(from.center.y - a.center.y);
        if (dx > 0 && dy <= kSameRowTolerance) best = std::min(best, dx + dy);
    }
    return best;
}

double ProductionRunBuilder::distance(const CategoryTarget& from, const std::vector<CategoryTarget>& to) {
    double best = kUnmeasurable;
    for (const auto& a : to)
        best = std::min(best, kHorizontalWeight * std::abs(a.center.x - from.center.x) + std::abs(a.center.y - from.center.y));
    return best;
}

std::vector<CategoryTarget> ProductionRunBuilder::preferredNonAllSecondary(const std::vector<CategoryTarget>& targets,
                                                                           bool nearestToAll,
                                                                           bool excludeServiceLikeLabels) {
    std::vector<CategoryTarget> allChips, candidates;
    for (const auto& t : targets) {
        if (isAllLikeSecondaryLabel(t.label))
            allChips.push_back(t);
        else if (!excludeServiceLikeLabels || !isPlausibleServiceRailLabel(t.label))
            candidates.push_back(t);
    }
    if (allChips.empty() || !nearestToAll) return candidates;

    std::vector<CategoryTarget> right;
    for (const auto& c : candidates)
        for (const auto& a : allChips)
            if (c.center.x > a.center.x && std::abs(c.center.y - a.center.y) <= kSameRowTolerance) {
                right.push_back(c);
                break;
            }
    std::stable_sort(right.begin(), right.end(), [&](const CategoryTarget& a, const CategoryTarget& b) {
        return rightwardDistance(a, allChips) < rightwardDistance(b, allChips);
    });
    std::set<std::string> rightIdentities;
    for (const auto& c : right) rightIdentities.insert(c.identity);
    std::vector<CategoryTarget> remaining;
    for (const auto& c : candidates)
        if (!rightIdentities.count(c.identity)) remaining.push_back(c);
    std::stable_sort(remaining.begin(), remaining.end(), [&](const CategoryTarget& a, const CategoryTarget& b) {
        return distance(a, allChips) < distance(b, allChips);
    });
    right.insert(right.end(), remaining.begin(), remaining.end());
    return right;
}

std::optional<ConfirmedCategory> ProductionRunBuilder::preferredExpandedSecondarySelection(
    const CategoryFrameAnalysis& analysis, const std::optional<CategoryFrameAnalysis>& previous) {
    if (analysis.selectedCategory)
        if (auto chosen = matchingNonAllChip(analysis, *analysis.selectedCategory)) return chosen;
    if (previous && previous->selectedCategory)
        if (auto chosen = matchingNonAllChip(analysis, *previous->selectedCategory)) return chosen;
    auto order = preferredNonAllSecondary(analysis.snapshot.targets, true, true);
    if (order.empty()) return std::nullopt;
    return ConfirmedCategory{order.front().identity, order.front().label};
}

std::optional<CategoryFrameAnalysis> SecondaryCategoryStabilityTracker::observe(
    const SecondaryCategoryObservation& observation) {
    const CategoryFrameAnalysis& a = observation.analysis;
    const CapturedFrame& f = observation.frame;
    if (!a.snapshot.targets.empty()) {
        previousFrameID.reset();
        previousCapturedAt.reset();
        stableSequenceStartedAt.reset();
        stableEmptyFrameCount = 0;
        return a;
    }
    if (a.snapshot.endConfirmed) return a;
    if (previousFrameID && *previousFrameID == f.id) return std::nullopt;
    if (previousCapturedAt && !(f.capturedAtMonotonic > *previousCapturedAt)) return std::nullopt;
    if (stableEmptyFrameCount == 0) stableSequenceStartedAt = f.capturedAtMonotonic;
    ++stableEmptyFrameCount;
    previousFrameID = f.id;
    previousCapturedAt = f.capturedAtMonotonic;
    const double elapsed = f.capturedAtMonotonic - stableSequenceStartedAt.value_or(f.capturedAtMonotonic);
    if (stableEmptyFrameCount >= requiredStableEmptyFrames && elapsed >= minimumStableDuration) {
        CategoryFrameAnalysis confirmed;
        confirmed.snapshot.railCenter = a.snapshot.railCenter;
        confirmed.snapshot.scrollDelta = a.snapshot.scrollDelta;
        confirmed.snapshot.endConfirmed = true;
        confirmed.frameHash = a.frameHash;
        confirmed.categoryRailHash = a.categoryRailHash;
        return confirmed;
    }
    return std::nullopt;
}

CategoryFrameAnalysis ProductionRunBuilder::emptySecondaryAnalysis(uint64_t frameHash) {
    CategoryFrameAnalysis a;
    a.snapshot.endConfirmed = true;
    a.frameHash = frameHash;
    a.secondaryPanelExpanded = true;
    return a;
}

// --- Panel expansion.

SecondaryCategoryObservation ProductionRunBuilder::ensureSecondaryPanelExpanded(
    const SecondaryCategoryObservation& initial, const WindowDescriptor& window, NavigationController& navigation,
    const std::shared_ptr<NavigationAuthorization>& authorization,
    const std::optional<SecondaryCategoryObservation>& previous, int64_t maximumFrames, double delay,
    const SecondaryObservationProducer& next, Clock& clock) {
    const CategoryFrameAnalysis& A = initial.analysis;
    const auto& T = A.snapshot.targets;
    const int64_t budget = std::max<int64_t>(maximumFrames, 1);

    // 1. No rail yet: wait for one to be drawn, or confirm it empty.
    if (T.empty() && !A.secondaryPanelDisclosureTarget && !A.secondaryPanelExpanded) {
        if (maximumFrames < 2) return emptyRailReading(initial);
        SecondaryCategoryObservation latest = initial;
        // The wait is for a row drawn after the list; a list already drawn without one ends it.
        int64_t listWithoutChips = A.snapshot.endConfirmed ? 1 : 0;
        for (int64_t n = 1;; ++n) {
            clock.sleep(delay);
            latest = next();
            const CategoryFrameAnalysis& R = latest.analysis;
            if (R.secondaryPanelExpanded || R.secondaryPanelDisclosureTarget || !R.snapshot.targets.empty())
                return ensureSecondaryPanelExpanded(latest, window, navigation, authorization, initial, budget - n,
                                                    delay, next, clock);
            listWithoutChips = R.snapshot.endConfirmed ? listWithoutChips + 1 : 0;
            if (listWithoutChips >= kListWithoutChipsReadings) return emptyRailReading(latest);
            if (n + 1 == maximumFrames) return emptyRailReading(latest);
        }
    }
    // 2. Already expanded.
    if (A.secondaryPanelExpanded) return initial;
    // 3. A non-all chip is already selected.
    if (A.selectedCategory && !T.empty()) {
        if (auto chosen = matchingNonAllChip(A, *A.selectedCategory)) {
            SecondaryCategoryObservation settled = initial;
            settled.analysis.selectedCategory = chosen;
            settled.analysis.secondaryPanelExpanded = true;
            return settled;
        }
    }
    // 4. An earlier expanded reading of the same rail.
    if (previous && previous->analysis.secondaryPanelExpanded && !previous->analysis.snapshot.targets.empty() &&
        !T.empty()) {
        const auto before = railIdentities(previous->analysis);
        const auto now = railIdentities(A);
        const bool shared = std::any_of(now.begin(), now.end(), [&](const std::string& id) { return before.count(id) > 0; });
        const bool sameScreen = previous->analysis.frameHash == A.frameHash ||
                                previous->analysis.categoryRailHash == A.categoryRailHash;
        if (shared && sameScreen)
            if (auto chosen = preferredExpandedSecondarySelection(A, previous->analysis)) {
                SecondaryCategoryObservation settled = initial;
                settled.analysis.selectedCategory = chosen;
                settled.analysis.secondaryPanelExpanded = true;
                if (!settled.analysis.secondaryPanelDisclosureTarget)
                    settled.analysis.secondaryPanelDisclosureTarget = previous->analysis.secondaryPanelDisclosureTarget;
                if (!settled.analysis.secondaryPanelCollapseTarget)
                    settled.analysis.secondaryPanelCollapseTarget = previous->analysis.secondaryPanelCollapseTarget;
                return settled;
            }
    }

    const bool hasAll = std::any_of(T.begin(), T.end(), [](const CategoryTarget& t) { return isAllLikeSecondaryLabel(t.label); });
    const std::optional<CategoryTarget> candidate = preferredCandidate(T);

    auto chipClickVerification = [&](const CategoryTarget& c) {
        clickAt(c.center, window, navigation, authorization);
        const auto before = railIdentities(A);
        for (int64_t attempts = 0;; ++attempts) {
            SecondaryCategoryObservation r = next();
            if (r.analysis.secondaryPanelExpanded) return r;
            const bool sameRail = railIdentities(r.analysis) == before;
            if (sameRail && !r.analysis.snapshot.endConfirmed) {
                if (attempts + 1 == budget) {
                    SecondaryCategoryObservation assumed = initial;
                    assumed.analysis.selectedCategory = ConfirmedCategory{c.identity, c.label};
                    assumed.analysis.secondaryPanelExpanded = true;
                    return assumed;
                }
                clock.sleep(delay);
                continue;
            }
            if (sameRail || r.analysis.snapshot.targets.empty()) return r;
            r.analysis.secondaryPanelExpanded = true;
            return r;
        }
    };

    // 5. An all chip and a real one: pick the real one.
    if (hasAll && candidate) return chipClickVerification(*candidate);
    // 6. The expand control.
    if (A.secondaryPanelDisclosureTarget) {
        clickAt(*A.secondaryPanelDisclosureTarget, window, navigation, authorization);
        SecondaryCategoryObservation r = next();
        if (r.analysis.secondaryPanelExpanded) return r;
        if (maximumFrames < 2) throw PCE(PCE::Case::currentCategoryUnconfirmed);
        for (int64_t n = 1;; ++n) {
            clock.sleep(delay);
            r = next();
            if (r.analysis.secondaryPanelExpanded) return r;
            if (n + 1 == maximumFrames) throw PCE(PCE::Case::currentCategoryUnconfirmed);
        }
    }
    // 7. Real chips only.
    if (candidate) return chipClickVerification(*candidate);
    // 8. Only all chips and no control.
    return emptyRailReading(initial);
}

// --- Initial secondary category.

namespace {
// The latest reading taken while one candidate is being confirmed.
class ConfirmedSecondaryObservationStore {
public:
    void store(SecondaryCategoryObservation o) {
        std::lock_guard lock(mutex_);
        observation_ = std::move(o);
    }
    std::optional<SecondaryCategoryObservation> observation() const {
        std::lock_guard lock(mutex_);
        return observation_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<SecondaryCategoryObservation> observation_;
};

InitialSecondaryCategoryResolution noSecondary(SecondaryCategoryObservation observation, const CategoryTarget& primary) {
    return {std::move(observation), ConfirmedCategory{primary.identity, ""}};
}
}  // namespace

InitialSecondaryCategoryResolution ProductionRunBuilder::resolveInitialSecondarySelection(
    const SecondaryCategoryObservation& initial, const CategoryTarget& primary, const WindowDescriptor& window,
    SecondaryCategoryFrameAnalyzing& analyzer, StillFrameCapturing& capture, NavigationController& navigation,
    const std::shared_ptr<NavigationAuthorization>& authorization, int64_t maximumCandidates,
    int64_t maximumConfirmationFrames, double confirmationDelay, const IssueRecorder& issueRecorder, Clock& clock,
    const std::optional<std::string>& requiredSecondaryLabel) {
    const auto& initialTargets = initial.analysis.snapshot.targets;
    const bool hasExplicitAll = std::any_of(initialTargets.begin(), initialTargets.end(),
                                            [](const CategoryTarget& t) { return isAllLikeSecondaryLabel(t.label); });
    size_t nonAllCount = 0;
    for (const auto& t : initialTargets)
        if (!isAllLikeSecondaryLabel(t.label)) ++nonAllCount;
    const std::string hasAllText = hasExplicitAll ? "true" : "false";
    const auto selectedLabel = [](const CategoryFrameAnalysis& a) {
        return a.selectedCategory ? a.selectedCategory->label : std::string();
    };
    issueRecorder(message("resolve_secondary_start", {{"primary", primary.label},
                                                      {"hasExplicitAll", hasAllText},
                                                      {"initialTargets", joinedLabels(initial.analysis)},
                                                      {"initialSelected", selectedLabel(initial.analysis)},
                                                      {"initialFrame", initial.frame.id.uppercaseString()}}));

    // A row of several chips, none of them "all" and none selected, is no secondary rail.
    if (!hasExplicitAll && !initial.analysis.selectedCategory && nonAllCount >= 2) {
        SecondaryCategoryObservation empty = emptyRailReading(initial);
        empty.analysis.secondaryPanelCollapseTarget.reset();
        return noSecondary(std::move(empty), primary);
    }

    SecondaryCategoryObservation reading = initial;
    if (hasExplicitAll && nonAllCount == 0) {
        // Only "all" chips: the real ones may not be drawn yet.
        for (int attempt = 1; attempt <= 24; ++attempt) {
            try {
                CapturedFrame frame = capture.capture(window);
                CategoryFrameAnalysis analysis = analyzer.analyzeSecondaryCategories(frame);
                reading = {std::move(frame), std::move(analysis)};
            } catch (const ProductionCompositionError& error) {
                if (error.kind() != PCE::Case::noCapturedFrame) throw;
                issueRecorder("resolve_secondary_retry_after_all_only_no_capture");
                break;
            }
            issueRecorder("resolve_secondary_retry_after_all_only attempt=" + std::to_string(attempt) +
                          ",targets=" + joinedLabels(reading.analysis));
            const std::vector<std::pair<std::string, std::string>> details = {
                {"attempt", std::to_string(attempt)}, {"foundTargets", joinedLabels(reading.analysis)}};
            if (hasNonAllChip(reading.analysis) || reading.analysis.snapshot.endConfirmed) {
                issueRecorder(message("resolve_secondary_retry_after_all_only_success", details));
                break;
            }
            issueRecorder(message("resolve_secondary_retry_after_all_only", details));
        }
    }

    const CategoryFrameAnalysis& R0 = reading.analysis;
    if (R0.snapshot.targets.empty() && R0.snapshot.endConfirmed) return noSecondary(reading, primary);

    const size_t limit = static_cast<size_t>(std::max<int64_t>(maximumCandidates, 1));
    std::vector<CategoryTarget> candidates = preferredNonAllSecondary(R0.snapshot.targets, true, true);
    if (candidates.size() > limit) candidates.resize(limit);
    if (R0.selectedCategory && !isAllLikeSecondaryLabel(R0.selectedCategory->label) &&
        !isPlausibleServiceRailLabel(R0.selectedCategory->label)) {
        for (const auto& t : R0.snapshot.targets) {
            if (!labelsMatch(t.identity, t.label, R0.selectedCategory->identity, R0.selectedCategory->label)) continue;
            const bool listed = std::any_of(candidates.begin(), candidates.end(),
                                            [&](const CategoryTarget& c) { return c.identity == t.identity; });
            if (!listed) candidates.insert(candidates.begin(), t);
            break;
        }
    }
    if (requiredSecondaryLabel) {
        const std::string wanted = CategoryLabelNormalizer::identity(*requiredSecondaryLabel);
        for (const auto& t : R0.snapshot.targets) {
            if (isAllLikeSecondaryLabel(t.label) || CategoryLabelNormalizer::identity(t.label) != wanted) continue;
            std::erase_if(candidates, [&](const CategoryTarget& c) { return c.identity == t.identity; });
            candidates.insert(candidates.begin(), t);
            break;
        }
    }
    if (candidates.empty()) {
        issueRecorder(message("resolve_secondary_no_candidates", {{"primary", primary.label},
                                                                  {"hasExplicitAll", hasAllText},
                                                                  {"observedTargets", joinedLabels(R0)},
                                                                  {"selected", selectedLabel(R0)}}));
        candidates = preferredNonAllSecondary(R0.snapshot.targets, true, false);
        if (candidates.size() > limit) candidates.resize(limit);
        if (candidates.empty()) return noSecondary(reading, primary);
    }

    const int64_t frameLimit = std::max<int64_t>(maximumConfirmationFrames, 1);
    for (size_t index = 0; index < candidates.size(); ++index) {
        const CategoryTarget& c = candidates[index];
        issueRecorder(message("resolve_secondary_try_candidate", {{"attemptCandidate", c.label},
                                                                  {"candidateIdentity", c.identity},
                                                                  {"analysisFrame", reading.frame.id.uppercaseString()}}));
        ConfirmedSecondaryObservationStore store;
        const std::string pathKey = CategoryLabelNormalizer::identity(CategoryPath(primary.label, c.label).identity());
        const NavigationPermit permit = takeNavigationPermit(authorization);
        navigation.validate(window.processID);
        if (navigation.visitedCategoryIdentities().count(pathKey)) {
            issueRecorder(message("resolve_secondary_candidate_already_visited", {{"candidate", c.label}}));
        } else {
            Task::checkCancellation();
            navigation.selectCategory(c.center, window.processID, permit);

            bool selected = false, visible = false, changed = false, confirmed = false;
            double latestAt = reading.frame.capturedAtMonotonic;
            try {
                for (int64_t n = 1; n <= frameLimit && !confirmed; ++n) {
                    if (n > 1) clock.sleep(confirmationDelay);
                    CapturedFrame frame = capture.capture(window);
                    if (frame.id == reading.frame.id || !(frame.capturedAtMonotonic > latestAt)) continue;
                    latestAt = frame.capturedAtMonotonic;
                    CategoryFrameAnalysis analysis = analyzer.analyzeSecondaryCategories(frame);
                    if (analysis.selectedCategory && analysis.selectedCategory->identity == c.identity) selected = true;
                    if (analysis.visibleIdentities.count(c.identity)) visible = true;
                    if (analysis.frameHash != R0.frameHash) changed = true;
                    store.store({std::move(frame), std::move(analysis)});
                    confirmed = selected && (visible || changed);
                }
            } catch (const CancellationError&) {
                throw;  // a stop ends the preparation; it is no failed confirmation
            } catch (...) {
                if (Task::isCancelled()) throw CancellationError();
                confirmed = false;
            }
            if (confirmed) {
                navigation.insertVisitedIdentity(pathKey);
                auto stored = store.observation();
                if (!stored) throw PCE(PCE::Case::currentCategoryUnconfirmed);
                const SecondaryCategoryObservation& r = *stored;
                issueRecorder(message("resolve_secondary_selected", {{"chosen", c.label},
                                                                     {"confirmedFrame", r.frame.id.uppercaseString()},
                                                                     {"confirmedTargets", joinedLabels(r.analysis)}}));
                const CategoryFrameAnalysis& B = R0.secondaryPanelExpanded ? R0 : r.analysis;
                CategoryFrameAnalysis result;
                result.snapshot = B.snapshot;
                result.selectedCategory = ConfirmedCategory{c.identity, c.label};
                result.visibleIdentities = B.visibleIdentities;
                result.frameHash = r.analysis.frameHash;
                result.categoryRailHash = B.categoryRailHash;
                result.secondaryPanelExpanded = r.analysis.secondaryPanelExpanded;
                result.secondaryPanelDisclosureTarget = r.analysis.secondaryPanelDisclosureTarget;
                result.secondaryPanelCollapseTarget = r.analysis.secondaryPanelCollapseTarget;
                return {{r.frame, std::move(result)}, ConfirmedCategory{c.identity, c.label}};
            }
            navigation.setPausedAfterConfirmationFailure(true);
            issueRecorder(message("resolve_secondary_candidate_confirmation_failed", {{"candidate", c.label}}));
            navigation.setPausedAfterConfirmationFailure(false);
        }
        if (index + 1 == candidates.size()) {
            issueRecorder("resolve_secondary_all_candidates_failed");
            throw PCE(PCE::Case::currentCategoryUnconfirmed);
        }
    }
    throw PCE(PCE::Case::currentCategoryUnconfirmed);
}

}  // namespace zintaro
