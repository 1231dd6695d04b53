// The screen recogniser's reading of one product-list screen: the rail, the chip row and the
// list read together, the page classified, each card filed under its section and parsed.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <system_error>
#include <utility>

#include "recognition/LocalScreenRecognizer.hpp"
#include "recognition/ScreenReadingText.hpp"
#include "storage/CategoryPath.hpp"
#include "support/Task.hpp"
#include "support/Text.hpp"

namespace zintaro {

using screentext::centerY;
using screentext::has;
using screentext::joinedText;

namespace {
const NormalizedRect kLowerHalf{0, 0.48, 1.0, 0.5};
const Point kDetailClosePoint{0.09, 0.14};
// A chip cut at the chip row's visible end shows text up to a glyph short of it; the visible
// end lies before the disclosure control. Fraction of the chip band's width.
constexpr double kWholeChipRowEndMargin = 0.2;

// How far a card's name reaches above its sales line (from the name's top to the sales line's
// centre), and the height of one of its name lines; absent without a name and a sales line.
std::optional<std::pair<double, double>> nameReach(const CardLayout& card) {
    const RecognizedLine *name = nullptr, *sales = nullptr;
    for (const auto& l : card.recognizedCard.lines) {
        if (l.role == RecognizedLineRole::name && !name) name = &l;
        if (l.role == RecognizedLineRole::sales && !sales) sales = &l;
    }
    if (!name || !sales) return std::nullopt;
    const double lines = 1.0 + static_cast<double>(std::count(name->text.begin(), name->text.end(), '\n'));
    return std::make_pair(centerY(*sales) - name->box.y, name->box.height / lines);
}

// Names stand at the top of their cards, wrapped or not, at the same height above the sales
// line in every card. The first card on screen whose name starts lower than every other card's
// by half a name line or more has lost its first name line above the list's top, under the chip
// band, where nothing of it may be left to read: its second line alone is no product's name.
bool nameStartsBelowTheOthers(const std::vector<CardLayout>& cards, size_t k) {
    if (k != 0) return false;
    const auto first = nameReach(cards[0]);
    if (!first) return false;
    std::optional<double> others;
    // The least reach of the others: a heading merged into a name only lengthens it.
    for (size_t i = 1; i < cards.size(); ++i)
        if (const auto reach = nameReach(cards[i])) others = std::min(others.value_or(reach->first), reach->first);
    return others && first->first < *others - 0.5 * first->second;
}
}  // namespace

// ---------------------------------------------------------------- product-list screens

bool LocalScreenRecognizer::samePixels(const BgraImage& a, const BgraImage& b) {
    if (a.width() != b.width() || a.height() != b.height()) return false;
    if (a.data() == b.data() && a.bytesPerRow() == b.bytesPerRow()) return true;
    if (!a.data() || !b.data()) return a.data() == b.data();
    const size_t rowBytes = static_cast<size_t>(a.width()) * 4;
    for (int y = 0; y < a.height(); ++y)
        if (std::memcmp(a.row(y), b.row(y), rowBytes) != 0) return false;
    return true;
}

std::optional<size_t> LocalScreenRecognizer::headingSeenAt(const std::string& label) const {
    const std::string k = CategoryLabelNormalizer::identity(label);
    for (size_t i = 0; i < headingsSeen_.size(); ++i)
        if (CategoryLabelNormalizer::identity(headingsSeen_[i]) == k) return i;
    return std::nullopt;
}

RecognizedScreen LocalScreenRecognizer::recognizeLocked(const CapturedFrame& frame, const std::string& category) {
    static const IcuRegex loading("加载中|正在加载|请稍候");

    const auto regions = contentRegionsLocked(frame);
    const NormalizedRect list = regions.listRegion;
    const NormalizedRect chips = secondaryChipRegion(list);

    // The rail, the chip row and the list are read at once: one region's text detection runs
    // while another's lines are read, where one after another left all text recognition
    // workers but one waiting on each detection.
    std::vector<RecognizedLine> categoryLines, chipLines, firstListLines;
    {
        Task categoryRead([&] { categoryLines = recognizeRegion(frame, regions.categoryRegion, std::nullopt); },
                          Task::currentStopToken());
        Task chipRead([&] { chipLines = recognizeChipRow(frame, chips, OCRRecognitionLevel::accurate); },
                      Task::currentStopToken());
        std::exception_ptr listError;
        try {
            firstListLines = recognizeRegion(frame, list, std::nullopt);
        } catch (...) {
            listError = std::current_exception();
        }
        categoryRead.join();
        chipRead.join();
        for (const auto& error : {categoryRead.error(), chipRead.error(), listError}) {
            if (error) std::rethrow_exception(error);
        }
    }
    // The chip band is only cut out of the list when chips are really there, or when a list
    // without chips leaves the band blank and starts below it; otherwise the band holds the
    // first card's lines.
    chipLines = completingShortChipReads(std::move(chipLines), firstListLines);
    if (std::any_of(chipLines.begin(), chipLines.end(), isUnsureChipRead))
        chipLines = surerChipReads(std::move(chipLines), recognizeChipRow(frame, chips, OCRRecognitionLevel::fast));
    const auto secondary = analyzeSecondaryCategoryLines(chipLines, frame, list, chips, regions.isProductTabAnchored);
    const bool chipsPresent = !secondary.snapshot.targets.empty();
    const double chipBandEdge = chips.y + chips.height;
    const double chipBandBottom = chipBandEdge + 0.002;
    // A line that reaches the band's edge is partly hidden under it and reads garbled; a whole
    // line right below the band starts clearly lower (a card's first line sits well inside the card).
    const double hiddenAbove = chipBandEdge + 0.01;
    // A section heading scrolled just under the band starts within that margin, yet reads whole:
    // one that reads as a heading this primary showed whole on an earlier screen is that heading,
    // and the cards below it are its section's even when its chip is not in view.
    const CategoryPath expected = CategoryPath::fromStorageLabel(category);
    const bool headingsOfThisPrimary = CategoryLabelNormalizer::identity(expected.primary) == headingsPrimary_;
    auto readsAsHeadingSeenBefore = [&](const RecognizedLine& l) {
        if (!headingsOfThisPrimary || !(centerY(l) > chipBandBottom)) return false;
        const std::string label = screentext::trim(CategoryLabelNormalizer::removingEmoji(l.text));
        return !CategoryLabelNormalizer::identity(label).empty() && headingSeenAt(label).has_value();
    };
    // Lines cut by the band's edge.
    std::vector<RecognizedLine> cutLines;
    auto belowChips = [&](std::vector<RecognizedLine> lines) {
        const bool bandHoldsLines = std::any_of(lines.begin(), lines.end(), [&](const RecognizedLine& l) {
            return l.box.y + l.box.height <= chipBandBottom;
        });
        if (!chipsPresent && bandHoldsLines) return lines;
        for (const auto& l : lines)
            if (l.box.y < hiddenAbove && l.box.y + l.box.height > chipBandBottom && !readsAsHeadingSeenBefore(l)) cutLines.push_back(l);
        std::erase_if(lines, [&](const RecognizedLine& l) {
            return !(centerY(l) > chipBandBottom) || (l.box.y < hiddenAbove && !readsAsHeadingSeenBefore(l));
        });
        return lines;
    };

    const double W = frame.image.width(), H = frame.image.height();
    auto listLines = belowChips(std::move(firstListLines));
    auto cards = layout.cards(listLines, list, W, H);
    if (cards.size() < 2) {
        auto cutBefore = std::exchange(cutLines, {});
        auto again = belowChips(recognizeRegion(frame, list, OCRRecognitionLevel::accurate));
        auto moreCards = layout.cards(again, list, W, H);
        if (moreCards.size() > cards.size()) {
            listLines = std::move(again);
            cards = std::move(moreCards);
        } else {
            cutLines = std::move(cutBefore);
        }
    }
    // A struck price whose digits went with the strike line reads as the currency sign alone,
    // and the card would keep its activity price as the regular one. That line is read again
    // on its own strip of the price row, at the accurate level.
    static const IcuRegex bareCurrencySign("^\\s*[¥￥]\\s*$");
    static const IcuRegex bareAmount("^\\s*\\d+(?:\\.\\d{1,2})?\\s*$");
    // Its sign may go with the line instead: an amount alone on a price's row, right of it,
    // is that price's struck partner and is read again the same way.
    auto besidePrice = [&](const RecognizedLine& l) {
        return bareAmount.matches(IcuRegex::fromUtf8(l.text)) &&
               std::any_of(listLines.begin(), listLines.end(), [&](const RecognizedLine& p) {
                   return LayoutAnalyzer::isPriceEvidence(p) && p.box.x + p.box.width <= l.box.x + 0.25 * l.box.width &&
                          centerY(p) >= l.box.y && centerY(p) <= l.box.y + l.box.height;
               });
    };
    bool reread = false;
    for (auto& l : listLines) {
        const bool signAlone = bareCurrencySign.matches(IcuRegex::fromUtf8(l.text));
        if (!signAlone && !besidePrice(l)) continue;
        const double left = std::max(list.x, l.box.x - 2 * l.box.width);
        const double right = std::min(list.x + list.width, l.box.x + 3 * l.box.width);
        const double top = std::max(list.y, l.box.y - 0.5 * l.box.height);
        const double bottom = std::min(list.y + list.height, l.box.y + 1.5 * l.box.height);
        if (!(right > left && bottom > top)) continue;
        for (const auto& again : recognizeRegion(frame, {left, top, right - left, bottom - top}, OCRRecognitionLevel::accurate)) {
            // The strip's reading of this line lies over it, with or without the sign beside it.
            const double cx = again.box.x + again.box.width / 2, cy = centerY(again), lx = l.box.x + l.box.width / 2;
            const bool over = (cx >= l.box.x && cx <= l.box.x + l.box.width) || (lx >= again.box.x && lx <= again.box.x + again.box.width);
            if (!(over && cy >= l.box.y && cy <= l.box.y + l.box.height)) continue;
            // On the strip the sign may be the part that goes: the amount alone is this price.
            const bool amount = bareAmount.matches(IcuRegex::fromUtf8(again.text));
            if (amount || LayoutAnalyzer::isPriceEvidence(again)) {
                l.text = amount ? "¥" + text::trimmed(again.text) : again.text;
                reread = true;
                break;
            }
        }
        // Unread on the strip, the amount beside the price is still that price without its sign.
        if (!signAlone && !LayoutAnalyzer::isPriceEvidence(l)) {
            l.text = "¥" + text::trimmed(l.text);
            reread = true;
        }
    }
    if (reread) cards = layout.cards(listLines, list, W, H);

    std::vector<RecognizedLine> extraLines;
    if (cards.size() <= 1) extraLines = recognizeRegion(frame, kLowerHalf, OCRRecognitionLevel::fast);

    std::vector<RecognizedLine> all = categoryLines;
    all.insert(all.end(), listLines.begin(), listLines.end());
    all.insert(all.end(), extraLines.begin(), extraLines.end());
    const std::string evidenceText = joinedText(all, "\n");
    const double loadingCoverage = has(loading, evidenceText) ? 1.0 : 0.0;
    const int signals = detailContentSignalCount(evidenceText) + (hasDetailPurchaseBar(frame.image) ? 1 : 0);
    std::optional<Point> closeTarget;
    if (signals >= 1) closeTarget = screenPoint(frame, kDetailClosePoint);
    const PageEvidence evidence(evidenceText, static_cast<int>(cards.size()), loadingCoverage, closeTarget, signals);
    const PageKind kind = PageClassifier().classify(evidence);

    const auto primary = analyzeCategoryLines(categoryLines, frame, regions);
    const auto& P = primary.selectedCategory;
    auto D = secondarySectionDividerEvidences(listLines, cards, secondary, list, chips);
    // A heading no chip names but the rail does introduces a primary, not a secondary. A presale
    // heading is the exception: a regular primary may end with a presale section, whose chip is
    // often scrolled out of the row while the rail has a presale row of the same name.
    std::erase_if(D, [&](const SecondarySectionDividerEvidence& d) {
        return !d.listed && !CategoryTraversalPolicy::isPresale(CategoryTarget{d.category.identity, d.category.label, {}}) &&
               std::any_of(primary.snapshot.targets.begin(), primary.snapshot.targets.end(),
                                        [&](const CategoryTarget& t) { return t.identity == d.category.identity; });
    });
    std::optional<SecondarySectionDividerEvidence> PD;
    if (P) {
        const std::string key = CategoryLabelNormalizer::identity(P->label);
        for (const auto& d : secondarySectionDividerEvidences(listLines, cards, primary, list, chips)) {
            // A heading of its own that only begins with the primary's label names a section of
            // it (调味酱料组合 in 调味酱料), not the primary.
            if (CategoryLabelNormalizer::identity(d.line.text) != key && isSectionHeadingText(d.line.text)) continue;
            if (CategoryLabelNormalizer::identity(d.category.label) == key) {
                PD = SecondarySectionDividerEvidence{*P, d.line, d.adjacentCardIndex, d.distance};
                break;
            }
        }
    }
    if (!headingsOfThisPrimary) {
        headingsPrimary_ = CategoryLabelNormalizer::identity(expected.primary);
        headingsSeen_.clear();
    }
    const bool headingReadOnce = std::any_of(D.begin(), D.end(), [&](const SecondarySectionDividerEvidence& d) {
        return !d.listed && !headingSeenAt(d.category.label);
    });
    const auto headingsShown = sectionHeadingLabels(listLines, list, chips);
    for (const auto& label : headingsShown)
        if (std::find(headingsSeen_.begin(), headingsSeen_.end(), label) == headingsSeen_.end()) headingsSeen_.push_back(label);
    const bool V = P && PD && CategoryLabelNormalizer::identity(P->label) != CategoryLabelNormalizer::identity(expected.primary);

    std::optional<ConfirmedCategory> S = secondary.selectedCategory;
    if (S && isAllLikeSecondaryLabel(S->label)) S.reset();
    std::optional<SecondarySectionDividerEvidence> SD;
    if (S) {
        for (const auto& d : D) {
            if (categoryLabelsMatch(d.category.label, S->label)) {
                SD = d;
                break;
            }
        }
    }
    bool transition = V;
    if (!V && SD)
        transition = CategoryLabelNormalizer::identity(S->label) != CategoryLabelNormalizer::identity(expected.secondary);

    std::optional<ConfirmedCategory> secondaryEvidence;
    bool allowed = false;
    if (V) {
        allowed = !D.empty();
    } else if (SD) {
        secondaryEvidence = SD->category;
        allowed = true;
    } else if (!D.empty()) {
        secondaryEvidence = D.back().category;
        allowed = true;
    } else {
        secondaryEvidence = anchoredSecondaryCategory(category, S);
    }
    const auto confirmed = hierarchicalConfirmedCategory(P, secondaryEvidence, category, allowed);
    const auto strict = hierarchicalConfirmedCategory(P, secondaryEvidence, category, false);
    const std::string fallbackLabel = strict ? strict->label : category;
    // The primary that sections read on this screen are filed under.
    const std::string primaryLabel = P ? P->label : CategoryPath::fromStorageLabel(fallbackLabel).primary;

    for (size_t k = 0; k < cards.size(); ++k) {
        for (const auto& d : D)
            if (d.adjacentCardIndex == static_cast<int64_t>(k)) cards[k] = removingSecondarySectionDivider(d.line.text, cards[k]);
        if (PD && PD->adjacentCardIndex == static_cast<int64_t>(k))
            cards[k] = removingSecondarySectionDivider(PD->line.text, cards[k]);
    }

    // Cards above every heading on screen lie in the section at the top of the list, which the
    // highlighted chip names: its heading has scrolled away under the chip row. A chip that may
    // be cut at the row's end is not trusted with its label. The last chip shown may be cut only
    // where it reaches that end; one that ends well before it is whole (a short row's last
    // section, whose cards were else filed under the section before it).
    auto reachesRowEnd = [&](const CategoryTarget& chip) {
        for (const auto& l : chipLines) {
            const Point at = screenPoint(frame, {screentext::centerX(l.box), centerY(l)});
            if (std::fabs(at.x - chip.center.x) > 0.5 || std::fabs(at.y - chip.center.y) > 0.5) continue;
            return l.box.x + l.box.width > chips.x + (1 - kWholeChipRowEndMargin) * chips.width;
        }
        return true;
    };
    // The one heading read in this primary that the text of a chip cut at the row's end begins.
    auto headingStartingWith = [&](const std::string& cut) -> std::optional<std::string> {
        const std::string start = CategoryLabelNormalizer::identity(cut);
        if (screentext::hanCount(cut) < 1) return std::nullopt;
        std::optional<std::string> found;
        for (const auto& heading : headingsSeen_) {
            if (CategoryLabelNormalizer::identity(heading).rfind(start, 0) != 0) continue;
            if (found) return std::nullopt;
            found = heading;
        }
        return found;
    };
    std::optional<std::string> topSection;
    if (S && !expected.secondary.empty() && CategoryLabelNormalizer::identity(S->label) != CategoryLabelNormalizer::identity(expected.secondary) &&
        (!P || CategoryLabelNormalizer::identity(P->label) == CategoryLabelNormalizer::identity(expected.primary))) {
        // S is one of the shown chips and never all-like (see above).
        const auto& chipTargets = secondary.snapshot.targets;
        const bool lastShownOfMore = !secondary.snapshot.endConfirmed && chipTargets.back().identity == S->identity &&
                                     reachesRowEnd(chipTargets.back());
        if (!lastShownOfMore) {
            topSection = CategoryPath(expected.primary, S->label).storageLabel();
        } else if (const auto whole = headingStartingWith(S->label)) {
            // The cut chip's section had its heading on an earlier screen.
            topSection = CategoryPath(expected.primary, *whole).storageLabel();
        }
    }

    // Cards above the topmost heading belong to the section before it, whichever chip is
    // highlighted: the list cannot bring the heading of its last sections to the top. The chip
    // before the heading's chip must be whole, so not the first one shown.
    std::optional<std::string> aboveTopHeading;
    for (const auto& d : D) {
        if (!d.listed) break;
        const auto& chipTargets = secondary.snapshot.targets;
        const auto at = std::find_if(chipTargets.begin(), chipTargets.end(), [&](const CategoryTarget& t) {
            return t.identity == d.category.identity || categoryLabelsMatch(t.label, d.category.label);
        });
        if (at == chipTargets.end() || at - chipTargets.begin() < 2) break;
        const auto& before = *(at - 1);
        if (isAllLikeSecondaryLabel(before.label)) break;
        aboveTopHeading = CategoryPath(primaryLabel, before.label).storageLabel();
        break;
    }

    // Cards above the heading of the section the run is in belong to a section before it. The
    // run has read them already, on the screen that showed this heading below them; without a
    // whole label for their section (its chip may be cut at the row's end or scrolled away)
    // they are left to that screen rather than filed under the wrong section.
    const SecondarySectionDividerEvidence* topHeading = nullptr;
    for (const auto& d : D)
        if (!topHeading || centerY(d.line) < centerY(topHeading->line)) topHeading = &d;
    auto aboveCurrentSectionHeading = [&](size_t k) {
        return !(P && PD) && !aboveTopHeading && !topSection && topHeading && !expected.secondary.empty() &&
               static_cast<int64_t>(k) < topHeading->adjacentCardIndex &&
               CategoryLabelNormalizer::identity(topHeading->category.label) == CategoryLabelNormalizer::identity(expected.secondary);
    };

    // With no chip of the row highlighted (the section at the top has its chip beyond the row's
    // end) and no heading over them, cards at the top lie in a section the run has gone on into:
    // the one whose heading this primary showed after the run's own, right before the topmost
    // heading on screen. Its heading went by on an earlier screen or reads garbled under the band.
    std::optional<std::string> sectionSeenBefore;
    if (!S && !topSection && !aboveTopHeading && !(P && PD) && !expected.secondary.empty()) {
        // Headings were seen in list order: the topmost one on screen is the earliest seen, and the
        // section before it is the one seen right before.
        std::vector<std::string> shown = headingsShown;
        for (const auto& d : D) shown.push_back(d.category.label);
        std::optional<size_t> top;
        bool unplaced = false;
        for (const auto& label : shown) {
            const auto at = headingSeenAt(label);
            if (!at) unplaced = true;
            else if (!top || *at < *top) top = at;
        }
        const auto current = headingSeenAt(expected.secondary);
        // Without a heading on screen the section is known only when one heading followed the run's.
        if (shown.empty()) top = headingsSeen_.size();
        const bool known = !unplaced && current && top && *top >= *current + 2 && (!shown.empty() || *top == *current + 2);
        if (known) {
            sectionSeenBefore = CategoryPath(primaryLabel, headingsSeen_[*top - 1]).storageLabel();
        }
    }

    auto labelOfCard = [&](size_t k) -> std::string {
        if (P && PD) return static_cast<int64_t>(k) >= PD->adjacentCardIndex ? P->label : category;
        const SecondarySectionDividerEvidence* chosen = nullptr;
        for (const auto& d : D) {
            if (d.adjacentCardIndex > static_cast<int64_t>(k)) continue;
            if (!chosen || centerY(d.line) > centerY(chosen->line)) chosen = &d;
        }
        if (chosen) {
            return CategoryPath(primaryLabel, chosen->category.label).storageLabel();
        }
        if (aboveTopHeading) return *aboveTopHeading;
        if (topSection) return *topSection;
        if (sectionSeenBefore) return *sectionSeenBefore;
        return fallbackLabel;
    };

    // The first card on screen lost its first name line under the chip band when a cut line that
    // is no price sits right above its first line, in the same text column: its second name line
    // alone would read as a product of its own. The scroll overlap shows the card whole elsewhere.
    auto lostLinesUnderChips = [&](size_t k) {
        if (k > 0 || cards[k].recognizedCard.lines.empty()) return false;
        const RecognizedLine* first = nullptr;
        for (const auto& l : cards[k].recognizedCard.lines)
            if (!first || l.box.y < first->box.y) first = &l;
        return std::any_of(cutLines.begin(), cutLines.end(), [&](const RecognizedLine& c) {
            const double gap = first->box.y - (c.box.y + c.box.height);
            return !LayoutAnalyzer::isPriceEvidence(c) && gap > -0.5 * first->box.height && gap < 0.5 * first->box.height &&
                   std::fabs(c.box.x - first->box.x) < 0.02;
        }) || nameStartsBelowTheOthers(cards, k);
    };

    std::vector<ProductDraft> products;
    std::vector<ProductParseFailure> failures;
    if (kind.is(PageKind::Kind::productList)) {
        for (size_t k = 0; k < cards.size(); ++k) {
            if (isStandaloneSlashSectionHeading(cards[k])) continue;
            const int index = static_cast<int>(k);
            if (lostLinesUnderChips(k)) {
                failures.push_back({index, "partlyHiddenUnderChips", ProductParseFailureDisposition::intentionallyIgnored});
                continue;
            }
            if (aboveCurrentSectionHeading(k)) {
                failures.push_back({index, "aboveCurrentSectionHeading", ProductParseFailureDisposition::intentionallyIgnored});
                continue;
            }
            const std::string label = labelOfCard(k);
            StoredProductImage picture;
            // A picture whose pixels cannot be stored costs this card, not the whole screen; a
            // picture folder that takes no picture (full, read-only, a file in its place) ends
            // the reading, since every later card would be lost the same way.
            try {
                picture = images->store(frame, cards[k].imageRegion);
            } catch (const CancellationError&) {
                throw;
            } catch (const std::system_error&) {
                throw;
            } catch (const ProductImageServiceError& e) {
                failures.push_back({index, e.caseName(), ProductParseFailureDisposition::unresolved});
                continue;
            } catch (const std::exception& e) {
                failures.push_back({index, e.what(), ProductParseFailureDisposition::unresolved});
                continue;
            }
            try {
                products.push_back(parser->parse(cards[k].recognizedCard, label, picture));
            } catch (const CancellationError&) {
                throw;
            } catch (const ProductFieldParserError& e) {
                failures.push_back({index, e.caseName(), ProductParseFailureDisposition::unresolved});
            } catch (const std::exception& e) {
                failures.push_back({index, e.what(), ProductParseFailureDisposition::unresolved});
            }
        }
    }

    RecognizedScreen screen;
    screen.evidence = evidence;
    screen.products = std::move(products);
    screen.frameHash = perceptualHash(frame.image, list);
    // The list's end only: the category rail ends with a marker of its own ("分类到底了").
    std::vector<RecognizedLine> listSide;
    for (const auto& l : listLines)
        if (l.box.x + l.box.width / 2 >= list.x) listSide.push_back(l);
    for (const auto& l : extraLines)
        if (l.box.x + l.box.width / 2 >= list.x) listSide.push_back(l);
    screen.hasBottomMarker = screentext::showsListEnd(joinedText(listSide, "\n"));
    screen.confirmedCategory = confirmed;
    screen.confirmedCategoryTransition = transition;
    screen.parseFailures = std::move(failures);
    screen.headingReadOnce = headingReadOnce;
    if (kind.is(PageKind::Kind::productList)) {
        for (const auto& d : D)  // sorted top to bottom
            screen.sectionHeadings.push_back({CategoryPath(primaryLabel, d.category.label).storageLabel(), centerY(d.line)});
    }
    return screen;
}

}  // namespace zintaro
