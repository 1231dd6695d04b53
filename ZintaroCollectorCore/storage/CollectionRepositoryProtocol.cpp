#include "storage/CollectionRepositoryProtocol.hpp"

#include <unicode/calendar.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <memory>

#include "storage/CategoryPath.hpp"
#include "support/Json.hpp"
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

namespace {
constexpr std::string_view kDetailsMarker = " [details=";
}  // namespace

std::string CollectionLogEvent::messageWithDetails(const std::string& name,
                                                   const std::map<std::string, std::string>& details) {
    if (details.empty()) return name;
    try {
        Json object = Json::object();
        for (const auto& [key, value] : details) object[key] = value;
        // Strict: text that is not UTF-8 cannot be serialised, and the name stands alone.
        return name + std::string(kDetailsMarker) + object.dump(-1, ' ', false, Json::error_handler_t::strict) + "]";
    } catch (const std::exception&) {
        return name;
    }
}

std::string CollectionLogEntry::compactMessage() const {
    auto at = message.rfind(kDetailsMarker);
    return at == std::string::npos ? message : message.substr(0, at);
}

std::map<std::string, std::string> CollectionLogEntry::extractDetails(const std::string& message) {
    auto at = message.rfind(kDetailsMarker);
    if (at == std::string::npos || message.empty() || message.back() != ']') return {};
    const size_t start = at + kDetailsMarker.size();
    if (start >= message.size()) return {};  // the final bracket must follow the marker
    try {
        Json parsed = parseJson(std::string_view(message).substr(start, message.size() - 1 - start));
        if (!parsed.is_object()) return {};
        std::map<std::string, std::string> out;
        for (const auto& [key, value] : parsed.items()) {
            if (!value.is_string()) return {};
            out[key] = value.get<std::string>();
        }
        return out;
    } catch (const std::exception&) {
        return {};
    }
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
