// Continuing an unfinished run: the checkpoint's primary category, the resumed path and scroll
// index, and the search for the anchor product.

#include <algorithm>
#include <cmath>
#include <limits>

#include <unicode/uchar.h>

#include "preparation/ProductionCompositionError.hpp"
#include "preparation/ProductionRunBuilder.hpp"
#include "recognition/ProductNameSanitizer.hpp"
#include "support/Task.hpp"
#include "support/Text.hpp"

namespace zintaro {

namespace {
using PCE = ProductionCompositionError;
using NCE = NavigationControllerError;

int32_t railStep(int32_t scrollDelta) {
    const int64_t magnitude = std::llabs(static_cast<int64_t>(scrollDelta));
    return static_cast<int32_t>(std::clamp<int64_t>(magnitude, 1, std::numeric_limits<int32_t>::max()));
}

bool isRevocation(const NCE& error) { return error.errorCase() == NCE::Case::authorizationRevoked; }

// The phone takes a posted scroll a moment later, and may take it in parts with pauses between
// them, so a picture taken at once, or even two alike in a row, may show the list short of where
// it comes to rest. Finding the anchor on such a picture places it above where the list rests,
// and the run would go on below cards it never read. So after a scroll the search reads on only
// once the list region has changed and then stayed the same for a while; a list that does not
// move (its end) costs the bounded wait and keeps the last picture.
constexpr double kSettleInterval = 0.04;
constexpr double kRestingSeconds = 0.3;
constexpr double kSettleLimitSeconds = 1.5;

BgraImage listPixels(const CapturedFrame& frame, const NormalizedRect& region) {
    const double w = frame.image.width(), h = frame.image.height();
    return frame.image.cropped(PixelRect{static_cast<int>(std::lround(region.x * w)), static_cast<int>(std::lround(region.y * h)),
                                         static_cast<int>(std::lround(region.width * w)),
                                         static_cast<int>(std::lround(region.height * h))});
}

CapturedFrame restingFrame(StillFrameCapturing& capturer, Clock& clock, const WindowDescriptor& window,
                           const NormalizedRect& listRegion, const CapturedFrame& beforeScroll) {
    const BgraImage before = listPixels(beforeScroll, listRegion);
    const double begun = clock.monotonicNow();
    CapturedFrame current = capturer.capture(window);
    BgraImage shown = listPixels(current, listRegion);
    bool moved = !shown.samePixels(before);
    double shownSince = clock.monotonicNow();
    while (clock.monotonicNow() - begun < kSettleLimitSeconds) {
        if (moved && clock.monotonicNow() - shownSince >= kRestingSeconds) break;
        clock.sleep(kSettleInterval);
        current = capturer.capture(window);
        BgraImage now = listPixels(current, listRegion);
        if (now.samePixels(shown)) continue;
        moved = moved || !now.samePixels(before);
        shown = std::move(now);
        shownSince = clock.monotonicNow();
    }
    return current;
}
}  // namespace

// --- The checkpoint's primary category.

ResumedPrimaryResolution ProductionRunBuilder::resolveResumedPrimary(
    const WindowDescriptor& window, CategoryFrameAnalyzing& analyzer, StillFrameCapturing& capture,
    NavigationController& navigation, const std::shared_ptr<NavigationAuthorization>& authorization,
    const std::optional<std::string>& expectedPrimaryLabel, const PrimaryCategoryFilterPolicy& categoryFilterPolicy,
    double delay, const IssueRecorder& issueRecorder, Clock& clock) {
    int32_t direction = -1;
    bool reversed = false;
    std::optional<uint64_t> previousRailHash;
    int unchangedCount = 0;
    // Once the checkpoint's primary turns out to be filtered and has been stepped past, it is no
    // longer sought, so the search does not click back and forth between it and its successor.
    std::optional<std::string> expectedIdentity;
    if (expectedPrimaryLabel) expectedIdentity = CategoryLabelNormalizer::identity(*expectedPrimaryLabel);

    for (int attempt = 0; attempt < 24; ++attempt) {
        Task::checkCancellation();
        CapturedFrame frame = capture.capture(window);
        CategoryFrameAnalysis analysis = analyzer.analyzeCategories(frame);
        const auto& targets = analysis.snapshot.targets;

        std::optional<size_t> current;
        if (analysis.selectedCategory) {
            const std::string selectedIdentity = CategoryLabelNormalizer::identity(analysis.selectedCategory->label);
            for (size_t i = 0; i < targets.size(); ++i)
                if (targets[i].identity == analysis.selectedCategory->identity ||
                    CategoryLabelNormalizer::identity(targets[i].label) == selectedIdentity) {
                    current = i;
                    break;
                }
        }
        std::optional<size_t> expected;
        if (expectedIdentity)
            for (size_t i = 0; i < targets.size(); ++i)
                if (CategoryLabelNormalizer::identity(targets[i].label) == *expectedIdentity) {
                    expected = i;
                    break;
                }

        std::optional<uint64_t> nextRailHash = previousRailHash;
        int nextUnchanged = unchangedCount;
        int32_t nextDirection = direction;
        bool nextReversed = reversed;
        auto railSearch = [&] {
            int unchanged = (previousRailHash && *previousRailHash == analysis.categoryRailHash) ? unchangedCount + 1 : 0;
            if ((analysis.snapshot.endConfirmed || unchanged >= 2) && !reversed) {
                nextDirection = +1;
                nextReversed = true;
                unchanged = 0;
            }
            const int32_t delta = nextDirection * railStep(analysis.snapshot.scrollDelta);
            const NavigationPermit permit = takeNavigationPermit(authorization);
            navigation.scrollList(delta, analysis.snapshot.railCenter, window.processID, permit);
            nextRailHash = analysis.categoryRailHash;
            nextUnchanged = unchanged;
        };
        auto click = [&](const CategoryTarget& target) {
            const NavigationPermit permit = takeNavigationPermit(authorization);
            navigation.selectCategory(target.center, window.processID, permit);
        };

        const bool currentIsExpected =
            current && expectedIdentity && CategoryLabelNormalizer::identity(targets[*current].label) == *expectedIdentity;
        if (current && expectedIdentity && !currentIsExpected) {
            if (expected)
                click(targets[*expected]);
            else
                railSearch();
        } else if (current && categoryFilterPolicy.shouldSkipPrimary(targets[*current].label)) {
            if (currentIsExpected) expectedIdentity.reset();
            std::optional<size_t> following;
            for (size_t i = *current + 1; i < targets.size(); ++i)
                if (!categoryFilterPolicy.shouldSkipPrimary(targets[i].label)) {
                    following = i;
                    break;
                }
            if (following) {
                try {
                    click(targets[*following]);
                } catch (const NCE& error) {
                    if (isRevocation(error)) throw;
                    issueRecorder(std::string("跳过过滤分类时未能选择后续分类，保持当前位置继续向后识别：") + failureDescription(error));
                }
            } else if (analysis.snapshot.endConfirmed) {
                return {std::move(frame), analysis, targets[*current], true};
            } else {
                try {
                    const NavigationPermit permit = takeNavigationPermit(authorization);
                    navigation.scrollList(-railStep(analysis.snapshot.scrollDelta), analysis.snapshot.railCenter,
                                          window.processID, permit);
                } catch (const NCE& error) {
                    if (isRevocation(error)) throw;
                    issueRecorder(std::string("跳过过滤分类时向下滚动一级分类栏失败，已记录并继续识别：") + failureDescription(error));
                }
            }
        } else if (current) {
            return {std::move(frame), analysis, targets[*current], false};
        } else if (expected) {
            click(targets[*expected]);
            nextRailHash = analysis.categoryRailHash;
            nextUnchanged =
                (previousRailHash && *previousRailHash == analysis.categoryRailHash) ? unchangedCount + 1 : 0;
        } else {
            railSearch();
        }

        clock.sleep(delay);
        previousRailHash = nextRailHash;
        unchangedCount = nextUnchanged;
        direction = nextDirection;
        reversed = nextReversed;
    }
    throw PCE(PCE::Case::currentCategoryUnconfirmed);
}

// --- Path and scroll index.

CategoryPath ProductionRunBuilder::resumeCategoryPath(std::string_view primary, std::string_view checkpointCategory,
                                                      const std::optional<ConfirmedCategory>& confirmedSecondary,
                                                      const std::optional<ConfirmedCategory>& observed) {
    const CategoryPath checkpointPath = CategoryPath::fromStorageLabel(checkpointCategory);
    if (!checkpointPath.secondary.empty() &&
        CategoryLabelNormalizer::identity(checkpointPath.primary) == CategoryLabelNormalizer::identity(primary))
        return checkpointPath;
    if (confirmedSecondary) return CategoryPath(primary, confirmedSecondary->label);
    const auto anchored =
        LocalScreenRecognizer::anchoredSecondaryCategory(CategoryPath(primary, "").storageLabel(), observed);
    return CategoryPath(primary, anchored ? anchored->label : std::string());
}

int ProductionRunBuilder::resumeScrollIndex(const Checkpoint& checkpoint, std::string_view visibleCategory,
                                            uint64_t visibleFrameHash) {
    if (CategoryPath::fromStorageLabel(checkpoint.category).identity() ==
            CategoryPath::fromStorageLabel(visibleCategory).identity() &&
        checkpoint.frameHash == visibleFrameHash)
        return checkpoint.scrollIndex;
    return 0;
}

std::optional<ConfirmedCategory> ProductionRunBuilder::observedSecondary(const CategoryFrameAnalysis& analysis) {
    if (!analysis.selectedCategory) return std::nullopt;
    const std::string allIdentity = CategoryLabelNormalizer::identity("全部");
    for (const auto& t : analysis.snapshot.targets)
        if (t.identity == analysis.selectedCategory->identity && CategoryLabelNormalizer::identity(t.label) != allIdentity)
            return ConfirmedCategory{t.identity, t.label};
    return std::nullopt;
}

// --- Anchor matching.

bool ResumeAnchorMatcher::priceMatches(const ResumeProductAnchor& anchor, const ProductDraft& candidate) {
    std::vector<int64_t> a{anchor.regularPriceCents};
    if (anchor.activityPriceCents) a.push_back(*anchor.activityPriceCents);
    std::vector<int64_t> b{candidate.regularPriceCents};
    if (candidate.activityPriceCents) b.push_back(*candidate.activityPriceCents);
    for (int64_t x : a)
        if (std::find(b.begin(), b.end(), x) != b.end()) return true;
    return false;
}

std::string ResumeAnchorMatcher::normalizedName(std::string_view name) {
    const std::string lower = text::lowercased(ProductNameSanitizer::singleLine(name));
    std::string kept;
    for (const std::string& character : text::graphemes(lower)) {
        const std::u32string scalars = text::toUtf32(character);
        if (scalars.empty()) continue;
        const int32_t mask = U_GET_GC_MASK(static_cast<UChar32>(scalars.front()));
        if (mask & (U_GC_L_MASK | U_GC_N_MASK)) kept += character;
    }
    return kept;
}

int64_t ResumeAnchorMatcher::editDistance(std::string_view a, std::string_view b, int64_t limit) {
    const std::vector<std::string> A = text::graphemes(a);
    const std::vector<std::string> B = text::graphemes(b);
    const int64_t difference = std::llabs(static_cast<int64_t>(A.size()) - static_cast<int64_t>(B.size()));
    if (difference > limit) return limit + 1;
    std::vector<int64_t> row(B.size() + 1);
    for (size_t j = 0; j <= B.size(); ++j) row[j] = static_cast<int64_t>(j);
    for (size_t i = 1; i <= A.size(); ++i) {
        std::vector<int64_t> next(B.size() + 1);
        next[0] = static_cast<int64_t>(i);
        int64_t smallest = next[0];
        for (size_t j = 1; j <= B.size(); ++j) {
            next[j] = std::min({next[j - 1] + 1, row[j] + 1, row[j - 1] + (A[i - 1] == B[j - 1] ? 0 : 1)});
            smallest = std::min(smallest, next[j]);
        }
        if (smallest > limit) return limit + 1;
        row = std::move(next);
    }
    return row.back();
}

bool ResumeAnchorMatcher::matches(const ResumeProductAnchor& anchor, const ProductDraft& candidate) {
    if (!priceMatches(anchor, candidate)) return false;
    const std::string a = normalizedName(anchor.productName);
    const std::string b = normalizedName(candidate.normalizedName);
    const int64_t la = static_cast<int64_t>(text::graphemes(a).size());
    const int64_t lb = static_cast<int64_t>(text::graphemes(b).size());
    if (la < 6 || lb < 6) return false;
    if (a == b) return true;
    const int64_t longest = std::max(la, lb);
    const int64_t limit = longest <= 7 ? 1 : std::min<int64_t>(longest / 8, 2);
    return editDistance(a, b, limit) <= limit;
}

// --- Anchor search.

ResumeAnchorSearchResult ProductionRunBuilder::searchResumeAnchor(const ResumeProductAnchor& anchor,
                                                                  const std::string& category,
                                                                  const std::optional<std::string>& section,
                                                                  int checkpointScrollIndex,
                                                                  const CapturedFrame& startFrame,
                                                                  const WindowDescriptor& window,
                                                                  const CalibrationProfile& calibration,
                                                                  const PreparationServices& services,
                                                                  const Uuid& runID) const {
    const int64_t listHeight =
        static_cast<int64_t>(std::round(calibration.listRegion.height * static_cast<double>(startFrame.image.height())));
    const int32_t delta = AdaptiveScrollPlanner(0.75).delta(listHeight);
    const std::string runText = runID.uppercaseString();
    const std::string productText = anchor.productID.uppercaseString();
    recordEvent(runID, "resume_anchor_search_started",
                {{"run_id", runText}, {"category", anchor.category}, {"expected_scroll", std::to_string(anchor.scrollIndex)}});
    const int bound = std::min(std::max(checkpointScrollIndex, anchor.scrollIndex) + 3, 24);
    const Rect& w = window.frame;
    const Point listCenter{w.x + (calibration.listRegion.x + calibration.listRegion.width / 2) * w.width,
                           w.y + (calibration.listRegion.y + calibration.listRegion.height / 2) * w.height};

    CapturedFrame current = startFrame;
    // What each screen of the search showed, for the log: a missed or misplaced anchor is
    // understood only from it.
    std::string screensRead;
    for (int scrolls = 0;; ++scrolls) {
        const RecognizedScreen screen = services.recognizer->recognize(current, category);
        int matching = 0;
        screensRead += (scrolls ? " | " : "") + std::to_string(scrolls) + ":";
        for (const auto& product : screen.products) {
            if (ResumeAnchorMatcher::matches(anchor, product)) ++matching;
            screensRead += " " + product.normalizedName + " " + std::to_string(product.regularPriceCents);
        }
        if (matching == 1) {
            recordEvent(runID, "resume_anchor_found",
                        {{"run_id", runText},
                         {"category", anchor.category},
                         {"anchor_product_id", productText},
                         {"actual_scroll", std::to_string(scrolls)},
                         {"reason", "matched_name_and_price"},
                         {"screens_read", screensRead}});
            return {std::move(current), scrolls, true};
        }
        if (scrolls >= bound) {
            // The run goes on in the resumed section from its first card: the top of the list
            // would be another section's (the primary's first) under the resumed one's name.
            std::optional<Point> sectionChip;
            if (section) {
                const std::string wanted = CategoryLabelNormalizer::identity(*section);
                try {
                    for (const auto& t : services.recognizer->analyzeSecondaryCategories(current).snapshot.targets)
                        if (CategoryLabelNormalizer::identity(t.label) == wanted) {
                            sectionChip = t.center;
                            break;
                        }
                } catch (const CancellationError&) {
                    throw;
                } catch (const std::exception&) {
                    sectionChip.reset();  // an unreadable chip row leaves the top of the list
                }
            }
            const NavigationPermit permit = takeNavigationPermit(services.authorization);
            if (sectionChip) services.navigation->selectCategory(*sectionChip, window.processID, permit);
            else services.navigation->selectTopmost(Point{w.midX(), w.minY() + 20}, window.processID, permit);
            CapturedFrame top = sectionChip
                                    ? restingFrame(*stillFrameCapturer, *clock, window, calibration.listRegion, current)
                                    : stillFrameCapturer->capture(window);
            recordEvent(runID, "resume_anchor_fallback",
                        {{"run_id", runText},
                         {"category", anchor.category},
                         {"anchor_product_id", productText},
                         {"actual_scroll", "0"},
                         {"returned_to", sectionChip ? "section_top" : "list_top"},
                         {"reason", "bounded_search_miss"},
                         {"screens_read", screensRead}});
            return {std::move(top), 0, false};
        }
        const NavigationPermit permit = takeNavigationPermit(services.authorization);
        services.navigation->scrollList(delta, listCenter, window.processID, permit);
        current = restingFrame(*stillFrameCapturer, *clock, window, calibration.listRegion, current);
    }
}

}  // namespace zintaro
