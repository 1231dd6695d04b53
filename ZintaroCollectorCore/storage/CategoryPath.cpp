#include "storage/CategoryPath.hpp"

#include <unicode/uchar.h>

#include "support/Hashing.hpp"
#include "support/Text.hpp"

namespace zintaro {

CategoryPath::CategoryPath(std::string_view p, std::string_view s) : primary(text::trimmed(p)), secondary(text::trimmed(s)) {
    if (isAllLikeSecondaryLabel(secondary)) secondary.clear();
}

CategoryPath CategoryPath::fromStorageLabel(std::string_view storageLabel) {
    std::string label = text::trimmed(storageLabel);
    auto at = label.find(separator);
    if (at == std::string::npos) return CategoryPath(label, "");
    return CategoryPath(std::string_view(label).substr(0, at), std::string_view(label).substr(at + separator.size()));
}

std::string CategoryPath::storageLabel() const {
    if (secondary.empty()) return primary;
    return primary + std::string(separator) + secondary;
}

std::string CategoryPath::identity() const { return CategoryLabelNormalizer::identity(storageLabel()); }

bool CategoryPath::isAllLikeSecondaryLabel(std::string_view label) {
    static const char* const forms[] = {"全部", "全部商品", "全部分类", "全部分類", "所有", "所有商品"};
    std::string t = text::trimmed(label);
    for (const char* form : forms)
        if (t == form) return true;
    return false;
}

namespace {
bool isIgnoredScalar(char32_t c) {
    return c == 0x200D || c == 0x20E3 || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF) ||
           u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EMOJI_MODIFIER);
}
}  // namespace

std::string CategoryLabelNormalizer::removingEmoji(std::string_view input) {
    std::u32string kept;
    for (const auto& cluster : text::graphemes(input)) {
        auto scalars = text::toUtf32(cluster);
        bool presentation = false, emoji = false, vs16 = false;
        std::u32string remaining;
        for (char32_t c : scalars) {
            if (c == 0xFE0F) vs16 = true;
            if (isIgnoredScalar(c)) continue;
            remaining.push_back(c);
            if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EMOJI_PRESENTATION)) presentation = true;
            if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EMOJI)) emoji = true;
        }
        if (presentation) continue;
        if (emoji && vs16) continue;
        kept += remaining;
    }
    std::string joined = text::fromUtf32(kept);
    return text::trimmed(text::replaceAll(joined, "\\s+", " "));
}

std::string CategoryLabelNormalizer::identity(std::string_view label) {
    return text::lowercased(text::replaceAll(removingEmoji(label), "\\s+", ""));
}

}  // namespace zintaro

size_t std::hash<zintaro::CategoryPath>::operator()(const zintaro::CategoryPath& path) const noexcept {
    return zintaro::Hasher().combine(path.primary).combine(path.secondary).finalize();
}
