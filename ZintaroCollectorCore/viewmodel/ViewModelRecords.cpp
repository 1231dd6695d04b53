#include "viewmodel/ViewModelRecords.hpp"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

#include "recognition/ProductNameSanitizer.hpp"
#include "storage/CategoryPath.hpp"
#include "support/Text.hpp"

namespace zintaro {

const char* rawValue(PermissionRequirement requirement) {
    return requirement == PermissionRequirement::screenRecording ? "screenRecording" : "accessibility";
}

std::string CollectorBanner::displayText() const {
    switch (kind) {
    case Kind::permissionRequired:
        return permission == PermissionRequirement::screenRecording ? "需要屏幕录制权限才能读取 iPhone 镜像画面。"
                                                                    : "需要辅助功能权限才能安全点击分类和翻页。";
    case Kind::returnToStoreRequired:
        return "请先返回“" + text + "”的全部商品页面，再重新检测；当前新店页面不会写入旧任务。";
    case Kind::humanActionRequired:
    case Kind::failure:
    case Kind::message: return text;
    case Kind::mirrorRequired: return "未找到 iPhone 镜像窗口。请打开“iPhone 镜像”并保持商品列表可见。";
    }
    return text;
}

std::string CollectorBanner::buttonTitle() const {
    switch (kind) {
    case Kind::permissionRequired:
        return permission == PermissionRequirement::screenRecording ? "授权屏幕录制" : "授权辅助功能";
    case Kind::returnToStoreRequired: return "已返回旧店，重新检测";
    case Kind::humanActionRequired: return "已处理，继续";
    case Kind::failure:
    case Kind::message: return {};
    case Kind::mirrorRequired: return "重新检测镜像";
    }
    return {};
}

HistoryTaskDirectoryError::HistoryTaskDirectoryError(std::string path)
    : path_(std::move(path)), description_("unsafePath(\"" + path_ + "\")") {}

CollectorControls CollectorControls::forState(const CollectionState& state, bool hasCurrentRun,
                                              const ExportStatus& exportStatus) {
    using K = CollectionState::Kind;
    CollectorControls c;
    switch (state.kind) {
    case K::idle:
    case K::completed:
    case K::failed:
        c.canStart = true;
        c.canCalibrate = true;
        c.canExport = hasCurrentRun && exportStatus.kind != ExportStatus::Kind::exporting;
        // A failed run stays unfinished (a start resumes it): ending it is the operator's way
        // to keep its products and start afresh.
        c.canStop = state.kind == K::failed && hasCurrentRun;
        break;
    case K::preparing:
        c.canStop = true;
        c.canCalibrate = true;
        break;
    case K::calibrating: c.canStop = true; break;
    case K::running:
        c.canPause = true;
        c.canStop = true;
        break;
    case K::paused:
    case K::waitingForUser:
        c.canResume = true;
        c.canStop = true;
        break;
    case K::waitingForMirror:
        c.canStop = true;
        c.canRetryMirror = true;
        break;
    }
    return c;
}

RecentProduct::RecentProduct(const ExportRow& row, const std::filesystem::path& imagesRoot) {
    const std::string trimmedCategory = text::trimmed(row.category);
    std::string primary = trimmedCategory, secondary;
    if (auto at = trimmedCategory.find(" > "); at != std::string::npos) {
        primary = trimmedCategory.substr(0, at);
        secondary = trimmedCategory.substr(at + 3);
    }
    const CategoryPath path(primary, secondary);
    id = row.category + "\x1f" + row.productID.uppercaseString();
    productID = row.productID;
    name = ProductNameSanitizer::singleLine(row.productName);
    category = row.category;
    primaryCategory = path.primary;
    if (!path.secondary.empty()) {
        secondaryCategory = path.secondary;
        categoryDisplayName = path.primary + " / " + path.secondary;
    } else {
        categoryDisplayName = path.primary;
    }
    capturedAt = row.capturedAt;
    regularPriceCents = row.regularPriceCents;
    activityPriceCents = row.activityPriceCents;
    salesCount = row.salesCount;
    salesRaw = row.salesRaw;
    confidence = row.confidence;
    imageURL = imagesRoot / row.imageRelativePath;
}

StatsThrottle::StatsThrottle(double interval) : minimumInterval(std::isnan(interval) || interval < 0 ? 0 : interval) {}

bool StatsThrottle::shouldRender(double t) {
    if (!std::isfinite(t)) return false;
    if (lastRenderTime && t >= *lastRenderTime && t - *lastRenderTime + 1e-12 < minimumInterval) return false;
    lastRenderTime = t;
    return true;
}

ActiveCollectionTimer::ActiveCollectionTimer(double value) : accumulated(std::isfinite(value) && value > 0 ? value : 0) {}

void ActiveCollectionTimer::transition(bool isCollecting, double at) {
    if (!std::isfinite(at)) at = 0;
    if (isCollecting) {
        if (!runningSince) runningSince = at;
    } else if (runningSince) {
        accumulated += std::max(0.0, at - *runningSince);
        runningSince.reset();
    }
}

double ActiveCollectionTimer::elapsed(double at) const {
    if (!runningSince) return accumulated;
    if (!std::isfinite(at)) return accumulated;
    return accumulated + std::max(0.0, at - *runningSince);
}

std::string ActiveCollectionTimer::formatted(double seconds) {
    double value = std::isfinite(seconds) ? std::floor(seconds) : 0;
    if (value < 0) value = 0;
    // Beyond what a signed 64-bit count holds, the largest such count is shown.
    const long long s = value >= 9.2e18 ? 9'223'372'036'854'775'807LL : static_cast<long long>(value);
    const long long hours = s / 3600, minutes = (s - hours * 3600) / 60, secs = s % 60;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%02lld:%02lld:%02lld", hours, minutes, secs);
    return buffer;
}

void sortRowsNewestFirst(std::vector<ExportRow>& rows) {
    std::stable_sort(rows.begin(), rows.end(), [](const ExportRow& a, const ExportRow& b) {
        if (a.capturedAt != b.capturedAt) return a.capturedAt > b.capturedAt;
        return a.productID.uppercaseString() > b.productID.uppercaseString();
    });
}

std::vector<RecentProductSection> makeRecentProductSections(const std::vector<RecentProduct>& products) {
    std::vector<RecentProductSection> sections;
    std::optional<std::string> title;
    std::vector<RecentProduct> current;
    auto close = [&] {
        if (current.empty()) return;
        sections.push_back({std::to_string(sections.size()) + "\x1f" + *title, *title, std::move(current)});
        current.clear();
    };
    for (const auto& product : products) {
        if (title && product.categoryDisplayName == *title) {
            current.push_back(product);
            continue;
        }
        close();
        title = product.categoryDisplayName;
        current.push_back(product);
    }
    close();
    return sections;
}

double estimatedHundredProductDuration(const std::vector<ExportRow>& rows) {
    const size_t count = std::min<size_t>(rows.size(), 100);
    if (count < 2) return 0;
    double sum = 0;
    int kept = 0;
    for (size_t i = 0; i + 1 < count; ++i) {
        const double gap = rows[i].capturedAt - rows[i + 1].capturedAt;
        if (gap >= 0 && gap <= 30) {
            sum += gap;
            ++kept;
        }
    }
    // Rows stored within one second together (a turbo run commits a category's cards in one
    // burst once its end is proven) tell nothing of the pace: a failed run of one burst read
    // as a hundred products in no time.
    if (kept == 0 || sum < 1.0) return 0;
    return sum / kept * 99;
}

namespace {
std::string normalizedStoreName(const std::string& name) {
    return text::lowercased(text::replaceAll(name, "\\s+", ""));
}

std::string canonical(const std::string& s) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return s;
    icu::UnicodeString out = nfc->normalize(icu::UnicodeString::fromUTF8(s), status);
    if (U_FAILURE(status)) return s;
    std::string result;
    out.toUTF8String(result);
    return result;
}
}  // namespace

bool storeNamesMatch(const std::string& observed, const std::string& expected) {
    const std::string o = normalizedStoreName(observed), e = normalizedStoreName(expected);
    if (canonical(o) == canonical(e)) return true;
    for (const char* marker : {"...", "…", "⋯"}) {
        const auto at = o.find(marker);
        if (at == std::string::npos) continue;
        const std::string prefix = o.substr(0, at);
        if (text::graphemes(prefix).size() < 4) return false;
        return e.compare(0, prefix.size(), prefix) == 0;
    }
    return false;
}

}  // namespace zintaro
