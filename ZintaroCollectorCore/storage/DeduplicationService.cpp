#include "storage/DeduplicationService.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <bit>
#include <stdexcept>

#include "support/Text.hpp"

namespace zintaro {

namespace {

using Wide = __int128;  // price arithmetic that cannot overflow, whatever was read

Wide difference(int64_t a, int64_t b) {
    Wide d = static_cast<Wide>(a) - static_cast<Wide>(b);
    return d < 0 ? -d : d;
}

int pictureDistance(uint64_t a, uint64_t b) { return std::popcount(a ^ b); }

bool contains(const std::vector<std::string>& haystack, const std::vector<std::string>& needle) {
    if (needle.size() > haystack.size()) return false;
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

size_t commonSuffix(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    size_t n = 0;
    while (n < a.size() && n < b.size() && a[a.size() - 1 - n] == b[b.size() - 1 - n]) ++n;
    return n;
}

size_t commonPrefix(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    size_t n = 0;
    while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
    return n;
}

bool stableEdge(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    size_t m = std::min(a.size(), b.size());
    if (m < 5) return false;
    if (contains(a, b) || contains(b, a)) return true;
    if (m == 5) return false;
    if (commonSuffix(a, b) >= 5) return true;
    return commonPrefix(a, b) >= 8;
}

int levenshtein(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    std::vector<int> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = static_cast<int>(j);
    for (size_t i = 1; i <= a.size(); ++i) {
        int diagonal = row[0];
        row[0] = static_cast<int>(i);
        for (size_t j = 1; j <= b.size(); ++j) {
            int above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// One side of a comparison; identity names and their characters are computed only when a
// rule needs them, since most comparisons are settled by prices and pictures alone.
class NameView {
public:
    explicit NameView(const std::string& name) : name_(name) {}
    const std::string& identity() const {
        if (!identity_) identity_ = DeduplicationService::identityName(name_);
        return *identity_;
    }
    const std::vector<std::string>& characters() const {
        if (!characters_) characters_ = text::graphemes(identity());
        return *characters_;
    }

private:
    const std::string& name_;
    mutable std::optional<std::string> identity_;
    mutable std::optional<std::vector<std::string>> characters_;
};

bool matchesWith(const ProductDraft& d, const NameView& dName, const StoredProductSummary& s) {
    const NameView sName(s.normalizedName);
    const bool sameName = d.normalizedName == s.normalizedName;
    const int distance = pictureDistance(d.imageFingerprint, s.imageFingerprint);
    const bool bothPictures = d.imageFingerprint != 0 && s.imageFingerprint != 0;
    const bool picturesConflict = bothPictures && distance > 20;
    const bool salesCompatible = !d.salesCount || !s.salesCount || *d.salesCount == *s.salesCount;
    const bool salesConfirmed = d.salesCount && s.salesCount && *d.salesCount == *s.salesCount;
    const bool samePrices = d.regularPriceCents == s.regularPriceCents && d.activityPriceCents == s.activityPriceCents;
    const int64_t dEffective = d.activityPriceCents.value_or(d.regularPriceCents);
    const int64_t sEffective = s.activityPriceCents.value_or(s.regularPriceCents);
    const Wide effectiveDifference = difference(dEffective, sEffective);
    const bool bothActivity = d.activityPriceCents && s.activityPriceCents;
    const bool neitherActivity = !d.activityPriceCents && !s.activityPriceCents;
    const bool presenceDiffers = !bothActivity && !neitherActivity;
    const Wide activityDifference = bothActivity ? difference(*d.activityPriceCents, *s.activityPriceCents) : 0;
    const Wide regularDifference = difference(d.regularPriceCents, s.regularPriceCents);
    const bool equalRegular = d.regularPriceCents == s.regularPriceCents;

    const bool activityReadingNoise =
        bothActivity && bothPictures && equalRegular && salesCompatible && distance <= 8 && activityDifference < 10;
    const bool activityWithoutFraction =
        bothActivity && bothPictures && equalRegular && salesCompatible && distance < 5 && activityDifference < 100 &&
        (*d.activityPriceCents % 100 == 0 || *s.activityPriceCents % 100 == 0);

    if (sameName) {
        if (samePrices) return true;                                          // S1
        if (activityReadingNoise || activityWithoutFraction) return true;     // S2
        if (bothActivity && salesCompatible && bothPictures && distance < 5 && activityDifference <= 1) {  // S3
            const Wide smallerActivity = std::min(*d.activityPriceCents, *s.activityPriceCents);
            const Wide largerActivity = std::max(*d.activityPriceCents, *s.activityPriceCents);
            const Wide smallerRegular = std::min(d.regularPriceCents, s.regularPriceCents);
            const Wide largerRegular = std::max(d.regularPriceCents, s.regularPriceCents);
            if (smallerActivity <= smallerRegular && 4 * smallerRegular <= largerRegular &&
                smallerRegular < 4 * largerActivity)
                return true;
        }
        if (bothActivity && salesCompatible && d.imageFingerprint != 0 && d.imageFingerprint == s.imageFingerprint &&
            activityDifference <= 1)
            return true;  // S4
        if (bothActivity && salesConfirmed && bothPictures && distance < 25 && activityDifference <= 1 &&
            *d.activityPriceCents <= d.regularPriceCents && *s.activityPriceCents <= s.regularPriceCents)
            return true;  // S5
        if (neitherActivity && salesConfirmed && bothPictures && distance < 5) return true;  // S6
        if (presenceDiffers && salesCompatible && effectiveDifference <= 1) return true;     // S7
        if (picturesConflict) return false;
        if (regularDifference <= 1 && (neitherActivity || (bothActivity && activityDifference <= 1))) return true;  // S8
        return presenceDiffers && bothPictures && distance <= 16;  // S9
    }

    if (!salesCompatible) {
        return d.imageFingerprint != 0 && d.imageFingerprint == s.imageFingerprint && samePrices &&
               stableEdge(dName.characters(), sName.characters());
    }
    const bool pricesAgree = effectiveDifference <= 1 || activityReadingNoise || activityWithoutFraction;
    if (pricesAgree) {
        const bool sameIdentity = !dName.identity().empty() && dName.identity() == sName.identity();
        if (sameIdentity) return true;
        if (bothPictures && distance <= 4 && levenshtein(dName.characters(), sName.characters()) <= 1) return true;
    }
    return bothPictures && distance <= 20 && (samePrices || activityReadingNoise || activityWithoutFraction) &&
           stableEdge(dName.characters(), sName.characters());
}

}  // namespace

std::string productIdentityKey(const ProductDraft& draft, uint64_t imageFingerprint) {
    const std::string& name = draft.normalizedName;
    return std::to_string(name.size()) + ":" + name + "|" + std::to_string(draft.regularPriceCents) + "|" +
           (draft.activityPriceCents ? std::to_string(*draft.activityPriceCents) : std::string("nil")) + "|" +
           std::to_string(imageFingerprint);
}

std::string foldedForIdentity(std::string_view name) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* compatibility = icu::Normalizer2::getNFKDInstance(status);
    if (U_FAILURE(status)) throw std::runtime_error("Unicode normalisation data unavailable");
    const auto source = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
    icu::UnicodeString folded;
    for (int32_t i = 0; i < source.length();) {
        const UChar32 c = source.char32At(i);
        i += U16_LENGTH(c);
        const auto type = u_getIntPropertyValue(c, UCHAR_DECOMPOSITION_TYPE);
        icu::UnicodeString mapped;
        if ((type == U_DT_WIDE || type == U_DT_NARROW) && compatibility->getDecomposition(c, mapped))
            folded.append(mapped);
        else
            folded.append(c);
    }
    folded.foldCase(U_FOLD_CASE_DEFAULT);
    std::string out;
    folded.toUTF8String(out);
    return out;
}

std::string DeduplicationService::identityName(std::string_view name) {
    std::string s = foldedForIdentity(name);
    s = text::replaceAll(s, "[（(]\\s*(?:冰镇|冷藏)\\s*[）)]", "");
    s = text::replaceAll(s, "冰镇饮料", "");
    return text::replaceAll(s, "[^\\p{L}\\p{N}]", "");
}

bool DeduplicationService::namesShareStableEdge(std::string_view a, std::string_view b) {
    return stableEdge(text::graphemes(a), text::graphemes(b));
}

int DeduplicationService::editDistance(std::string_view a, std::string_view b) {
    return levenshtein(text::graphemes(a), text::graphemes(b));
}

bool DeduplicationService::matches(const ProductDraft& draft, const StoredProductSummary& summary) {
    const NameView draftName(draft.normalizedName);
    return matchesWith(draft, draftName, summary);
}

DeduplicationDecision DeduplicationService::decide(const ProductDraft& draft,
                                                   const std::vector<StoredProductSummary>& summaries) const {
    const NameView draftName(draft.normalizedName);
    const StoredProductSummary* firstMatch = nullptr;
    const StoredProductSummary* exactPrices = nullptr;
    for (const auto& summary : summaries) {
        if (!matchesWith(draft, draftName, summary)) continue;
        if (!firstMatch) firstMatch = &summary;
        if (summary.regularPriceCents == draft.regularPriceCents &&
            summary.activityPriceCents == draft.activityPriceCents) {
            exactPrices = &summary;
            break;
        }
    }
    const StoredProductSummary* chosen = exactPrices ? exactPrices : firstMatch;
    if (!chosen) return DeduplicationDecision::newProduct();
    if (!chosen->categories.empty() && !chosen->categories.contains(draft.category))
        return DeduplicationDecision::existingProductNewCategory(chosen->id, draft.category);
    return DeduplicationDecision::existingProduct(chosen->id);
}

}  // namespace zintaro
