#pragma once
// The walk over a two-level category bar: the secondary chips of the selected primary left to
// right (scrolling the chip rail for more), then the next primary down the primary rail that
// the filter does not skip, until the confirmed end of the primary rail. A leaf is a primary
// with one secondary, or a primary alone when it is special or shows no real secondary.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "navigation/CategoryTraversing.hpp"
#include "navigation/NavigationController.hpp"
#include "recognition/CategoryFrameAnalysis.hpp"
#include "storage/CollectionSettings.hpp"

namespace zintaro {

class HierarchicalCategoryTraversalController final : public CategoryTraversing,
                                                      public CategorySkipControlling,
                                                      public CategoryRecoveryResuming {
public:
    using RefreshPrimaryTargets = std::function<CategoryRailSnapshot()>;
    using RefreshSecondaryAnalysis = std::function<CategoryFrameAnalysis()>;
    using Confirmation = std::function<CategoryConfirmationEvidence(const CategoryTarget&)>;
    // Told the storage label of each category the walk saw and leaves without having collected it.
    using LeftOutReport = std::function<void(const std::string& storageLabel)>;

    // Starts at the primary already selected and confirmed, with the secondary reading of the
    // same moment. `readSecondaryPanel` reads the open secondary panel (the secondary reading
    // when empty).
    HierarchicalCategoryTraversalController(CategoryRailSnapshot primarySnapshot, CategoryTarget currentPrimary,
                                            CategoryFrameAnalysis secondaryAnalysis,
                                            PrimaryCategoryFilterPolicy primaryFilterPolicy,
                                            std::shared_ptr<NavigationController> navigation,
                                            RefreshPrimaryTargets refreshPrimaryTargets,
                                            RefreshSecondaryAnalysis refreshSecondaryAnalysis, Confirmation confirmation,
                                            RefreshSecondaryAnalysis readSecondaryPanel = {},
                                            LeftOutReport leftOutReport = {});

    CategoryAdvance advance(const std::string& after, int32_t targetPID, const NavigationPermit& permit) override;
    CategoryAdvance skip(const std::string& after, int32_t targetPID, const NavigationPermit& permit) override;
    void resumeAfterManualCheck() override;
    ConfirmedCategory recoverConfirmedCategory(const ConfirmedCategory& confirmed, int32_t targetPID,
                                               const NavigationPermit& permit) override;
    ConfirmedCategory enterResumedCategory(const ConfirmedCategory& category, int32_t targetPID,
                                           const NavigationPermit& permit) override;

    static bool isAllCategory(std::string_view label);
    // A highlighted chip's label can read one character off (虾璧 for 虾蟹). Where the reading
    // shows no chip of `meant` and its selected chip reads so close to it, that chip is taken
    // for `meant`: answers whether the reading was changed.
    static bool adoptMisreadSelectedChip(CategoryFrameAnalysis& reading, const ConfirmedCategory& meant);
    static CategoryTarget leafTarget(std::string_view primaryLabel, const CategoryTarget& secondary);
    static CategoryTarget primaryOnlyTarget(const CategoryTarget& primary);

    // Readings of the walk's state.
    CategoryTarget currentPrimary() const;
    CategoryRailSnapshot primarySnapshot() const;
    CategoryFrameAnalysis secondaryAnalysis() const;
    bool secondaryPanelNeedsRefresh() const;
    std::set<std::string> visitedLeafIdentities() const;
    std::set<std::string> visitedPrimaryIdentities() const;
    size_t leftOutCategoryCount() const override;

private:
    static constexpr int kMaximumRailReadings = 32;
    static constexpr int kUnchangedRailScrollsAtEnd = 2;
    // Readings of the primary rail or the chip row, after the first, that must still show it
    // unmoved before a scroll counts as one that did not move it.
    static constexpr int kRailReadingsAfterAStillScroll = 4;
    // Chip-row scrolls in a row that did not move it: the row is at its end.
    static constexpr int kUnchangedChipRowScrollsAtEnd = 2;

    CategoryAdvance selectSecondary(const CategoryTarget& chip, int32_t targetPID, const NavigationPermit& permit,
                                    bool rowMoved = false);
    CategoryAdvance advancePrimary(int32_t targetPID, const NavigationPermit& permit);
    CategoryAdvance discoverMoreSecondaries(int32_t targetPID, const NavigationPermit& permit);
    void requireConfirmed(const CategoryTarget& target);
    // Scrolls the chip row of `before` forward.
    void moveChipRowOn(const CategoryFrameAnalysis& before, int32_t targetPID, const NavigationPermit& permit);
    // The walk goes on to the next primary: first a row whose move may have carried a chip past
    // unread is checked against the secondary panel, which shows every chip uncut, and any not
    // walked is selected there; then what was seen and not collected is reported.
    CategoryAdvance leavePrimary(int32_t targetPID, const NavigationPermit& permit);
    std::optional<CategoryAdvance> selectMissingFromPanel(int32_t targetPID, const NavigationPermit& permit);
    // Opens the panel and reads it; nothing when it does not open.
    std::optional<CategoryFrameAnalysis> openPanel(Point disclosure, int32_t targetPID, const NavigationPermit& permit);
    void closePanel(const CategoryFrameAnalysis& panel, int32_t targetPID, const NavigationPermit& permit);
    static bool sameChipRowReading(const CategoryFrameAnalysis& a, const CategoryFrameAnalysis& b);
    // Whether a reading after a scroll shows the row's chips where `before` showed them.
    bool chipRowUnmoved(const CategoryFrameAnalysis& after, const CategoryFrameAnalysis& before) const;
    // Whether two readings show the same targets within 4 px (of a 540 by 1170 window, in
    // proportion in another) of each other's places: along the chip row (`acrossRow`) or down
    // the rail.
    bool targetsInPlace(const std::vector<CategoryTarget>& a, const std::vector<CategoryTarget>& b, bool acrossRow) const;
    // A fresh reading of the chip row, with the misreadings the walk has learnt mended.
    CategoryFrameAnalysis readChipRow();
    // The chip row read after moving it on from `before`, once it has come to rest.
    CategoryFrameAnalysis chipRowReadingAfterScroll(const CategoryFrameAnalysis& before);

    // Queries; only with mutex_ held.
    // The chips the reading names whole, in row order: not the first once the row has moved on
    // from its start and that chip begins right at the row's start (it may be cut there), nor,
    // unless `withLast`, the last of a row that goes on (it may be cut at the row's end).
    std::vector<CategoryTarget> wholeChips(bool withLast) const;
    std::optional<CategoryTarget> nextUnvisitedSecondary() const;
    std::optional<CategoryTarget> nextUnvisitedPrimary() const;
    // Answers the leaves it marked.
    std::vector<std::string> markSecondariesBeforeCurrentSelectionAsPassed();
    void noteSeenLeaves(const std::vector<CategoryTarget>& chips);
    // After a move of the row from `before` to the reading now held.
    void noteRowMove(const CategoryFrameAnalysis& before);
    void reportLeftOut();
    ConfirmedCategory recoverCategory(const ConfirmedCategory& confirmed, int32_t targetPID,
                                      const NavigationPermit& permit, bool resumed);
    std::optional<CategoryTarget> initialSecondaryTarget() const;
    std::optional<CategoryTarget> firstRealSecondary() const;
    void markSecondaryRailComplete(CategoryFrameAnalysis reading);
    void markChipsBeforeListEnd();
    void noteChipReading();
    void forgetChipReadings();
    bool currentPrimaryHasSecondaries() const;

    mutable std::mutex mutex_;
    const PrimaryCategoryFilterPolicy primaryFilterPolicy_;
    CategoryRailSnapshot primarySnapshot_;
    CategoryTarget currentPrimary_;
    CategoryFrameAnalysis secondaryAnalysis_;
    bool secondaryPanelNeedsRefresh_ = false;
    std::set<std::string> visitedLeafIdentities_;
    std::set<std::string> visitedPrimaryIdentities_;
    std::string enteredLeafIdentity_;  // the leaf the phone was last put on by a click
    // The leaf the list ran into whose chip the row has not shown yet: chips read before it
    // were passed on the way there.
    std::string listReachedLeafIdentity_;
    // What the chip row of the current primary has shown: a leaf not shown now lies beyond the
    // shown part only when the row's start was seen and the leaf was never among its chips.
    std::set<std::string> seenChipLeaves_;
    bool chipRowStartSeen_ = false;
    bool chipRowMoved_ = false;  // the row of the current primary was moved on from its start
    // A move of the row may have carried a chip past its start unread: it showed a chip cut
    // there, or did not go on from the chip the row showed last.
    bool chipMayBeUnread_ = false;
    // The real secondaries of the current primary that readings named whole (chip row or
    // panel), as (leaf identity, storage label) in the order first seen.
    std::vector<std::pair<std::string, std::string>> seenLeaves_;
    std::set<std::string> passedOverLeaves_;  // marked walked without being collected
    std::optional<Point> panelDisclosure_;    // where the current primary's row opens its panel
    std::vector<CategoryTarget> panelEntries_;  // its real secondaries as the panel last showed them
    bool panelRead_ = false;
    size_t leftOutCount_ = 0;
    // A resumed run goes on in its checkpoint's section, whose chip may lie beyond the part of
    // the row shown from its start: every chip shown then came before it.
    std::string resumedLeafBeyondRow_;
    // Of the current primary: a highlighted chip's misread identity -> the leaf's chip it is.
    std::map<std::string, ConfirmedCategory> misreadChips_;
    const std::shared_ptr<NavigationController> navigation_;
    const RefreshPrimaryTargets refreshPrimaryTargets_;
    const RefreshSecondaryAnalysis refreshSecondaryAnalysis_;
    const Confirmation confirmation_;
    const RefreshSecondaryAnalysis readSecondaryPanel_;
    const LeftOutReport leftOutReport_;
};

}  // namespace zintaro
