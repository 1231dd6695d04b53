#pragma once
// Texts and colours the dashboard derives from published values. Pure functions, so the
// widgets stay thin and the rules can be checked without a window.

#include <QColor>
#include <QString>

#include <cstdint>
#include <optional>
#include <string>

#include "pipeline/CollectionState.hpp"
#include "storage/CollectionModels.hpp"
#include "storage/CollectionRepositoryProtocol.hpp"
#include "support/Json.hpp"
#include "turbo/model/TurboCollectionModels.hpp"
#include "viewmodel/ViewModelRecords.hpp"

namespace zintaro::shell {

// The application's name as the operator sees it: window title and header.
inline constexpr const char* kDisplayName = "PelvornVexa";

QString qs(const std::string& text);

namespace palette {
QColor secondary();
QColor blue();
QColor orange();
QColor green();
QColor red();
QColor separator35();
QColor windowBackground();
QColor controlBackground();
}  // namespace palette

QString stateText(const CollectionState& state);
QString stateIcon(const CollectionState& state);  // a glyph standing in for the symbol
QColor stateColor(const CollectionState& state);

QString bannerIcon(const CollectorBanner& banner);

// Fraction × 100 rounded half away from zero.
long long percentOf(double fraction);
QString hundredProductDurationText(double seconds);
QString moneyText(int64_t cents);
QString averageScreenTimeText(double seconds);
QString cpuText(double percent);
QString memoryText(uint64_t bytes);

struct TurboFigures {
    QString scan;
    QString recognition;
    QString stage;
};
// Without a snapshot: "准备中", "0%", "准备中" while a run is being prepared or has just started,
// "—" for each when no run is under way (idle, ended, failed), where nothing is preparing.
TurboFigures turboFigures(const std::optional<TurboProgressSnapshot>& progress, const CollectionState& state);

QColor levelColor(const std::string& level);
QString historyBadgeText(CollectionRunDisplayState state);
QColor historyBadgeColor(CollectionRunDisplayState state);

QString defaultExportFileName();
// Where a save dialog opens: in the folder of the last export while it exists, else in the
// Documents folder, else in the home folder.
QString proposedExportPath(const QString& lastExportFolder, const QString& fileName);
QString historyDeletionMessage(const CollectionRunHistoryItem& item);
QString localTime(double secondsSince1970, const char* pattern);

}  // namespace zintaro::shell
