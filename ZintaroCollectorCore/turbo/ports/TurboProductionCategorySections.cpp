// Which cards of a frame are the batch's own section: the gaps between cards that headings
// fill, the headings above the batch's cards and the one under them.

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "recognition/OCRService.hpp"
#include "storage/CategoryPath.hpp"
#include "support/Task.hpp"
#include "support/Text.hpp"
#include "turbo/ports/TurboProductionCategoryGaps.hpp"
#include "turbo/ports/TurboProductionCategoryProcessor.hpp"

namespace zintaro {

using namespace turbocategory;

std::optional<std::vector<double>> TurboProductionCategoryProcessor::cardCentresInFrame(
    const std::vector<TurboCardObservation>& observations, const TurboFrameRecord& record, double listTop) {
    if (record.height <= 0) return std::nullopt;
    std::vector<double> centres;
    for (const auto& o : observations)
        centres.push_back((static_cast<double>(record.sourceListRect.y) + o.logicalRect.y + o.logicalRect.height / 2 -
                           listTop) /
                          static_cast<double>(record.height));
    return centres;
}

bool TurboProductionCategoryProcessor::showsOwnSectionEmpty(const RecognizedScreen& screen, const CategoryPath& batch,
                                                            const std::vector<double>* cardCentres) {
    if (batch.secondary.empty()) return false;
    const std::string own = batch.identity(), primary = primaryIdentity(batch.primary);
    for (const auto& product : screen.products)
        if (CategoryPath::fromStorageLabel(product.category).identity() == own) return false;
    const auto& headings = screen.sectionHeadings;
    for (size_t i = 0; i + 1 < headings.size(); ++i) {
        if (CategoryPath::fromStorageLabel(headings[i].category).identity() != own) continue;
        const CategoryPath next = CategoryPath::fromStorageLabel(headings[i + 1].category);
        if (next.secondary.empty() || next.identity() == own || primaryIdentity(next.primary) != primary) return false;
        const double top = headings[i].centerY, bottom = headings[i + 1].centerY;
        if (!(bottom > top)) return false;
        // A card between them that could not be read is still a card of the section.
        return !cardCentres || std::none_of(cardCentres->begin(), cardCentres->end(),
                                            [&](double y) { return y > top && y < bottom; });
    }
    return false;
}

std::optional<int> TurboProductionCategoryProcessor::sectionsAboveOwnCards(const RecognizedScreen& screen,
                                                                          const CategoryPath& batch) {
    const std::string own = batch.identity(), primary = primaryIdentity(batch.primary);
    int sections = 0;
    std::string last;
    for (const auto& product : screen.products) {
        const CategoryPath path = CategoryPath::fromStorageLabel(product.category);
        const std::string identity = path.identity();
        if (identity == own) return sections;
        if (!path.secondary.empty() && primaryIdentity(path.primary) == primary && identity != last) {
            ++sections;
            last = identity;
        }
    }
    return std::nullopt;  // none of the batch's own cards read
}

bool TurboProductionCategoryProcessor::mayShowEndOrHeading(const std::vector<TurboCardObservation>& observations,
                                                           double listHeight) {
    if (!wholeCardHeight(observations) || !(listHeight > 0)) return true;
    return hasHeadingGap(observations) || hasStackedHeadingsAtTop(observations, 0) || endBandTop(observations, listHeight);
}

bool TurboProductionCategoryProcessor::hasStackedHeadingsAtTop(const std::vector<TurboCardObservation>& observations,
                                                               double listTop) {
    const auto wholeCard = wholeCardHeight(observations);
    if (!wholeCard) return false;
    const auto topCard = std::min_element(observations.begin(), observations.end(), [](const auto& a, const auto& b) {
        return a.logicalRect.y < b.logicalRect.y;
    });
    return topCard->isComplete && topCard->logicalRect.y - listTop >= kStackedHeadingsShare * *wholeCard;
}

bool TurboProductionCategoryProcessor::hasHeadingGap(const std::vector<TurboCardObservation>& observations) {
    const auto wholeCard = wholeCardHeight(observations);
    if (!wholeCard) return false;
    const double lineRoom = kHeadingShare * *wholeCard;
    for (const CardGap& gap : cardGaps(observations))
        if (gap.height >= lineRoom) return true;
    return false;
}

std::optional<double> TurboProductionCategoryProcessor::endBandTop(const std::vector<TurboCardObservation>& observations,
                                                                   double listHeight) {
    const auto wholeCard = wholeCardHeight(observations);
    if (!wholeCard) return std::nullopt;
    // The marker lies under the last card, which reaches at least a whole card below its top (a
    // cut card may come trimmed of its blank lower rows). A band under it lower than the
    // smallest heading cannot hold a readable line either; at the list's end the list stands
    // still with the whole marker shown.
    const auto lowest = std::max_element(observations.begin(), observations.end(), [](const auto& a, const auto& b) {
        return a.logicalRect.y < b.logicalRect.y;
    });
    const double lowestBottom = lowest->logicalRect.y + std::max(lowest->logicalRect.height, *wholeCard);
    if (!(listHeight - lowestBottom >= kHeadingShare * *wholeCard)) return std::nullopt;
    return lowestBottom;
}

std::optional<double> TurboProductionCategoryProcessor::wholeCardHeight(
    const std::vector<TurboCardObservation>& observations) {
    std::vector<double> heights;
    for (const auto& o : observations)
        if (o.isComplete && o.logicalRect.height > 0) heights.push_back(o.logicalRect.height);
    if (heights.empty()) return std::nullopt;
    std::nth_element(heights.begin(), heights.begin() + heights.size() / 2, heights.end());
    return heights[heights.size() / 2];
}

std::vector<double> TurboProductionCategoryProcessor::headingBoundaries(
    const std::vector<TurboCardObservation>& observations) {
    std::vector<double> boundaries;
    for (const CardGap& gap : headingGaps(observations)) boundaries.push_back(gap.top + gap.height / 2);
    return boundaries;
}

void TurboProductionCategoryProcessor::limitToSection(TurboFrameAnalysis& analysis) {
    const TurboCollectionBatchContext& context = analysis.lease.context;
    // A batch of a whole primary owns every section of its list.
    if (context.batch.category.secondary.empty()) return;
    // A card cut by the frame's lower edge may hide the next section's heading in its band;
    // the list brings it up whole on a later frame (at a section's or the list's end its last
    // card shows whole above what follows).
    const double frameBottom = analysis.placement.originY + analysis.placement.height;
    std::erase_if(analysis.observations, [&](const TurboCardObservation& o) {
        return !o.isComplete && o.logicalRect.y + o.logicalRect.height >= frameBottom - 1;
    });
    // Such a card can also come trimmed of its blank lower rows, and then a heading above it
    // is taken into its band: the lowest card, cut and not at the frame's top, ending within a
    // quarter card of the lower edge is that card.
    const auto lowest = std::max_element(
        analysis.observations.begin(), analysis.observations.end(),
        [](const auto& a, const auto& b) { return a.logicalRect.y < b.logicalRect.y; });
    if (lowest != analysis.observations.end() && !lowest->isComplete &&
        lowest->logicalRect.y > analysis.placement.originY) {
        const auto card = wholeCardHeight(analysis.observations);
        if (card && lowest->logicalRect.y + lowest->logicalRect.height >= frameBottom - *card / 4)
            analysis.observations.erase(lowest);
    }
    const std::vector<double> found = headingBoundaries(analysis.observations);
    const bool stackedHeadings = hasStackedHeadingsAtTop(analysis.observations, analysis.placement.originY);
    bool mustRead = false;
    {
        std::lock_guard lock(mutex_);
        SectionBounds& bounds = sectionByBatch_[context.batch.id];
        if (bounds.empty) {
            analysis.observations.clear();
            return;
        }
        for (double y : found) {
            // One heading seen on many frames: registration moves it by a few pixels.
            const bool known = std::any_of(bounds.boundaries.begin(), bounds.boundaries.end(),
                                           [&](double b) { return std::fabs(b - y) < kSameHeading; });
            if (!known) bounds.boundaries.insert(std::upper_bound(bounds.boundaries.begin(), bounds.boundaries.end(), y), y);
        }
        // The batch's own heading read over its first frame's top card: no section lies above
        // its cards, and nothing need be read to tell.
        if (const auto onTop = ownHeadingOnTopByBatch_.find(context.batch.id);
            !bounds.sectionsAbove && onTop != ownHeadingOnTopByBatch_.end() && onTop->second)
            bounds.sectionsAbove = 0;
        mustRead = (!bounds.boundaries.empty() || stackedHeadings) && !bounds.sectionsAbove &&
                   bounds.readings < kSectionReadings;
    }
    if (mustRead) {
        // The first frame of the batch that shows a heading tells which sections lie above the
        // batch's own: none, unless the list could not bring the batch's heading to the top (a
        // section near the list's end), and then it stands still and every frame shows them.
        std::optional<int> above;
        bool topIsOwn = false, empty = false;
        std::optional<double> ownHeading;  // logical height of the batch's own heading
        try {
            std::optional<RecognizedScreen> known;
            {
                std::lock_guard lock(mutex_);
                for (const auto& [frameID, screen] : recentReadings_)
                    if (frameID == analysis.lease.record.id) known = screen;
            }
            std::optional<CapturedFrame> frame;
            if (!known) frame = loadCapturedFrame(analysis.lease.record, context);
            // The headings' own bands tell it in a fraction of the whole screen's time.
            if (frame && !stackedHeadings) ownHeading = ownHeadingInBands(analysis, *frame);
            if (!ownHeading) {
                const RecognizedScreen screen =
                    known ? std::move(*known) : screenRecognizer_->recognize(*frame, context.batch.category.storageLabel());
                above = sectionsAboveOwnCards(screen, context.batch.category);
                ownHeading = ownHeadingHeight(screen, analysis);
                if (const auto centres =
                        cardCentresInFrame(analysis.observations, analysis.lease.record, analysis.placement.originY))
                    empty = showsOwnSectionEmpty(screen, context.batch.category, &*centres);
                topIsOwn = screen.confirmedCategory &&
                           headerIdentity(screen.confirmedCategory->label) == context.batch.category.identity();
            }
        } catch (const CancellationError&) {
            throw;
        } catch (const OCRServiceError&) {
            // The recogniser did not answer: this frame's cards cannot be told apart from the
            // next section's. Kept, a card of that section would stand as the batch's and ask
            // for a rescan it can never prove; the frame is analysed again instead.
            throw;
        } catch (const std::exception&) {
        }
        std::lock_guard lock(mutex_);
        SectionBounds& bounds = sectionByBatch_[context.batch.id];
        ++bounds.readings;
        if (empty) bounds.empty = true;
        if (bounds.empty) {
            analysis.observations.clear();
            return;
        }
        // The batch's heading read below the list's top: every heading seen up to it lies above
        // the batch's cards. A section above whose only card is cut at the list's top shows no
        // product to count.
        if (ownHeading)
            above = static_cast<int>(std::count_if(bounds.boundaries.begin(), bounds.boundaries.end(),
                                                   [&](double b) { return b <= *ownHeading + kSameHeading; }));
        if (above)
            bounds.sectionsAbove = *above;
        else if (topIsOwn)
            ++bounds.readingsWithOwnSectionOnTop;
        // Own cards unread three times while the highlighted section, the one at the list's
        // top, is the batch's: the list starts with it. Without that, guessing would drop the
        // batch's own cards when a section lies above them; the section stays unknown and
        // nothing is taken for another's.
        if (!bounds.sectionsAbove && bounds.readingsWithOwnSectionOnTop >= 3) bounds.sectionsAbove = 0;
    }
    double start = -std::numeric_limits<double>::infinity(), end = std::numeric_limits<double>::infinity();
    {
        std::lock_guard lock(mutex_);
        const SectionBounds& bounds = sectionByBatch_[context.batch.id];
        // Not yet known which heading is the batch's: nothing is taken for another section's.
        if (!bounds.sectionsAbove) return;
        const auto above = static_cast<size_t>(*bounds.sectionsAbove);
        if (bounds.boundaries.size() < above) return;
        if (above > 0) start = bounds.boundaries[above - 1];
        if (bounds.boundaries.size() > above) end = bounds.boundaries[above];
    }
    std::erase_if(analysis.observations, [&](const TurboCardObservation& o) {
        const double centre = o.logicalRect.y + o.logicalRect.height / 2;
        return centre < start || centre >= end;
    });
}

std::optional<double> TurboProductionCategoryProcessor::ownHeadingInBands(const TurboFrameAnalysis& analysis,
                                                                          const CapturedFrame& frame) {
    if (!bandReader_) return std::nullopt;
    const TurboFrameRecord& record = analysis.lease.record;
    const CategoryPath& batch = analysis.lease.context.batch.category;
    const double origin = analysis.placement.originY;  // the frame's list top on the logical axis
    if (const auto onTop = ownHeadingOverTopCard(record, frame, analysis.observations, origin, batch.secondary))
        return onTop;
    const std::string own = CategoryLabelNormalizer::identity(batch.secondary);
    auto isOwn = [&](const std::optional<std::string>& heading) {
        return heading && CategoryLabelNormalizer::identity(*heading) == own;
    };
    for (const CardGap& gap : headingGaps(analysis.observations)) {
        const auto heading = headingInBand(record, frame, gap.top - origin, gap.top - origin + gap.height);
        // A gap that does not read as one heading: only the whole screen can tell.
        if (!heading) return std::nullopt;
        // A heading gap lies between two cards, so the batch's own has a card under it; an
        // empty section's heading stacked over the next one reads as two lines, not as one.
        if (isOwn(heading)) return gap.top + gap.height / 2;
    }
    return std::nullopt;
}

std::optional<double> TurboProductionCategoryProcessor::ownHeadingHeight(const RecognizedScreen& screen,
                                                                         const TurboFrameAnalysis& analysis) {
    const TurboFrameRecord& record = analysis.lease.record;
    const TurboPixelRect& list = record.sourceListRect;
    for (const auto& heading : screen.sectionHeadings) {
        if (CategoryPath::fromStorageLabel(heading.category).identity() != analysis.lease.context.batch.category.identity())
            continue;
        // Logical heights run with the frame's pixel rows from the placement's origin at the list's top.
        const double y = heading.centerY * static_cast<double>(record.height);
        if (!(y > static_cast<double>(list.y) && y < static_cast<double>(list.y + list.height))) return std::nullopt;
        return analysis.placement.originY + (y - static_cast<double>(list.y));
    }
    return std::nullopt;
}

std::optional<double> TurboProductionCategoryProcessor::sectionEnd(const Uuid& batchID) {
    std::lock_guard lock(mutex_);
    const auto found = sectionByBatch_.find(batchID);
    if (found == sectionByBatch_.end() || !found->second.sectionsAbove) return std::nullopt;
    const auto above = static_cast<size_t>(*found->second.sectionsAbove);
    if (found->second.boundaries.size() <= above) return std::nullopt;
    return found->second.boundaries[above];
}

}  // namespace zintaro
