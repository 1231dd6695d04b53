#include "DashboardWindow.hpp"

#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QSplitter>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "CalibrationEditor.hpp"
#include "DashboardTexts.hpp"
#include "DashboardWidgets.hpp"
#include "StoreRunConflictSheet.hpp"
#include "storage/CategoryPath.hpp"

namespace zintaro::shell {

using K = CollectionState::Kind;

std::optional<RightPanelTab> rightPanelTabFromRaw(const QString& raw) {
    if (raw == "products") return RightPanelTab::products;
    if (raw == "logs") return RightPanelTab::logs;
    if (raw == "history") return RightPanelTab::history;
    return std::nullopt;
}

static void setStatus(QLabel* label, const QString& glyph, const QString& text, const QColor& colour) {
    label->setText(glyph + " " + text);
    setLabelColour(label, colour);
}

DashboardWindow::DashboardWindow(ViewModelBridge* bridge, bool launchOnShow, QWidget* parent)
    : QWidget(parent), bridge_(bridge), launchOnShow_(launchOnShow) {
    setObjectName("dashboard");
    setMinimumSize(980, 640);
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    root->addWidget(buildHeader());
    root->addWidget(makeDivider());
    auto* split = new QSplitter(Qt::Horizontal);
    split->setChildrenCollapsible(false);
    auto* left = buildLeftColumn();
    left->setMinimumWidth(230);
    left->setMaximumWidth(300);
    auto* right = buildRightPanel();
    right->setMinimumWidth(680);
    split->addWidget(left);
    split->addWidget(right);
    split->setStretchFactor(0, 0);
    split->setStretchFactor(1, 1);
    split->setSizes({255, 865});  // the column's ideal width
    root->addWidget(split, 1);
    root->addWidget(makeDivider());
    root->addWidget(buildFooter());

    calibrationSheet_ = new CalibrationSheet(
        {[this](const CalibrationProfile& p) { vm().updateCalibrationDraft(p); },
         [this] { vm().saveCalibration(true); },
         [this] {
             vm().cancelCalibration();
             syncNow();
         }},
        this);
    conflictSheet_ = new StoreRunConflictSheet(
        {[this] { vm().resolveStoreRunConflict(StoreRunConflictDecision::continuePrevious); },
         [this] { vm().resolveStoreRunConflict(StoreRunConflictDecision::startNew); },
         [this] {
             vm().cancelStoreRunConflict();
             syncNow();
         }},
        this);

    connect(bridge_, &ViewModelBridge::changed, this, &DashboardWindow::render);
    render(bridge_->snapshot());

    connectionRefresh_ = new QTimer(this);
    connectionRefresh_->setObjectName("connectionRefresh");
    connectionRefresh_->setInterval(3000);
    connect(connectionRefresh_, &QTimer::timeout, this, &DashboardWindow::refreshConnection);
    connectionRefresh_->start();
}

void DashboardWindow::setConnectionRefreshInterval(int milliseconds) { connectionRefresh_->setInterval(milliseconds); }

void DashboardWindow::refreshConnection() {
    // The window may vanish (or come back) while nothing collects; a run and a preparation
    // follow it themselves.
    const auto k = bridge_->snapshot().state.kind;
    if (k != K::idle && k != K::completed && k != K::failed) return;
    if (!statusRefresh_.isFinished()) return;
    statusRefresh_ = vm().refreshStatus();
}

void DashboardWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (launchOnShow_ && !launched_) {
        launched_ = true;
        vm().launch();
    }
}

void DashboardWindow::disappear() { vm().shutdown(); }

// ---- building -----------------------------------------------------------------------------

QWidget* DashboardWindow::buildHeader() {
    auto* header = new QWidget;
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(20, 14, 20, 14);
    row->setSpacing(12);
    row->addWidget(makeLabel("✆", TextStyle::title2, palette::blue()));
    auto* names = new QVBoxLayout;
    names->setSpacing(2);
    names->addWidget(makeLabel(kDisplayName, TextStyle::title2, QColor(), QFont::DemiBold));
    names->addWidget(makeLabel("通过 iPhone 镜像识别商品并自动遍历分类", TextStyle::caption, palette::secondary()));
    row->addLayout(names);
    row->addStretch(1);
    pill_ = makeLabel({}, TextStyle::callout, QColor(), QFont::Medium);
    pill_->setObjectName("statusPill");
    row->addWidget(pill_);
    return header;
}

QWidget* DashboardWindow::buildFooter() {
    auto* footer = new QWidget;
    auto* row = new QHBoxLayout(footer);
    row->setContentsMargins(16, 8, 16, 8);
    row->addWidget(makeLabel("数据仅保存在本机", TextStyle::caption, palette::secondary()));
    row->addStretch(1);
    version_ = makeLabel(qs(vm().version()), TextStyle::caption, palette::secondary());
    version_->setObjectName("version");
    version_->setFont(fontFor(TextStyle::caption, QFont::Normal, true));
    version_->setAccessibleName("版本 " + qs(vm().version()));
    row->addWidget(version_);
    return footer;
}

// ---- actions --------------------------------------------------------------------------------

void DashboardWindow::loadHistory() {
    const std::string query = historyStoreQuery_.toStdString();
    vm().refreshCollectionHistory(query);
}

QString DashboardWindow::askExportPath(const QString& title, const QString& fileName) {
    const QString path = QFileDialog::getSaveFileName(this, title, proposedExportPath(lastExportFolder_, fileName),
                                                      "Excel 工作簿 (*.xlsx)");
    if (!path.isEmpty()) lastExportFolder_ = QFileInfo(path).absolutePath();
    return path;
}

void DashboardWindow::presentExportPanel() {
    const QString path = askExportPath("导出采集结果", defaultExportFileName());
    if (path.isEmpty()) return;
    vm().exportTo(std::filesystem::path(path.toStdString()));
}

void DashboardWindow::presentHistoryExportPanel(const CollectionRunHistoryItem& item) {
    const QString path = askExportPath("导出历史采集记录", qs(item.defaultExportFileName()));
    if (path.isEmpty()) return;
    vm().exportHistoryRun(item, std::filesystem::path(path.toStdString()));
}

void DashboardWindow::confirmClearCurrentRun() {
    confirm("clearCurrentRunAlert", "删除当前采集的全部商品？", "此操作只删除当前这次采集的商品，无法撤销。", "全部删除",
            [this] { vm().deleteAllCurrentProducts(); });
}

void DashboardWindow::confirmHistoryDeletion(const CollectionRunHistoryItem& item) {
    confirm("historyDeletionAlert", "删除这条采集记录？", historyDeletionMessage(item), "删除记录",
            [this, item] { vm().deleteHistoryRun(item, historyStoreQuery_.toStdString()); });
}

QMessageBox* DashboardWindow::confirm(const char* name, const QString& title, const QString& message,
                                      const QString& destructiveTitle, std::function<void()> onConfirm) {
    auto* box = new QMessageBox(QMessageBox::Warning, title, title, QMessageBox::NoButton, this);
    box->setObjectName(name);
    box->setInformativeText(message);
    box->addButton("取消", QMessageBox::RejectRole);
    auto* destructive = box->addButton(destructiveTitle, QMessageBox::DestructiveRole);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    keepTitleVisible(box);
    connect(box, &QMessageBox::buttonClicked, this, [destructive, onConfirm](QAbstractButton* button) {
        if (button == destructive) onConfirm();
    });
    box->open();
    return box;
}

// ---- rendering ------------------------------------------------------------------------------

void DashboardWindow::render(const AppViewModelSnapshot& s) {
    const QColor colour = stateColor(s.state);
    pill_->setText(stateIcon(s.state) + " " + stateText(s.state));
    pill_->setAccessibleName("采集状态：" + stateText(s.state));
    pill_->setStyleSheet(QString("QLabel { color: %1; background: rgba(%2,%3,%4,0.1); border-radius: 14px; padding: 7px 12px; }")
                             .arg(colour.name())
                             .arg(colour.red())
                             .arg(colour.green())
                             .arg(colour.blue()));

    renderBanner(s);
    auto permission = [](QLabel* label, bool granted) {
        if (granted)
            setStatus(label, "✔", "已授权", palette::green());
        else
            setStatus(label, "⚠", "未授权", palette::orange());
    };
    permission(screenRecordingStatus_, s.permissions.screenRecordingGranted);
    permission(accessibilityStatus_, s.permissions.accessibilityGranted);
    switch (s.mirrorStatus.kind) {
    case MirrorStatus::Kind::unknown: setStatus(mirrorStatus_, "?", "待检测", palette::secondary()); break;
    case MirrorStatus::Kind::disconnected: setStatus(mirrorStatus_, "✖", "未找到", palette::orange()); break;
    case MirrorStatus::Kind::connected:
        setStatus(mirrorStatus_, "✔", s.mirrorStatus.title.empty() ? QString("已连接") : qs(s.mirrorStatus.title), palette::green());
        break;
    }

    // Control card.
    const auto k = s.state.kind;
    modePicker_->setSelected(s.interactionMode == CollectionInteractionMode::automatic ? 0 : 1);
    modePicker_->setEnabled(k != K::preparing && k != K::waitingForMirror);
    speedPicker_->setSelected(s.collectionSpeed == CollectionSpeed::turbo ? 0 : s.collectionSpeed == CollectionSpeed::high ? 1 : 2);
    filterGroup_->setEnabled(k != K::preparing && k != K::calibrating && k != K::running && k != K::waitingForMirror);
    const bool skips[] = {s.primaryCategoryFilterPolicy.skipRecommended, s.primaryCategoryFilterPolicy.skipShenjia,
                          s.primaryCategoryFilterPolicy.skipActivity, s.primaryCategoryFilterPolicy.skipPresale};
    for (int i = 0; i < 4; ++i) skipSwitches_[i]->setChecked(skips[i]);
    startButton_->setEnabled(s.controls.canStart);
    pauseButton_->setEnabled(s.controls.canPause);
    resumeButton_->setEnabled(s.controls.canResume);
    stopButton_->setEnabled(s.controls.canStop);
    calibrateButton_->setEnabled(s.controls.canCalibrate);
    exportButton_->setEnabled(s.controls.canExport);
    const bool exporting = s.exportStatus.kind == ExportStatus::Kind::exporting;
    exportButton_->setTitle(exporting ? "正在导出…" : "导出 Excel");
    exportProgressBlock_->setVisible(exporting);
    if (exporting) {
        const auto percent = QString::number(percentOf(s.exportProgress));
        exportProgressBar_->setValue(static_cast<int>(std::clamp(s.exportProgress, 0.0, 1.0) * 1000));
        exportProgressText_->setText("正在生成 Excel… " + percent + "%");
        exportProgressBlock_->setAccessibleName("Excel 导出进度 " + percent + "%");
    }

    // Progress card.
    const CategoryPath path = CategoryPath::fromStorageLabel(s.currentCategory);
    const QString values[] = {qs(s.storeName), stateText(s.state), qs(path.primary),
                              path.secondary.empty() ? QString("—") : qs(path.secondary), qs(s.activeCollectionDurationText())};
    for (int i = 0; i < 5; ++i) {
        auto* label = static_cast<ElidingLabel*>(progressValues_[i]);
        label->setFullText(values[i]);
        label->setAccessibleName(label->property("title").toString() + "：" + values[i]);
    }

    // Statistics card.
    const QString statistics[] = {QString::number(s.stats.productCount), QString::number(s.stats.categoryCount),
                                  averageScreenTimeText(s.stats.averageScreenTime),
                                  hundredProductDurationText(s.stats.hundredProductDuration), cpuText(s.stats.cpuPercent),
                                  memoryText(s.stats.memoryBytes)};
    for (int i = 0; i < 6; ++i) statisticValues_[i]->setText(statistics[i]);
    const bool turbo = s.collectionSpeed == CollectionSpeed::turbo || s.turboProgress.has_value();
    turboBlock_->setVisible(turbo);
    statisticsCard_->setFixedHeight(turbo ? 224 : 190);
    const TurboFigures figures = turboFigures(s.turboProgress, s.state);
    turboValues_[0]->setText(figures.scan);
    turboValues_[1]->setText(figures.recognition);
    turboValues_[2]->setText(figures.stage);

    renderProducts(s);
    renderLogs(s);
    renderHistory(s);
    renderSheets(s);
    last_ = s;
}

void DashboardWindow::renderBanner(const AppViewModelSnapshot& s) {
    banner_ = s.banner;
    bannerCard_->setVisible(s.banner.has_value());
    if (!s.banner) return;
    bannerIcon_->setText(bannerIcon(*s.banner));
    bannerText_->setText(qs(s.banner->displayText()));
    const std::string button = s.banner->buttonTitle();
    bannerButton_->setVisible(!button.empty());
    bannerButton_->setText(qs(button));
    bannerCard_->setAccessibleName(bannerText_->text());
}

void DashboardWindow::renderSheets(const AppViewModelSnapshot& s) {
    if (s.state.is(K::calibrating))
        calibrationSheet_->present(s.calibrationPreview, s.calibrationDraft, s.canSaveCalibration);
    else if (calibrationSheet_->isVisible())
        calibrationSheet_->hide();
    if (s.pendingStoreRunConflict)
        conflictSheet_->present(*s.pendingStoreRunConflict);
    else if (conflictSheet_->isVisible())
        conflictSheet_->hide();
}

}  // namespace zintaro::shell
