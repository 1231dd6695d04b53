#pragma once
// The dashboard: header with the run-state pill, the left column (banner, connection and
// control cards), the right panel (progress and statistics cards, products, logs and history
// tabs) and the footer, plus the window-level alerts and sheets. It reads only the bridge's
// snapshot and calls only view-model operations, which return at once.

#include <QWidget>

#include <functional>
#include <optional>

#include "ViewModelBridge.hpp"

class QLabel;
class QPushButton;
class QCheckBox;
class QProgressBar;
class QStackedWidget;
class QScrollArea;
class QLineEdit;
class QVBoxLayout;
class QFrame;
class QGridLayout;
class QMessageBox;
class QTimer;

namespace zintaro::shell {

class SegmentedPicker;
class SymbolButton;
class EmptyState;
class Card;
class CalibrationSheet;
class StoreRunConflictSheet;

enum class RightPanelTab { products, logs, history };
std::optional<RightPanelTab> rightPanelTabFromRaw(const QString& raw);

class DashboardWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr int controlLabelWidth = 76;
    static constexpr int controlColumnSpacing = 8;

    // `launchOnShow`: call the view model's launch() the first time the dashboard is shown.
    explicit DashboardWindow(ViewModelBridge* bridge, bool launchOnShow = true, QWidget* parent = nullptr);

    void setRightPanelTab(RightPanelTab tab);
    RightPanelTab rightPanelTab() const { return tab_; }
    // Asks the view model to stop the run without marking it stopped by the user.
    void disappear();
    // How often the connection row looks for the mirroring window again while no run or
    // preparation does (they notice a lost window themselves).
    void setConnectionRefreshInterval(int milliseconds);

    CalibrationSheet* calibrationSheet() const { return calibrationSheet_; }
    StoreRunConflictSheet* conflictSheet() const { return conflictSheet_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void render(const AppViewModelSnapshot& s);
    void renderBanner(const AppViewModelSnapshot& s);
    void renderProducts(const AppViewModelSnapshot& s);
    void renderLogs(const AppViewModelSnapshot& s);
    void renderHistory(const AppViewModelSnapshot& s);
    void renderSheets(const AppViewModelSnapshot& s);

    QWidget* buildHeader();
    QWidget* buildLeftColumn();
    QWidget* buildRightPanel();
    QWidget* buildFooter();
    Card* buildConnectionCard();
    Card* buildControlCard();
    Card* buildProgressCard();
    Card* buildStatisticsCard();
    QWidget* buildProductsTab();
    QWidget* buildLogsTab();
    QWidget* buildHistoryTab();
    QWidget* historyCard(const CollectionRunHistoryItem& item, const AppViewModelSnapshot& s);

    void presentExportPanel();
    // The save dialog's answer, remembering its folder for the next dialog; empty when cancelled.
    QString askExportPath(const QString& title, const QString& fileName);
    void refreshConnection();
    void presentHistoryExportPanel(const CollectionRunHistoryItem& item);
    void confirmClearCurrentRun();
    void confirmHistoryDeletion(const CollectionRunHistoryItem& item);
    // Opens a window-modal alert whose destructive button calls `onConfirm`; "取消" only closes it.
    QMessageBox* confirm(const char* name, const QString& title, const QString& message, const QString& destructiveTitle,
                         std::function<void()> onConfirm);
    void loadHistory();
    AppViewModel& vm() const { return bridge_->viewModel(); }
    // After a synchronous operation the published values are read back at once.
    void syncNow() { bridge_->refresh(); }

    ViewModelBridge* bridge_;
    bool launchOnShow_;
    bool launched_ = false;
    RightPanelTab tab_ = RightPanelTab::products;
    QString historyStoreQuery_;
    QString lastExportFolder_;
    QTimer* connectionRefresh_ = nullptr;
    OperationHandle statusRefresh_;
    std::optional<AppViewModelSnapshot> last_;
    std::optional<RecentProduct> shownFirstProduct_;

    // Header and footer.
    QLabel* pill_ = nullptr;
    QLabel* version_ = nullptr;
    // Left column.
    QFrame* bannerCard_ = nullptr;
    QLabel* bannerIcon_ = nullptr;
    QLabel* bannerText_ = nullptr;
    QPushButton* bannerButton_ = nullptr;
    std::optional<CollectorBanner> banner_;
    QLabel* screenRecordingStatus_ = nullptr;
    QLabel* accessibilityStatus_ = nullptr;
    QLabel* mirrorStatus_ = nullptr;
    SegmentedPicker* modePicker_ = nullptr;
    SegmentedPicker* speedPicker_ = nullptr;
    QWidget* filterGroup_ = nullptr;
    QCheckBox* skipSwitches_[4] = {};
    QPushButton* startButton_ = nullptr;
    QPushButton* pauseButton_ = nullptr;
    QPushButton* resumeButton_ = nullptr;
    QPushButton* stopButton_ = nullptr;
    QPushButton* calibrateButton_ = nullptr;
    SymbolButton* exportButton_ = nullptr;
    QWidget* exportProgressBlock_ = nullptr;
    QProgressBar* exportProgressBar_ = nullptr;
    QLabel* exportProgressText_ = nullptr;
    // Right panel.
    QLabel* progressValues_[5] = {};
    Card* statisticsCard_ = nullptr;
    QLabel* statisticValues_[6] = {};
    QWidget* turboBlock_ = nullptr;
    QLabel* turboValues_[3] = {};
    QLabel* tabTitle_ = nullptr;
    SegmentedPicker* tabPicker_ = nullptr;
    QStackedWidget* tabStack_ = nullptr;
    // Products tab.
    QPushButton* deleteAllButton_ = nullptr;
    QLabel* productCount_ = nullptr;
    QStackedWidget* productsStack_ = nullptr;
    QScrollArea* productsScroll_ = nullptr;
    QWidget* productsList_ = nullptr;
    // Logs tab.
    QStackedWidget* logsStack_ = nullptr;
    QWidget* logsList_ = nullptr;
    // History tab.
    QLineEdit* historySearch_ = nullptr;
    QLabel* historyCount_ = nullptr;
    QStackedWidget* historyStack_ = nullptr;
    EmptyState* historyError_ = nullptr;
    QWidget* historyList_ = nullptr;
    // Sheets.
    CalibrationSheet* calibrationSheet_ = nullptr;
    StoreRunConflictSheet* conflictSheet_ = nullptr;
};

}  // namespace zintaro::shell
