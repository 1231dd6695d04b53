#include "storage/CollectionRepositoryProtocol.hpp"

#include <unicode/calendar.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <memory>

#include "storage/CategoryPath.hpp"
#include "support/Text.hpp"

namespace zintaro {

namespace {
CategoryPath pathOf(const std::string& category) { return CategoryPath::fromStorageLabel(category); }
}  // namespace

std::string ExportRow::primaryCategory() const {
    if (storedPrimaryCategory) return *storedPrimaryCategory;
    return pathOf(category).primary;
}

std::string ExportRow::secondaryCategory() const {
    if (storedSecondaryCategory) return *storedSecondaryCategory;
    return pathOf(category).secondary;
}

std::string_view rawValue(CollectionRunTerminalState state) {
    return state == CollectionRunTerminalState::completed ? "completed" : "user_stopped";
}

std::string_view rawValue(CollectionRunDisplayState state) {
    switch (state) {
        case CollectionRunDisplayState::inProgress: return "in_progress";
        case CollectionRunDisplayState::completed: return "completed";
        case CollectionRunDisplayState::userStopped: return "user_stopped";
        case CollectionRunDisplayState::failed: return "failed";
    }
    return "failed";
}

std::string_view displayTitle(CollectionRunDisplayState state) {
    switch (state) {
        case CollectionRunDisplayState::inProgress: return "进行中";
        case CollectionRunDisplayState::completed: return "已完成";
        case CollectionRunDisplayState::userStopped: return "已停止";
        case CollectionRunDisplayState::failed: return "失败";
    }
    return "失败";
}

std::optional<CollectionRunDisplayState> collectionRunDisplayStateFromRaw(std::string_view raw) {
    if (raw == "in_progress") return CollectionRunDisplayState::inProgress;
    if (raw == "completed") return CollectionRunDisplayState::completed;
    if (raw == "user_stopped") return CollectionRunDisplayState::userStopped;
    if (raw == "failed") return CollectionRunDisplayState::failed;
    return std::nullopt;
}

std::string_view levelText(CollectionLogEvent::Kind kind) {
    switch (kind) {
        case CollectionLogEvent::Kind::info: return "info";
        case CollectionLogEvent::Kind::warning: return "warning";
        case CollectionLogEvent::Kind::error: return "error";
        case CollectionLogEvent::Kind::debug: return "debug";
    }
    return "info";
}

std::string CollectionRunHistoryItem::defaultExportFileName(const std::string& timeZone) const {
    std::string store = text::replaceAll(storeName, "[/\\\\:*?\"<>|]", "-");
    store = text::trimmed(store);
    if (store.empty()) store = "未命名门店";

    UErrorCode status = U_ZERO_ERROR;
    icu::SimpleDateFormat format(icu::UnicodeString("yyyyMMdd-HHmm"), icu::Locale("en_US_POSIX"), status);
    std::unique_ptr<icu::TimeZone> zone(timeZone.empty() ? icu::TimeZone::createDefault()
                                                         : icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(timeZone)));
    format.setTimeZone(*zone);
    icu::UnicodeString formatted;
    format.format(static_cast<UDate>(startedAt * 1000.0), formatted);
    std::string when;
    formatted.toUTF8String(when);
    return store + "_" + when + ".xlsx";
}

}  // namespace zintaro
