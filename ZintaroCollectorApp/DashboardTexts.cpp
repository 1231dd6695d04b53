#include "DashboardTexts.hpp"

#include <QDateTime>
#include <QDir>
#include <QLocale>
#include <QStandardPaths>

#include <cmath>
#include <cstdio>

namespace zintaro::shell {

QString qs(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

namespace palette {
QColor secondary() { return QColor(0x6e, 0x6e, 0x73); }
QColor blue() { return QColor(0x00, 0x7a, 0xff); }
QColor orange() { return QColor(0xff, 0x95, 0x00); }
QColor green() { return QColor(0x28, 0xa7, 0x45); }
QColor red() { return QColor(0xff, 0x3b, 0x30); }
QColor separator35() { return QColor(0x3c, 0x3c, 0x43, 0x40); }
QColor windowBackground() { return QColor(0xec, 0xec, 0xec); }
QColor controlBackground() { return QColor(0xff, 0xff, 0xff); }
}  // namespace palette

using K = CollectionState::Kind;

QString stateText(const CollectionState& state) {
    switch (state.kind) {
    case K::idle: return "待开始";
    case K::preparing: return "准备中";
    case K::calibrating: return "校准中";
    case K::running: return "采集中";
    case K::paused: return "已暂停";
    case K::waitingForMirror: return "等待镜像";
    case K::waitingForUser: return "等待人工处理";
    case K::completed: return "已完成";
    case K::failed: return "失败";
    }
    return {};
}

QString stateIcon(const CollectionState& state) {
    switch (state.kind) {
    case K::idle:
    case K::preparing:
    case K::calibrating: return "◌";
    case K::running: return "⚡";
    case K::paused:
    case K::waitingForMirror:
    case K::waitingForUser: return "‖";
    case K::completed: return "✔";
    case K::failed: return "✖";
    }
    return {};
}

QColor stateColor(const CollectionState& state) {
    switch (state.kind) {
    case K::running: return palette::blue();
    case K::paused:
    case K::waitingForMirror:
    case K::waitingForUser: return palette::orange();
    case K::completed: return palette::green();
    case K::failed: return palette::red();
    default: return palette::secondary();
    }
}

QString bannerIcon(const CollectorBanner& banner) { return banner.kind == CollectorBanner::Kind::failure ? "✖" : "⚠"; }

long long percentOf(double fraction) {
    const double v = std::round(fraction * 100.0);  // std::round rounds halves away from zero
    return std::isfinite(v) ? static_cast<long long>(v) : 0;
}

QString hundredProductDurationText(double d) {
    if (!(d > 0)) return "—";
    const long long s = std::llround(d);
    if (s <= 59) return QString::number(s) + "秒";
    if (s <= 3599) {
        const long long m = s / 60, r = s % 60;
        return r == 0 ? QString::number(m) + "分" : QString::number(m) + "分" + QString::number(r) + "秒";
    }
    const long long h = s / 3600, m = (s / 60) % 60;
    return m == 0 ? QString::number(h) + "小时" : QString::number(h) + "小时" + QString::number(m) + "分";
}

QString moneyText(int64_t cents) {
    const bool negative = cents < 0;
    const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(cents) : static_cast<uint64_t>(cents);
    QString text = QString::number(magnitude / 100);
    const uint64_t fraction = magnitude % 100;
    if (fraction != 0) {
        text += '.';
        text += QChar('0' + static_cast<int>(fraction / 10));
        if (fraction % 10 != 0) text += QChar('0' + static_cast<int>(fraction % 10));
    }
    return "¥" + QString(negative ? "-" : "") + text;
}

static QString printed(const char* format, double value) {
    // snprintf under the "C" numeric locale, which Qt applications keep, writes "." always.
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, value);
    return QString::fromLatin1(buffer);
}

QString averageScreenTimeText(double seconds) { return printed("%.2fs", seconds); }
QString cpuText(double percent) { return printed("%.1f%%", percent); }
QString memoryText(uint64_t bytes) { return printed("%.0f MB", static_cast<double>(bytes) / 1048576.0); }

TurboFigures turboFigures(const std::optional<TurboProgressSnapshot>& progress, const CollectionState& state) {
    if (!progress) {
        if (state.is(CollectionState::Kind::preparing) || state.is(CollectionState::Kind::running))
            return {"准备中", "0%", "准备中"};
        return {"—", "—", "—"};
    }
    return {qs(progress->scanPercentText()), qs(progress->recognitionPercentText()), displayName(progress->stage)};
}

QColor levelColor(const std::string& level) {
    const QString lower = qs(level).toLower();
    if (lower == "error") return palette::red();
    if (lower == "warning") return palette::orange();
    if (lower == "debug") return palette::blue();
    return palette::secondary();
}

QString historyBadgeText(CollectionRunDisplayState state) {
    switch (state) {
    case CollectionRunDisplayState::inProgress: return "进行中";
    case CollectionRunDisplayState::completed: return "已完成";
    case CollectionRunDisplayState::userStopped: return "已停止";
    case CollectionRunDisplayState::failed: return "失败";
    }
    return {};
}

QColor historyBadgeColor(CollectionRunDisplayState state) {
    switch (state) {
    case CollectionRunDisplayState::inProgress: return palette::blue();
    case CollectionRunDisplayState::completed: return palette::green();
    case CollectionRunDisplayState::userStopped: return palette::secondary();
    case CollectionRunDisplayState::failed: return palette::red();
    }
    return palette::secondary();
}

QString localTime(double secondsSince1970, const char* pattern) {
    const auto ms = static_cast<qint64>(std::floor(secondsSince1970 * 1000.0));
    return QLocale::system().toString(QDateTime::fromMSecsSinceEpoch(ms), QString::fromLatin1(pattern));
}

QString defaultExportFileName() {
    return "Zintaro商品采集结果_" + QLocale::system().toString(QDateTime::currentDateTime(), "yyyyMMdd-HHmmss") + ".xlsx";
}

QString proposedExportPath(const QString& lastExportFolder, const QString& fileName) {
    if (!lastExportFolder.isEmpty() && QDir(lastExportFolder).exists()) return QDir(lastExportFolder).filePath(fileName);
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (!documents.isEmpty() && QDir(documents).exists()) return QDir(documents).filePath(fileName);
    return QDir::home().filePath(fileName);
}

QString historyDeletionMessage(const CollectionRunHistoryItem& item) {
    const QString store = item.storeName.empty() ? QString("未命名门店") : qs(item.storeName);
    return "将永久删除“" + store + "”本次采集的 " + QString::number(item.productCount) +
           " 条商品数据、分类、问题、日志和任务图片。";
}

}  // namespace zintaro::shell
