#pragma once
// A store's two-level category bar as the phone shows it: clicks select primaries and chips,
// rail scrolls move the visible windows, and readings report what is visible now.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "NavigationFakes.hpp"
#include "navigation/HierarchicalCategoryTraversalController.hpp"
#include "storage/CategoryPath.hpp"
#include "support/Text.hpp"

namespace zintaro::testing {

class FakeStore {
public:
    struct Primary {
        std::string label;
        std::vector<std::string> chips;
        bool chipsEnd = true;     // the chip rail shows an end marker once its last chip is visible
        size_t chipsVisible = 99;
        // A row that goes on shows its last visible chip cut: to its first two characters, to three
        // while that chip is the highlighted one.
        bool lastChipCut = false;
        // A row moved on shows its first visible chip cut at its start: to its last two characters.
        bool firstChipCut = false;
        // How a cut first chip reads instead, its cut character taken for another (诸肉 for 猪肉).
        std::map<std::string, std::string> cutFirstChipReadsAs = {};
    };

    static constexpr Point kPrimaryRailCenter{60, 500};
    static constexpr Point kChipRailCenter{500, 150};
    // The secondary panel: its disclosure at the row's end, its entries in one column, then 收起.
    static constexpr Point kPanelDisclosure{620, 150};
    static constexpr double kPanelEntryX = 700;
    static constexpr Point kPanelCollapse{700, 900};

    explicit FakeStore(std::vector<Primary> primaries) : primaries(std::move(primaries)) {}

    std::vector<Primary> primaries;
    size_t primariesVisible = 99;
    bool primaryRailMoves = true;
    bool endPhraseRead = true;  // false: the rail's end phrase lies outside what is read
    int droppedScrolls = 0;     // rail scrolls the app ignores before it reacts again
    // A busy phone: after a rail scroll this many rail readings still show the rail where it was;
    // the scrolls posted meanwhile all land together.
    int railReadingsBeforeScrollShows = 0;
    int pendingRailScrolls = 0, staleRailReadings = 0;
    // A rail scroll moves the rail by two rows in steps: the first reading after it shows the
    // rail one row on, still moving; the next reading or event finds it landed.
    bool railScrollsShownMidway = false;
    int midwayRailScrolls = 0;
    bool chipScrollsLandLate = false;  // a chip-row scroll moves the row only when the next event reaches the phone
    int pendingChipScrolls = 0;
    // A chip-row scroll moves the row by two chips in steps: the first reading after it shows the
    // row one chip on, still moving; the next reading or event finds it landed.
    bool chipScrollsShownMidway = false;
    int midwayChipScrolls = 0;
    // A busy phone: after a chip-row scroll this many chip-row readings still show the row where
    // it was; the scrolls posted meanwhile all land together.
    int chipRowReadingsBeforeScrollShows = 0;
    int lateChipScrolls = 0, staleChipReadings = 0;
    // Meanwhile the row's pixels already differ from before the scroll (its first wheel steps),
    // its chips still where they stood; a click reaches the phone after the rest of the steps.
    bool chipRowPixelsChangeBeforeScrollShows = false;
    size_t chipsPerScroll = 1;  // chips one chip-row scroll moves the row by
    bool hasPanel = false;      // the row offers a panel of every chip
    bool panelOpen = false;
    int panelOpenings = 0;
    std::string shownPrimary;
    std::optional<std::string> shownChip;
    size_t primaryOffset = 0, chipOffset = 0;
    std::map<std::string, int> failingConfirmations;  // label -> remaining failures
    std::map<std::string, std::string> openedOn;      // primary -> the chip its click selects (else its first)
    std::map<std::string, std::string> chipIdentityOverrides;
    // chip -> what its label reads as while it is the highlighted one
    std::map<std::string, std::string> highlightedChipReadsAs;
    std::vector<std::string> log;  // "P" for a primary click, "P > c" for a chip click
    int secondaryReadings = 0, primaryReadings = 0;

    void show(const std::string& primary, std::optional<std::string> chip = std::nullopt) {
        shownPrimary = primary;
        shownChip = std::move(chip);
        chipOffset = 0;
    }

    // Connects the store to a poster so that posted clicks and scrolls act on it.
    void attach(RecordingPoster& poster) {
        poster.afterPosting = [this](const PostedEvent& e) { act(e); };
    }

    CategoryRailSnapshot primaryRail() {
        ++primaryReadings;
        if (staleRailReadings > 0)
            --staleRailReadings;
        else
            landRailScrolls();
        CategoryRailSnapshot s{{}, kPrimaryRailCenter, -100, false};
        for (size_t i = primaryOffset; i < primaries.size() && i < primaryOffset + primariesVisible; ++i)
            s.targets.push_back(primaryTarget(i));
        s.endConfirmed = endPhraseRead && primaryOffset + primariesVisible >= primaries.size();
        for (; midwayRailScrolls > 0; --midwayRailScrolls) moveRail();
        return s;
    }

    CategoryTarget primaryTarget(size_t index) const {
        const auto& label = primaries[index].label;
        return {CategoryTraversalPolicy::normalized(label), label, Point{60, 40 + 40.0 * double(index - primaryOffset)}};
    }

    CategoryFrameAnalysis secondaryReading() {
        ++secondaryReadings;
        if (panelOpen) return panelReading();
        if (staleChipReadings > 0)
            --staleChipReadings;
        else
            for (; lateChipScrolls > 0; --lateChipScrolls) moveChipRow();
        CategoryFrameAnalysis a;
        a.snapshot.railCenter = kChipRailCenter;
        a.snapshot.scrollDelta = -80;
        const Primary* p = find(shownPrimary);
        if (p) {
            for (size_t j = chipOffset; j < p->chips.size() && j < chipOffset + p->chipsVisible; ++j)
                a.snapshot.targets.push_back(chipTarget(p->chips[j], j));
            a.snapshot.endConfirmed = p->chipsEnd && chipOffset + p->chipsVisible >= p->chips.size();
            if (p->lastChipCut && chipOffset + p->chipsVisible < p->chips.size() && !a.snapshot.targets.empty()) {
                auto& cut = a.snapshot.targets.back();
                cut.label = text::fromUtf32(text::toUtf32(cut.label).substr(0, shownChip == cut.label ? 3 : 2));
                cut.identity = CategoryTraversalPolicy::normalized(cut.label);
            }
            if (p->firstChipCut && chipOffset > 0 && !a.snapshot.targets.empty()) {
                a.firstChipAtRowEdge = true;  // as the reader tells a label begun right at the row's start
                auto& cut = a.snapshot.targets.front();
                const auto characters = text::toUtf32(cut.label);
                if (auto misread = p->cutFirstChipReadsAs.find(cut.label); misread != p->cutFirstChipReadsAs.end())
                    cut.label = misread->second;
                else if (characters.size() > 2)
                    cut.label = text::fromUtf32(characters.substr(characters.size() - 2));
                cut.identity = CategoryTraversalPolicy::normalized(cut.label);
            }
        } else {
            a.snapshot.endConfirmed = true;
        }
        if (shownChip) a.selectedCategory = ConfirmedCategory{CategoryTraversalPolicy::normalized(*shownChip), *shownChip};
        if (const auto misread = shownChip ? highlightedChipReadsAs.find(*shownChip) : highlightedChipReadsAs.end();
            misread != highlightedChipReadsAs.end()) {
            for (auto& t : a.snapshot.targets)
                if (t.label == *shownChip) t = CategoryTarget{CategoryTraversalPolicy::normalized(misread->second), misread->second, t.center};
            a.selectedCategory = ConfirmedCategory{CategoryTraversalPolicy::normalized(misread->second), misread->second};
        }
        for (const auto& t : a.snapshot.targets) a.visibleIdentities.insert(t.identity);
        if (hasPanel && p && !p->chips.empty()) a.secondaryPanelDisclosureTarget = kPanelDisclosure;
        a.categoryRailHash = 1000 + chipOffset + (chipRowPixelsChangeBeforeScrollShows && lateChipScrolls > 0 ? 500 : 0);
        landMidwayScrolls();
        return a;
    }

    CategoryConfirmationEvidence confirm(const CategoryTarget& target) {
        if (failingConfirmations[target.label]-- > 0) return {true, false, false};
        std::string shown = shownPrimary;
        if (shownChip) shown = CategoryPath(shownPrimary, *shownChip).storageLabel();
        const bool ok = target.label == shown || target.label == shownPrimary;
        return {ok, ok, false};
    }

    HierarchicalCategoryTraversalController::Confirmation confirmation() {
        return [this](const CategoryTarget& t) { return confirm(t); };
    }

    const Primary* find(const std::string& label) const {
        for (const auto& p : primaries)
            if (p.label == label) return &p;
        return nullptr;
    }

private:
    // Every chip but the all-like ones, whole, the shown one selected.
    CategoryFrameAnalysis panelReading() const {
        CategoryFrameAnalysis a;
        a.secondaryPanelExpanded = true;
        a.snapshot.endConfirmed = true;
        a.snapshot.railCenter = {kPanelEntryX, 500};
        a.secondaryPanelCollapseTarget = kPanelCollapse;
        if (const Primary* p = find(shownPrimary)) {
            for (size_t j = 0; j < p->chips.size(); ++j) {
                if (HierarchicalCategoryTraversalController::isAllCategory(p->chips[j])) continue;
                a.snapshot.targets.push_back({CategoryTraversalPolicy::normalized(p->chips[j]), p->chips[j],
                                              Point{kPanelEntryX, 300 + 40.0 * double(j)}});
            }
        }
        if (shownChip) a.selectedCategory = ConfirmedCategory{CategoryTraversalPolicy::normalized(*shownChip), *shownChip};
        for (const auto& t : a.snapshot.targets) a.visibleIdentities.insert(t.identity);
        a.categoryRailHash = 5000;
        return a;
    }

    // A click while the panel is open: an entry selects its chip, anything else closes it.
    void clickPanel(Point at) {
        panelOpen = false;
        const Primary* p = find(shownPrimary);
        if (!p || at.x != kPanelEntryX) return;
        const size_t j = size_t((at.y - 300) / 40);
        if (j >= p->chips.size()) return;
        shownChip = p->chips[j];
        log.push_back(CategoryPath(shownPrimary, *shownChip).storageLabel());
    }

    void moveChipRow() {
        for (size_t k = 0; k < chipsPerScroll; ++k)
            if (const Primary* p = find(shownPrimary); p && chipOffset + p->chipsVisible < p->chips.size()) ++chipOffset;
    }

    CategoryTarget chipTarget(const std::string& chip, size_t j) const {
        auto it = chipIdentityOverrides.find(chip);
        std::string identity = it != chipIdentityOverrides.end() ? it->second : CategoryTraversalPolicy::normalized(chip);
        return {identity, chip, Point{200 + 90.0 * double(j - chipOffset), kChipRailCenter.y}};
    }

    void moveRail() {
        if (primaryRailMoves && primaryOffset + primariesVisible < primaries.size()) ++primaryOffset;
    }

    void landRailScrolls() {
        for (; pendingRailScrolls > 0; --pendingRailScrolls) moveRail();
        staleRailReadings = 0;
    }

    void landMidwayScrolls() {
        for (; midwayChipScrolls > 0; --midwayChipScrolls) moveChipRow();
    }

    void act(const PostedEvent& e) {
        for (; pendingChipScrolls > 0; --pendingChipScrolls) moveChipRow();
        landMidwayScrolls();
        for (; midwayRailScrolls > 0; --midwayRailScrolls) moveRail();
        if (e.kind != PostedEvent::Kind::scroll) landRailScrolls();
        if (chipRowPixelsChangeBeforeScrollShows && e.kind != PostedEvent::Kind::horizontalScroll) {
            for (; lateChipScrolls > 0; --lateChipScrolls) moveChipRow();
            staleChipReadings = 0;
        }
        switch (e.kind) {
            case PostedEvent::Kind::click:
            case PostedEvent::Kind::topmostClick:
                if (panelOpen) return clickPanel(e.at);
                if (hasPanel && e.at == kPanelDisclosure) {
                    panelOpen = true;
                    ++panelOpenings;
                    return;
                }
                if (e.at.x == kPrimaryRailCenter.x) {
                    const size_t index = size_t((e.at.y - 40) / 40) + primaryOffset;
                    if (index >= primaries.size()) return;
                    const auto& p = primaries[index];
                    const auto opened = openedOn.find(p.label);
                    show(p.label, opened != openedOn.end() ? std::optional(opened->second)
                                  : p.chips.empty()        ? std::nullopt
                                                           : std::optional(p.chips[0]));
                    log.push_back(p.label);
                } else if (const Primary* p = find(shownPrimary)) {
                    const size_t j = size_t((e.at.x - 200) / 90) + chipOffset;
                    if (j >= p->chips.size()) return;
                    shownChip = p->chips[j];
                    log.push_back(CategoryPath(shownPrimary, *shownChip).storageLabel());
                }
                return;
            case PostedEvent::Kind::scroll:
                if (droppedScrolls > 0) {
                    --droppedScrolls;
                    return;
                }
                if (railScrollsShownMidway) {
                    moveRail();
                    ++midwayRailScrolls;
                    return;
                }
                if (railReadingsBeforeScrollShows > 0) {
                    ++pendingRailScrolls;
                    staleRailReadings = railReadingsBeforeScrollShows;
                    return;
                }
                moveRail();
                return;
            case PostedEvent::Kind::horizontalScroll:
                if (chipRowReadingsBeforeScrollShows > 0) {
                    ++lateChipScrolls;
                    staleChipReadings = chipRowReadingsBeforeScrollShows;
                } else if (chipScrollsLandLate) {
                    ++pendingChipScrolls;
                } else if (chipScrollsShownMidway) {
                    moveChipRow();
                    ++midwayChipScrolls;
                } else {
                    moveChipRow();
                }
                return;
            default: return;
        }
    }
};

}  // namespace zintaro::testing
