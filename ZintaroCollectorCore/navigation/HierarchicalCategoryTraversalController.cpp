#include "navigation/HierarchicalCategoryTraversalController.hpp"

#include <algorithm>
#include <cmath>

#include "storage/CategoryPath.hpp"
#include "support/Text.hpp"

namespace zintaro {

namespace {
std::string identityOf(std::string_view s) { return CategoryTraversalPolicy::normalized(s); }

// A rail target is the same category as another when the identities or the labels' identities agree.
bool sameCategory(const CategoryTarget& railTarget, std::string_view identity, std::string_view label) {
    return identityOf(railTarget.identity) == identityOf(identity) || identityOf(railTarget.label) == identityOf(label);
}

std::set<std::string> identitySet(const std::vector<CategoryTarget>& targets) {
    std::set<std::string> result;
    for (const auto& t : targets) result.insert(identityOf(t.identity));
    return result;
}

bool isRealSecondary(const CategoryTarget& chip) {
    return !HierarchicalCategoryTraversalController::isAllCategory(chip.label) && !CategoryTraversalPolicy::isPresale(chip);
}
}  // namespace

HierarchicalCategoryTraversalController::HierarchicalCategoryTraversalController(
    CategoryRailSnapshot primarySnapshot, CategoryTarget currentPrimary, CategoryFrameAnalysis secondaryAnalysis,
    PrimaryCategoryFilterPolicy primaryFilterPolicy, std::shared_ptr<NavigationController> navigation,
    RefreshPrimaryTargets refreshPrimaryTargets, RefreshSecondaryAnalysis refreshSecondaryAnalysis,
    Confirmation confirmation, RefreshSecondaryAnalysis readSecondaryPanel, LeftOutReport leftOutReport)
    : primaryFilterPolicy_(primaryFilterPolicy),
      primarySnapshot_(std::move(primarySnapshot)),
      currentPrimary_(std::move(currentPrimary)),
      secondaryAnalysis_(std::move(secondaryAnalysis)),
      navigation_(std::move(navigation)),
      refreshPrimaryTargets_(std::move(refreshPrimaryTargets)),
      refreshSecondaryAnalysis_(std::move(refreshSecondaryAnalysis)),
      confirmation_(std::move(confirmation)),
      readSecondaryPanel_(std::move(readSecondaryPanel)),
      leftOutReport_(std::move(leftOutReport)) {
    secondaryPanelNeedsRefresh_ = !secondaryAnalysis_.secondaryPanelExpanded;
    noteChipReading();
    // The run starts here: the chips before the shown selection are not the walk's to collect.
    markSecondariesBeforeCurrentSelectionAsPassed();
    if (auto initial = initialSecondaryTarget())
        enteredLeafIdentity_ = leafTarget(currentPrimary_.label, *initial).identity;
    else if (const auto& selected = secondaryAnalysis_.selectedCategory;
             selected && chipRowStartSeen_ && !secondaryAnalysis_.snapshot.endConfirmed)
        resumedLeafBeyondRow_ = leafTarget(currentPrimary_.label, CategoryTarget{selected->identity, selected->label, {}}).identity;
    visitedPrimaryIdentities_.insert(identityOf(currentPrimary_.identity));
}

bool HierarchicalCategoryTraversalController::adoptMisreadSelectedChip(CategoryFrameAnalysis& reading,
                                                                       const ConfirmedCategory& meant) {
    const auto& selected = reading.selectedCategory;
    if (!selected || meant.label.empty()) return false;
    auto& targets = reading.snapshot.targets;
    for (const auto& t : targets)
        if (sameCategory(t, meant.identity, meant.label)) return false;
    const auto one = text::toUtf32(text::trimmed(selected->label)), other = text::toUtf32(text::trimmed(meant.label));
    if (one.size() != other.size() || one.size() < 2) return false;
    size_t differing = 0;
    for (size_t i = 0; i < one.size(); ++i) differing += one[i] != other[i] ? 1 : 0;
    if (differing != 1) return false;
    for (auto& t : targets) {
        if (!sameCategory(t, selected->identity, selected->label)) continue;
        t.identity = meant.identity;
        t.label = meant.label;
        reading.visibleIdentities.insert(meant.identity);
        reading.selectedCategory = meant;
        return true;
    }
    return false;
}

bool HierarchicalCategoryTraversalController::isAllCategory(std::string_view label) {
    const std::string trimmed = text::trimmed(label);
    if (trimmed.empty()) return false;
    for (const char* form : {"全部", "全部商品", "全部分類", "全部分类", "所有", "所有商品"})
        if (trimmed == form) return true;
    const std::string lower = text::lowercased(trimmed);
    for (const char* form : {"all", "allproduct", "allproducts", "allgoods", "allitems"})
        if (lower == form) return true;
    return lower.rfind("all-", 0) == 0 || lower.rfind("all ", 0) == 0;
}

CategoryTarget HierarchicalCategoryTraversalController::leafTarget(std::string_view primaryLabel,
                                                                   const CategoryTarget& secondary) {
    const std::string label = CategoryPath(primaryLabel, secondary.label).storageLabel();
    return CategoryTarget{identityOf(label), label, secondary.center};
}

CategoryTarget HierarchicalCategoryTraversalController::primaryOnlyTarget(const CategoryTarget& primary) {
    const std::string label = text::trimmed(primary.label);
    return CategoryTarget{identityOf(label), label, primary.center};
}

CategoryTarget HierarchicalCategoryTraversalController::currentPrimary() const {
    std::lock_guard lock(mutex_);
    return currentPrimary_;
}
CategoryRailSnapshot HierarchicalCategoryTraversalController::primarySnapshot() const {
    std::lock_guard lock(mutex_);
    return primarySnapshot_;
}
CategoryFrameAnalysis HierarchicalCategoryTraversalController::secondaryAnalysis() const {
    std::lock_guard lock(mutex_);
    return secondaryAnalysis_;
}
bool HierarchicalCategoryTraversalController::secondaryPanelNeedsRefresh() const {
    std::lock_guard lock(mutex_);
    return secondaryPanelNeedsRefresh_;
}
std::set<std::string> HierarchicalCategoryTraversalController::visitedLeafIdentities() const {
    std::lock_guard lock(mutex_);
    return visitedLeafIdentities_;
}
std::set<std::string> HierarchicalCategoryTraversalController::visitedPrimaryIdentities() const {
    std::lock_guard lock(mutex_);
    return visitedPrimaryIdentities_;
}
size_t HierarchicalCategoryTraversalController::leftOutCategoryCount() const {
    std::lock_guard lock(mutex_);
    return leftOutCount_;
}

// --- queries (mutex_ held) ---

std::vector<CategoryTarget> HierarchicalCategoryTraversalController::wholeChips(bool withLast) const {
    std::vector<CategoryTarget> chips = secondaryAnalysis_.snapshot.targets;
    if (!withLast && !secondaryAnalysis_.snapshot.endConfirmed && !chips.empty()) chips.pop_back();
    // A row moved on shows the chip before the part it moved to cut at its start, read short
    // (提子 for 葡萄提子, 口罩 for 儿童口罩) or one character of it as another (诸肉 for 猪肉):
    // it was shown whole before the move, or is shown whole in the panel.
    if (chipRowMoved_ && secondaryAnalysis_.firstChipAtRowEdge && !secondaryAnalysis_.snapshot.targets.empty() &&
        !isAllCategory(secondaryAnalysis_.snapshot.targets.front().label) && !chips.empty())
        chips.erase(chips.begin());
    return chips;
}

std::optional<CategoryTarget> HierarchicalCategoryTraversalController::nextUnvisitedSecondary() const {
    for (const auto& chip : wholeChips(true)) {
        if (!isRealSecondary(chip)) continue;
        if (!visitedLeafIdentities_.count(leafTarget(currentPrimary_.label, chip).identity)) return chip;
    }
    return std::nullopt;
}

std::optional<CategoryTarget> HierarchicalCategoryTraversalController::nextUnvisitedPrimary() const {
    const auto& targets = primarySnapshot_.targets;
    size_t start = 0;
    for (size_t i = targets.size(); i-- > 0;) {
        if (sameCategory(targets[i], currentPrimary_.identity, currentPrimary_.label)) {
            start = i + 1;
            break;
        }
    }
    for (size_t i = start; i < targets.size(); ++i) {
        if (primaryFilterPolicy_.shouldSkipPrimary(targets[i].label)) continue;
        if (!visitedPrimaryIdentities_.count(identityOf(targets[i].identity))) return targets[i];
    }
    return std::nullopt;
}

std::vector<std::string> HierarchicalCategoryTraversalController::markSecondariesBeforeCurrentSelectionAsPassed() {
    std::vector<std::string> marked;
    const auto& selected = secondaryAnalysis_.selectedCategory;
    if (!selected) return marked;
    const auto chips = wholeChips(true);
    for (size_t i = 0; i < chips.size(); ++i) {
        if (!sameCategory(chips[i], selected->identity, selected->label)) continue;
        for (size_t j = 0; j < i; ++j) {
            const std::string leaf = leafTarget(currentPrimary_.label, chips[j]).identity;
            if (visitedLeafIdentities_.insert(leaf).second) marked.push_back(leaf);
        }
        break;
    }
    return marked;
}

std::optional<CategoryTarget> HierarchicalCategoryTraversalController::initialSecondaryTarget() const {
    const auto& selected = secondaryAnalysis_.selectedCategory;
    if (!selected) return std::nullopt;
    const std::string wanted = identityOf(selected->identity);
    for (const auto& chip : wholeChips(true))
        if (identityOf(chip.identity) == wanted && isRealSecondary(chip)) return chip;
    return std::nullopt;
}

std::optional<CategoryTarget> HierarchicalCategoryTraversalController::firstRealSecondary() const {
    for (const auto& chip : wholeChips(true))
        if (isRealSecondary(chip)) return chip;
    return std::nullopt;
}

// The row moves forward from the entered chip: until the chip of the leaf the list reached
// comes into view, every chip it shows lies between the two and was passed by the list.
void HierarchicalCategoryTraversalController::markChipsBeforeListEnd() {
    if (listReachedLeafIdentity_.empty()) return;
    for (const auto& chip : wholeChips(true)) {
        const std::string leaf = leafTarget(currentPrimary_.label, chip).identity;
        if (leaf == listReachedLeafIdentity_) {
            listReachedLeafIdentity_.clear();
            return;
        }
        if (isRealSecondary(chip)) visitedLeafIdentities_.insert(leaf);
    }
}

void HierarchicalCategoryTraversalController::noteChipReading() {
    const auto& targets = secondaryAnalysis_.snapshot.targets;
    if (!targets.empty() && isAllCategory(targets.front().label)) chipRowStartSeen_ = true;
    for (const auto& chip : wholeChips(true)) seenChipLeaves_.insert(leafTarget(currentPrimary_.label, chip).identity);
    if (!currentPrimaryHasSecondaries()) return;
    noteSeenLeaves(wholeChips(false));
    if (secondaryAnalysis_.secondaryPanelDisclosureTarget) panelDisclosure_ = secondaryAnalysis_.secondaryPanelDisclosureTarget;
}

void HierarchicalCategoryTraversalController::noteSeenLeaves(const std::vector<CategoryTarget>& chips) {
    for (const auto& chip : chips) {
        if (!isRealSecondary(chip)) continue;
        const CategoryTarget leaf = leafTarget(currentPrimary_.label, chip);
        if (std::none_of(seenLeaves_.begin(), seenLeaves_.end(), [&](const auto& seen) { return seen.first == leaf.identity; }))
            seenLeaves_.emplace_back(leaf.identity, leaf.label);
    }
}

// The row moves on so that its last chip read lands whole at its start: the reading after the
// move begins with that chip, its label read whole where it was cut before (饼干 for 饼干糕点).
void HierarchicalCategoryTraversalController::noteRowMove(const CategoryFrameAnalysis& before) {
    chipRowMoved_ = true;
    const auto& shown = secondaryAnalysis_.snapshot.targets;
    const auto& last = before.snapshot.targets;
    const bool cutAtStart = !shown.empty() && secondaryAnalysis_.firstChipAtRowEdge && !isAllCategory(shown.front().label);
    bool goesOn = false;
    if (!shown.empty() && !last.empty()) {
        const std::string first = identityOf(shown.front().label);
        goesOn = first.rfind(identityOf(last.back().label), 0) == 0 ||
                 std::any_of(last.begin(), last.end(), [&](const CategoryTarget& t) { return identityOf(t.label) == first; });
    }
    if (cutAtStart || !goesOn) chipMayBeUnread_ = true;
}

CategoryFrameAnalysis HierarchicalCategoryTraversalController::readChipRow() {
    CategoryFrameAnalysis reading = refreshSecondaryAnalysis_();
    std::lock_guard lock(mutex_);
    if (reading.selectedCategory)
        if (auto meant = misreadChips_.find(reading.selectedCategory->identity); meant != misreadChips_.end())
            adoptMisreadSelectedChip(reading, meant->second);
    return reading;
}

void HierarchicalCategoryTraversalController::forgetChipReadings() {
    misreadChips_.clear();
    seenChipLeaves_.clear();
    chipRowStartSeen_ = false;
    chipRowMoved_ = false;
    chipMayBeUnread_ = false;
    seenLeaves_.clear();
    panelDisclosure_.reset();
    panelEntries_.clear();
    panelRead_ = false;
    resumedLeafBeyondRow_.clear();
}

// A leaf seen and left without being collected is said once, as the walk goes on from its primary.
void HierarchicalCategoryTraversalController::reportLeftOut() {
    for (const auto& [identity, label] : seenLeaves_) {
        if (visitedLeafIdentities_.count(identity) && !passedOverLeaves_.count(identity)) continue;
        ++leftOutCount_;
        if (leftOutReport_) leftOutReport_(label);
    }
    seenLeaves_.clear();
}

void HierarchicalCategoryTraversalController::markSecondaryRailComplete(CategoryFrameAnalysis reading) {
    reading.snapshot.endConfirmed = true;
    reading.secondaryPanelExpanded = false;
    reading.secondaryPanelDisclosureTarget.reset();
    reading.secondaryPanelCollapseTarget.reset();
    secondaryAnalysis_ = std::move(reading);
    // The row's end is proven: its last chip is whole.
    if (currentPrimaryHasSecondaries()) noteSeenLeaves(wholeChips(false));
}

// A special primary is collected as one leaf; the chip reading then still belongs to the
// primary before it and must not be acted on.
bool HierarchicalCategoryTraversalController::currentPrimaryHasSecondaries() const {
    return !PrimaryCategoryFilterPolicy::bypassesSecondaryPreflight(currentPrimary_.label);
}

// --- the walk ---

CategoryAdvance HierarchicalCategoryTraversalController::advance(const std::string& after, int32_t targetPID,
                                                                 const NavigationPermit& permit) {
    std::optional<CategoryTarget> next;
    bool bypass = false, endConfirmed = false;
    {
        std::lock_guard lock(mutex_);
        visitedLeafIdentities_.insert(identityOf(after));
        bypass = !currentPrimaryHasSecondaries();
        listReachedLeafIdentity_.clear();
        if (!bypass) {
            // The chip of the leaf just collected, highlighted now, may read a character off.
            const CategoryPath afterPath = CategoryPath::fromStorageLabel(after);
            const auto misread = secondaryAnalysis_.selectedCategory;
            if (!afterPath.secondary.empty() && identityOf(afterPath.primary) == identityOf(currentPrimary_.label) &&
                adoptMisreadSelectedChip(secondaryAnalysis_,
                                         ConfirmedCategory{CategoryTraversalPolicy::normalized(afterPath.secondary),
                                                           afterPath.secondary})) {
                // Its misreading was no leaf of its own, and reads so again while it is highlighted.
                misreadChips_[misread->identity] = *secondaryAnalysis_.selectedCategory;
                const std::string wrong = leafTarget(currentPrimary_.label, CategoryTarget{misread->identity, misread->label, {}}).identity;
                std::erase_if(seenLeaves_, [&](const auto& seen) { return seen.first == wrong; });
                seenChipLeaves_.erase(wrong);
            }
            // From the leaf last entered by a click the list runs down the sections in chip order,
            // and the engine adopts those it runs into without telling the walk.
            const auto chips = wholeChips(true);
            auto markPassed = [&](size_t from, size_t to) {
                for (size_t j = from; j < to; ++j)
                    if (isRealSecondary(chips[j]))
                        visitedLeafIdentities_.insert(leafTarget(currentPrimary_.label, chips[j]).identity);
            };
            std::optional<size_t> entered;
            bool afterShown = false;
            for (size_t i = 0; i < chips.size(); ++i) {
                const std::string leaf = leafTarget(currentPrimary_.label, chips[i]).identity;
                if (leaf == enteredLeafIdentity_) entered = i;
                if (leaf != identityOf(after)) continue;
                afterShown = true;
                markPassed(entered.value_or(i), i);
                break;
            }
            // A leaf of this primary whose chip lies beyond the shown part of the chip row: every
            // shown chip after the entered one came before it.
            const std::string primaryPrefix = identityOf(currentPrimary_.label + std::string(CategoryPath::separator));
            // A run resumed from its checkpoint may read a section before the entered one: its
            // chip lies before the shown part, and nothing was passed.
            if (!afterShown && entered && identityOf(after) != enteredLeafIdentity_ && chipRowStartSeen_ &&
                !seenChipLeaves_.count(identityOf(after)) &&
                identityOf(after).rfind(primaryPrefix, 0) == 0 && identityOf(after).size() > primaryPrefix.size()) {
                markPassed(*entered, chips.size());
                listReachedLeafIdentity_ = identityOf(after);
            }
            // The run resumed in a section beyond the shown row: the sections before it were
            // collected before the interruption, those the row shows and those it shows on its
            // way to the resumed section's chip.
            if (!afterShown && !entered && identityOf(after) == resumedLeafBeyondRow_ &&
                !seenChipLeaves_.count(identityOf(after))) {
                markPassed(0, chips.size());
                listReachedLeafIdentity_ = identityOf(after);
            }
            resumedLeafBeyondRow_.clear();
            next = nextUnvisitedSecondary();
            endConfirmed = secondaryAnalysis_.snapshot.endConfirmed;
        }
    }
    if (bypass) return leavePrimary(targetPID, permit);
    if (next) return selectSecondary(*next, targetPID, permit);
    if (!endConfirmed) {
        auto result = discoverMoreSecondaries(targetPID, permit);
        if (result.kind != CategoryAdvance::Kind::complete) return result;
    }
    return leavePrimary(targetPID, permit);
}

CategoryAdvance HierarchicalCategoryTraversalController::selectSecondary(const CategoryTarget& chip, int32_t targetPID,
                                                                         const NavigationPermit& permit, bool rowMoved) {
    // The last chip of a row that goes on may be cut at the row's edge, its label read short
    // (饼干 for 饼干糕点) and differently from one reading to the next: a click on it would select
    // a chip no confirmation accepts. The row is moved on first and the chip chosen again from
    // what it then shows.
    auto lastOfARowThatGoesOn = [&](const CategoryTarget& target) {
        const auto& targets = secondaryAnalysis_.snapshot.targets;
        return !rowMoved && !secondaryAnalysis_.snapshot.endConfirmed && !targets.empty() &&
               sameCategory(targets.back(), target.identity, target.label);
    };
    auto moveTheRowOn = [&] {
        auto moved = discoverMoreSecondaries(targetPID, permit);
        return moved.kind == CategoryAdvance::Kind::complete ? leavePrimary(targetPID, permit) : moved;
    };
    bool needsRefresh, cutAtRowEnd;
    {
        std::lock_guard lock(mutex_);
        needsRefresh = secondaryPanelNeedsRefresh_;
        cutAtRowEnd = lastOfARowThatGoesOn(chip);
    }
    if (cutAtRowEnd) return moveTheRowOn();
    if (needsRefresh) {
        CategoryFrameAnalysis fresh;
        try {
            fresh = readChipRow();
        } catch (...) {
            return CategoryAdvance::paused();
        }
        std::lock_guard lock(mutex_);
        secondaryAnalysis_ = std::move(fresh);
        secondaryPanelNeedsRefresh_ = false;
        noteChipReading();
    }
    CategoryTarget leaf;
    {
        std::lock_guard lock(mutex_);
        const auto chips = wholeChips(true);
        const CategoryTarget* found = nullptr;
        for (const auto& candidate : chips) {
            if (sameCategory(candidate, chip.identity, chip.label)) {
                found = &candidate;
                break;
            }
        }
        if (!found) return CategoryAdvance::paused();
        leaf = leafTarget(currentPrimary_.label, *found);
        cutAtRowEnd = lastOfARowThatGoesOn(*found);
    }
    if (cutAtRowEnd) return moveTheRowOn();
    const auto outcome = navigation_->selectCategory(leaf, targetPID, permit, [&] { return confirmation_(leaf); });
    switch (outcome) {
        case CategorySelectionOutcome::alreadyVisited: {
            {
                std::lock_guard lock(mutex_);
                visitedLeafIdentities_.insert(leaf.identity);
            }
            return advance(leaf.identity, targetPID, permit);
        }
        case CategorySelectionOutcome::confirmationFailed: return CategoryAdvance::paused();
        case CategorySelectionOutcome::selected: break;
    }
    std::lock_guard lock(mutex_);
    secondaryPanelNeedsRefresh_ = true;
    enteredLeafIdentity_ = leaf.identity;
    listReachedLeafIdentity_.clear();
    return CategoryAdvance::selected(leaf);
}

CategoryAdvance HierarchicalCategoryTraversalController::discoverMoreSecondaries(int32_t targetPID,
                                                                                 const NavigationPermit& permit) {
    int unchangedStreak = 0;
    for (int attempt = 0;; ++attempt) {
        CategoryFrameAnalysis before;
        {
            std::lock_guard lock(mutex_);
            before = secondaryAnalysis_;
        }
        moveChipRowOn(before, targetPID, permit);
        const auto rememberedIdentities = identitySet(before.snapshot.targets);

        CategoryFrameAnalysis fresh;
        try {
            fresh = chipRowReadingAfterScroll(before);
        } catch (...) {
            return CategoryAdvance::paused();
        }
        const bool unchanged = chipRowUnmoved(fresh, before);
        unchangedStreak = unchanged ? unchangedStreak + 1 : 0;

        std::optional<CategoryTarget> next;
        {
            std::lock_guard lock(mutex_);
            secondaryAnalysis_ = fresh;
            secondaryPanelNeedsRefresh_ = false;
            if (!unchanged) noteRowMove(before);
            noteChipReading();
            markChipsBeforeListEnd();
            next = nextUnvisitedSecondary();
        }
        // A reading that equals the one before the scroll does not show the row moved: the scroll
        // may land only after it, under the click, and the last chip may still be cut. Such a
        // chip is chosen once a reading shows the row moved or the row proves to be at its end.
        if (next && (!unchanged || fresh.snapshot.endConfirmed || unchangedStreak >= kUnchangedChipRowScrollsAtEnd))
            return selectSecondary(*next, targetPID, permit, true);
        if (fresh.snapshot.endConfirmed) {
            if (!rememberedIdentities.empty() && fresh.snapshot.targets.empty()) return CategoryAdvance::paused();
            std::lock_guard lock(mutex_);
            markSecondaryRailComplete(std::move(fresh));
            return CategoryAdvance::complete();
        }
        if (unchangedStreak >= kUnchangedChipRowScrollsAtEnd) {
            std::lock_guard lock(mutex_);
            markSecondaryRailComplete(std::move(fresh));
            return CategoryAdvance::complete();
        }
        if (attempt == kMaximumRailReadings - 1) return CategoryAdvance::paused();
    }
}

void HierarchicalCategoryTraversalController::moveChipRowOn(const CategoryFrameAnalysis& before, int32_t targetPID,
                                                            const NavigationPermit& permit) {
    const int32_t d = before.snapshot.scrollDelta;
    const int32_t delta = d == 0 ? -1 : (d < 0 ? d : -d);  // never positive
    navigation_->scrollSecondaryCategoryRail(delta, before.snapshot.railCenter, targetPID, permit);
}

bool HierarchicalCategoryTraversalController::targetsInPlace(const std::vector<CategoryTarget>& a,
                                                             const std::vector<CategoryTarget>& b, bool acrossRow) const {
    if (identitySet(a) != identitySet(b) || a.size() != b.size()) return false;
    const Rect& window = navigation_->window().frame;
    const double tolerance = acrossRow ? 4.0 / 540 * window.width : 4.0 / 1170 * window.height;
    for (size_t i = 0; i < a.size(); ++i) {
        const double moved = acrossRow ? a[i].center.x - b[i].center.x : a[i].center.y - b[i].center.y;
        if (std::abs(moved) > tolerance) return false;
    }
    return true;
}

bool HierarchicalCategoryTraversalController::sameChipRowReading(const CategoryFrameAnalysis& a,
                                                                 const CategoryFrameAnalysis& b) {
    return identitySet(a.snapshot.targets) == identitySet(b.snapshot.targets) && a.categoryRailHash == b.categoryRailHash;
}

// The row's pixels change under a scroll's first wheel steps, a pressed shade or the list below
// before its chips move: a phone still taking the steps shows the row where it stood, and a
// click then lands on the chip the rest of the steps bring there. Only chips that moved show
// the scroll.
bool HierarchicalCategoryTraversalController::chipRowUnmoved(const CategoryFrameAnalysis& after,
                                                             const CategoryFrameAnalysis& before) const {
    return sameChipRowReading(after, before) || targetsInPlace(after.snapshot.targets, before.snapshot.targets, true);
}

// A sideways scroll reaches the phone as a series of wheel steps: a reading that shows the row
// moved may show it still moving, its chips short of where a click then finds them. The row is
// read again until two readings agree, their chips where they were.
CategoryFrameAnalysis HierarchicalCategoryTraversalController::chipRowReadingAfterScroll(
    const CategoryFrameAnalysis& before) {
    auto atRest = [this](const CategoryFrameAnalysis& a, const CategoryFrameAnalysis& b) {
        return sameChipRowReading(a, b) && targetsInPlace(a.snapshot.targets, b.snapshot.targets, true);
    };
    CategoryFrameAnalysis fresh = readChipRow();
    // A busy phone shows a scroll only some frames after it was posted: a reading that still
    // shows the row where it was may predate it, and another scroll posted then would land
    // with it and carry the row past chips never read.
    for (int reread = 0; chipRowUnmoved(fresh, before) && reread < kRailReadingsAfterAStillScroll; ++reread)
        fresh = readChipRow();
    if (chipRowUnmoved(fresh, before)) return fresh;
    for (int reading = 1; reading < kMaximumRailReadings; ++reading) {
        CategoryFrameAnalysis again = readChipRow();
        if (atRest(again, fresh)) return again;
        fresh = std::move(again);
    }
    return fresh;
}

CategoryAdvance HierarchicalCategoryTraversalController::advancePrimary(int32_t targetPID, const NavigationPermit& permit) {
    std::optional<CategoryTarget> candidate;
    CategoryRailSnapshot railBefore;
    {
        std::lock_guard lock(mutex_);
        candidate = nextUnvisitedPrimary();
        railBefore = primarySnapshot_;
    }
    int unchangedStreak = 0;
    for (int readings = 0; !candidate; ++readings) {
        if (railBefore.endConfirmed) return CategoryAdvance::complete();
        if (readings == kMaximumRailReadings) return CategoryAdvance::paused();
        navigation_->scrollCategoryRail(railBefore.scrollDelta, railBefore.railCenter, targetPID, permit);
        const auto keptIdentities = identitySet(railBefore.targets);
        auto still = [&](const CategoryRailSnapshot& s) { return !s.endConfirmed && identitySet(s.targets) == keptIdentities; };
        CategoryRailSnapshot fresh = refreshPrimaryTargets_();
        // A busy phone shows a scroll only some frames after it was posted: a still reading may
        // predate it. The rail counts as still only when later readings agree.
        for (int reread = 0; still(fresh) && reread < kRailReadingsAfterAStillScroll; ++reread)
            fresh = refreshPrimaryTargets_();
        // The end phrase may lie outside the category region: a rail that no longer moves
        // under forward scrolls is at its end all the same. One more scroll guards against a
        // scroll the app dropped.
        if (still(fresh)) {
            if (++unchangedStreak < kUnchangedRailScrollsAtEnd) continue;
            fresh.endConfirmed = true;
        } else {
            unchangedStreak = 0;
            // A reading that shows the rail moved may show it still moving, its rows short of
            // where a click then finds them: read again until two readings agree.
            for (int reading = 1; reading < kMaximumRailReadings; ++reading) {
                CategoryRailSnapshot again = refreshPrimaryTargets_();
                const bool atRest = targetsInPlace(again.targets, fresh.targets, false);
                fresh = std::move(again);
                if (atRest) break;
            }
        }
        std::lock_guard lock(mutex_);
        primarySnapshot_ = std::move(fresh);
        railBefore = primarySnapshot_;
        candidate = nextUnvisitedPrimary();
    }

    const CategoryTarget primary = *candidate;
    const auto outcome = navigation_->selectCategory(primary, targetPID, permit, [&] { return confirmation_(primary); });
    switch (outcome) {
        case CategorySelectionOutcome::alreadyVisited: {
            {
                std::lock_guard lock(mutex_);
                visitedPrimaryIdentities_.insert(identityOf(primary.identity));
            }
            return advancePrimary(targetPID, permit);
        }
        case CategorySelectionOutcome::confirmationFailed: return CategoryAdvance::paused();
        case CategorySelectionOutcome::selected: break;
    }
    {
        std::lock_guard lock(mutex_);
        visitedPrimaryIdentities_.insert(identityOf(primary.identity));
        currentPrimary_ = primary;
        listReachedLeafIdentity_.clear();
        forgetChipReadings();
        if (PrimaryCategoryFilterPolicy::bypassesSecondaryPreflight(primary.label)) {
            secondaryPanelNeedsRefresh_ = false;
            return CategoryAdvance::selected(primaryOnlyTarget(primary));
        }
    }

    CategoryFrameAnalysis reading = readChipRow();
    // An empty reading with a confirmed end already shows a primary without chips.
    for (int rereads = 0; reading.snapshot.targets.empty() && !reading.snapshot.endConfirmed && rereads < 4;
         ++rereads) {
        try {
            reading = readChipRow();
        } catch (...) {
            break;  // the last reading stands
        }
    }
    std::optional<CategoryTarget> initial;
    bool endConfirmed;
    {
        std::lock_guard lock(mutex_);
        secondaryAnalysis_ = std::move(reading);
        secondaryPanelNeedsRefresh_ = false;
        noteChipReading();
        // A primary just entered shows its first chip selected: chips before a selection shown
        // further on are passed over, and said so when the walk leaves the primary.
        for (auto& leaf : markSecondariesBeforeCurrentSelectionAsPassed()) passedOverLeaves_.insert(std::move(leaf));
        initial = initialSecondaryTarget();
        if (!initial) initial = firstRealSecondary();
        endConfirmed = secondaryAnalysis_.snapshot.endConfirmed;
    }
    if (initial) return selectSecondary(*initial, targetPID, permit);
    if (endConfirmed) return CategoryAdvance::selected(primaryOnlyTarget(primary));
    return CategoryAdvance::paused();
}

CategoryAdvance HierarchicalCategoryTraversalController::skip(const std::string& after, int32_t targetPID,
                                                              const NavigationPermit& permit) {
    navigation_->resumeAfterConfirmationFailure();
    std::string passedOver;
    {
        std::lock_guard lock(mutex_);
        const bool hasSecondaries = currentPrimaryHasSecondaries();
        std::optional<CategoryTarget> nextSecondary;
        if (hasSecondaries) nextSecondary = nextUnvisitedSecondary();
        if (nextSecondary) {
            const CategoryTarget leaf = leafTarget(currentPrimary_.label, *nextSecondary);
            visitedLeafIdentities_.insert(leaf.identity);
            passedOverLeaves_.insert(leaf.identity);
            passedOver = leaf.label;
        } else if (!hasSecondaries || secondaryAnalysis_.snapshot.endConfirmed) {
            if (auto nextPrimary = nextUnvisitedPrimary()) {
                visitedPrimaryIdentities_.insert(identityOf(nextPrimary->identity));
                passedOver = text::trimmed(nextPrimary->label);
            }
        }
    }
    CategoryAdvance result = advance(after, targetPID, permit);
    result.passedOver = std::move(passedOver);
    return result;
}

void HierarchicalCategoryTraversalController::resumeAfterManualCheck() { navigation_->resumeAfterConfirmationFailure(); }

}  // namespace zintaro
