#include "DashboardWindow.hpp"

#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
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

static QString tabTitle(RightPanelTab tab) {
    switch (tab) {
    case RightPanelTab::products: return "最近识别商品";
    case RightPanelTab::logs: return "明细日志";
    case RightPanelTab::history: return "采集记录";
    }
    return {};
}


static SymbolButton* makeButton(const QString& glyph, const QString& title, const char* name) {
    auto* button = new SymbolButton(glyph, title);
    button->setObjectName(name);
    button->setAccessibleName(title);
    // The column may be as narrow as 230: the row shares its width, whatever the titles want.
    button->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    button->setMinimumHeight(24);
    button->setFont(fontFor(TextStyle::callout));
    return button;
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

QWidget* DashboardWindow::buildLeftColumn() {
    auto* scroll = new QScrollArea;
    scroll->setObjectName("leftColumnScroll");
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The scroll indicator lies over the content: a banner that makes the column scroll
    // never narrows the cards or moves their controls sideways.
    overlayScrollIndicators(scroll);
    auto* content = new QWidget;
    content->setObjectName("leftColumn");
    content->setStyleSheet("QWidget#leftColumn { background: rgba(255,255,255,0.45); }");
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(18, 18, 18, 18);
    column->setSpacing(16);

    bannerCard_ = new QFrame;
    bannerCard_->setObjectName("bannerCard");
    bannerCard_->setStyleSheet("QFrame#bannerCard { background: rgba(255,149,0,0.1); border-radius: 10px; }");
    auto* bannerRow = new QHBoxLayout(bannerCard_);
    bannerRow->setContentsMargins(12, 12, 12, 12);
    bannerRow->setSpacing(10);
    bannerIcon_ = makeLabel({}, TextStyle::callout, palette::orange());
    bannerIcon_->setContentsMargins(0, 2, 0, 0);
    bannerRow->addWidget(bannerIcon_, 0, Qt::AlignTop);
    auto* bannerColumn = new QVBoxLayout;
    bannerColumn->setSpacing(9);
    bannerText_ = makeLabel({}, TextStyle::callout);
    bannerText_->setObjectName("bannerText");
    bannerText_->setWordWrap(true);
    bannerColumn->addWidget(bannerText_);
    bannerButton_ = new QPushButton;
    bannerButton_->setObjectName("bannerButton");
    bannerButton_->setStyleSheet(prominentButtonStyle());
    bannerButton_->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    connect(bannerButton_, &QPushButton::clicked, this, [this] {
        if (!banner_) return;
        switch (banner_->kind) {
        case CollectorBanner::Kind::permissionRequired: vm().requestPermission(banner_->permission); break;
        case CollectorBanner::Kind::returnToStoreRequired: vm().retryPreviousStore(); break;
        case CollectorBanner::Kind::humanActionRequired: vm().resume(); break;
        case CollectorBanner::Kind::mirrorRequired: vm().retryMirror(); break;
        default: break;
        }
    });
    bannerColumn->addWidget(bannerButton_, 0, Qt::AlignLeft);
    bannerRow->addLayout(bannerColumn, 1);
    bannerCard_->hide();
    column->addWidget(bannerCard_);
    column->addWidget(buildConnectionCard());
    column->addWidget(buildControlCard());
    column->addStretch(1);
    scroll->setWidget(content);
    return scroll;
}

Card* DashboardWindow::buildConnectionCard() {
    auto* card = new Card("连接与权限", "⇄");
    card->setObjectName("card");
    auto row = [card](const QString& title, QLabel*& status, const char* name) {
        auto* line = new QHBoxLayout;
        line->addWidget(makeLabel(title, TextStyle::callout));
        line->addStretch(1);
        status = makeLabel({}, TextStyle::callout);
        status->setObjectName(name);
        line->addWidget(status);
        card->body()->addLayout(line);
    };
    row("屏幕录制", screenRecordingStatus_, "screenRecordingStatus");
    row("辅助功能", accessibilityStatus_, "accessibilityStatus");
    row("iPhone 镜像", mirrorStatus_, "mirrorStatus");
    return card;
}

Card* DashboardWindow::buildControlCard() {
    auto* card = new Card("操作", "⚙");
    auto* body = card->body();

    auto pickerRow = [&](const QString& label, SegmentedPicker* picker) {
        auto* line = new QHBoxLayout;
        line->setSpacing(controlColumnSpacing);
        auto* text = makeLabel(label, TextStyle::body);
        text->setFixedWidth(controlLabelWidth);
        line->addWidget(text);
        line->addWidget(picker, 1);
        picker->setAccessibleName(label);
        body->addLayout(line);
    };
    modePicker_ = new SegmentedPicker({"全自动", "人工确认"});
    modePicker_->setObjectName("modePicker");
    connect(modePicker_, &SegmentedPicker::chosen, this, [this](int i) {
        vm().setInteractionMode(i == 0 ? CollectionInteractionMode::automatic : CollectionInteractionMode::manual);
    });
    pickerRow("采集模式", modePicker_);
    speedPicker_ = new SegmentedPicker({"超速", "高速", "标准"});
    speedPicker_->setObjectName("speedPicker");
    speedPicker_->setToolTip("高速与标准运行中可切换；超速请在开始采集前选择");
    connect(speedPicker_, &SegmentedPicker::chosen, this, [this](int i) {
        const CollectionSpeed speeds[] = {CollectionSpeed::turbo, CollectionSpeed::high, CollectionSpeed::normal};
        vm().setCollectionSpeed(speeds[i]);
    });
    pickerRow("采集速度", speedPicker_);

    filterGroup_ = new QWidget;
    filterGroup_->setObjectName("filterGroup");
    auto* filter = new QVBoxLayout(filterGroup_);
    filter->setContentsMargins(0, 4, 0, 4);
    filter->setSpacing(10);
    filter->addWidget(makeLabel("一级类目默认跳过", TextStyle::caption, palette::secondary()));
    auto* switches = new QHBoxLayout;
    switches->setSpacing(controlColumnSpacing);
    const char* titles[] = {"推荐", "神价", "活动", "预售"};
    const char* names[] = {"skipRecommended", "skipShenjia", "skipActivity", "skipPresale"};
    for (int i = 0; i < 4; ++i) {
        auto* box = new QCheckBox(titles[i]);
        box->setObjectName(names[i]);
        // Four share the column's width: the buttons' text size and a narrow gap keep them whole.
        box->setFont(fontFor(TextStyle::callout));
        box->setStyleSheet("QCheckBox { spacing: 2px; }");
        box->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        connect(box, &QCheckBox::clicked, this, [this, i](bool on) {
            switch (i) {
            case 0: vm().setPrimaryCategorySkipRecommended(on); break;
            case 1: vm().setPrimaryCategorySkipShenjia(on); break;
            case 2: vm().setPrimaryCategorySkipActivity(on); break;
            default: vm().setPrimaryCategorySkipPresale(on); break;
            }
            syncNow();
        });
        skipSwitches_[i] = box;
        switches->addWidget(box, 1, Qt::AlignLeft);
    }
    filter->addLayout(switches);
    body->addWidget(filterGroup_);

    auto* buttons = new QGridLayout;
    buttons->setHorizontalSpacing(controlColumnSpacing);
    buttons->setVerticalSpacing(12);
    startButton_ = makeButton("▶", "开始", "startButton");
    startButton_->setStyleSheet(prominentButtonStyle());
    startButton_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return));
    startButton_->setToolTip("检查权限和镜像后开始采集");
    startButton_->setAccessibleDescription("检查权限和镜像后开始采集");
    pauseButton_ = makeButton("‖", "暂停", "pauseButton");
    resumeButton_ = makeButton("▷", "继续", "resumeButton");
    stopButton_ = makeButton("■", "结束采集", "stopButton");
    stopButton_->setStyleSheet("QPushButton { color: #ff3b30; } QPushButton:disabled { color: #c7c7cc; }");
    calibrateButton_ = makeButton("⊡", "校准区域", "calibrateButton");
    buttons->addWidget(startButton_, 0, 0);
    buttons->addWidget(pauseButton_, 0, 1);
    buttons->addWidget(resumeButton_, 0, 2);
    buttons->addWidget(stopButton_, 1, 0);
    buttons->addWidget(calibrateButton_, 1, 1);
    buttons->addWidget(new QWidget, 1, 2);
    for (int c = 0; c < 3; ++c) buttons->setColumnStretch(c, 1);
    body->addLayout(buttons);
    // Command-Enter on the keypad starts as well.
    auto* enter = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Enter), this);
    connect(enter, &QShortcut::activated, startButton_, [this] {
        if (startButton_->isEnabled()) startButton_->click();
    });
    connect(startButton_, &QPushButton::clicked, this, [this] { vm().start(); });
    connect(pauseButton_, &QPushButton::clicked, this, [this] { vm().pause(); });
    connect(resumeButton_, &QPushButton::clicked, this, [this] { vm().resume(); });
    connect(stopButton_, &QPushButton::clicked, this, [this] { vm().stop(); });
    connect(calibrateButton_, &QPushButton::clicked, this, [this] { vm().beginCalibration(); });

    exportButton_ = makeButton("⇪", "导出 Excel", "exportButton");
    exportButton_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_E));
    connect(exportButton_, &QPushButton::clicked, this, &DashboardWindow::presentExportPanel);
    body->addWidget(exportButton_);

    exportProgressBlock_ = new QWidget;
    exportProgressBlock_->setObjectName("exportProgress");
    auto* progress = new QVBoxLayout(exportProgressBlock_);
    progress->setContentsMargins(0, 0, 0, 0);
    progress->setSpacing(5);
    exportProgressBar_ = new QProgressBar;
    exportProgressBar_->setRange(0, 1000);
    exportProgressBar_->setTextVisible(false);
    exportProgressBar_->setFixedHeight(6);
    progress->addWidget(exportProgressBar_);
    exportProgressText_ = makeLabel({}, TextStyle::caption, palette::secondary());
    exportProgressText_->setObjectName("exportProgressText");
    progress->addWidget(exportProgressText_);
    exportProgressBlock_->hide();
    body->addWidget(exportProgressBlock_);
    return card;
}

QWidget* DashboardWindow::buildRightPanel() {
    auto* panel = new QWidget;
    panel->setObjectName("rightPanel");
    panel->setStyleSheet("QWidget#rightPanel { background: #ececec; }");
    panel->setAutoFillBackground(true);
    auto* column = new QVBoxLayout(panel);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* cards = new QHBoxLayout;
    cards->setContentsMargins(18, 18, 18, 0);
    cards->setSpacing(16);
    cards->setAlignment(Qt::AlignTop);
    cards->addWidget(buildProgressCard(), 1, Qt::AlignTop);
    cards->addWidget(buildStatisticsCard(), 1, Qt::AlignTop);
    column->addLayout(cards);

    auto* tabs = new QHBoxLayout;
    tabs->setContentsMargins(18, 18, 18, 18);
    tabTitle_ = makeLabel(tabTitle(tab_), TextStyle::headline);
    tabTitle_->setObjectName("tabTitle");
    tabs->addWidget(tabTitle_);
    tabs->addStretch(1);
    tabPicker_ = new SegmentedPicker({"最近识别商品", "明细日志", "采集记录"});
    tabPicker_->setObjectName("tabPicker");
    tabPicker_->setFixedWidth(330);
    tabPicker_->setSelected(0);
    connect(tabPicker_, &SegmentedPicker::chosen, this,
            [this](int i) { setRightPanelTab(static_cast<RightPanelTab>(i)); });
    tabs->addWidget(tabPicker_);
    column->addLayout(tabs);

    tabStack_ = new QStackedWidget;
    tabStack_->addWidget(buildProductsTab());
    tabStack_->addWidget(buildLogsTab());
    tabStack_->addWidget(buildHistoryTab());
    column->addWidget(tabStack_, 1);
    return panel;
}

Card* DashboardWindow::buildProgressCard() {
    auto* card = new Card("采集进度", "☰");
    card->setFixedHeight(190);
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(18);
    grid->setVerticalSpacing(10);
    const char* titles[] = {"门店", "状态", "一级分类", "二级分类", "当前任务累计采集时间"};
    for (int i = 0; i < 5; ++i) {
        auto* cell = new QWidget;
        auto* stack = new QVBoxLayout(cell);
        stack->setContentsMargins(0, 0, 0, 0);
        stack->setSpacing(3);
        stack->addWidget(makeLabel(titles[i], TextStyle::caption, palette::secondary()));
        auto* value = new ElidingLabel;
        value->setFont(fontFor(TextStyle::callout, QFont::Medium));
        value->setObjectName(QString("progressValue%1").arg(i));
        value->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        value->setProperty("title", QString(titles[i]));
        stack->addWidget(value);
        progressValues_[i] = value;
        if (i < 4)
            grid->addWidget(cell, i / 2, i % 2);
        else
            grid->addWidget(cell, 2, 0, 1, 2);
    }
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);
    card->body()->addLayout(grid);
    return card;
}

Card* DashboardWindow::buildStatisticsCard() {
    statisticsCard_ = new Card("实时统计", "▤");
    statisticsCard_->setObjectName("card");
    auto* body = new QVBoxLayout;
    body->setSpacing(10);
    auto statistic = [this](QHBoxLayout* row, int index, const QString& label) {
        auto* stack = new QVBoxLayout;
        stack->setSpacing(3);
        auto* value = makeLabel({}, TextStyle::title3, QColor(), QFont::DemiBold);
        value->setObjectName(QString("statisticValue%1").arg(index));
        statisticValues_[index] = value;
        stack->addWidget(value);
        stack->addWidget(makeLabel(label, TextStyle::caption, palette::secondary()));
        row->addLayout(stack);
    };
    auto* first = new QHBoxLayout;
    first->setSpacing(14);
    statistic(first, 0, "商品");
    statistic(first, 1, "分类");
    statistic(first, 2, "成功屏平均处理");
    statistic(first, 3, "采集100品耗时");
    first->addStretch(1);
    body->addLayout(first);
    body->addWidget(makeDivider());
    auto* second = new QHBoxLayout;
    second->setSpacing(36);
    statistic(second, 4, "CPU");
    statistic(second, 5, "内存");
    second->addStretch(1);
    body->addLayout(second);
    turboBlock_ = new QWidget;
    auto* turbo = new QHBoxLayout(turboBlock_);
    turbo->setContentsMargins(0, 0, 0, 0);
    turbo->setSpacing(18);
    const char* labels[] = {"当前分类扫描", "识别进度", "超速阶段"};
    for (int i = 0; i < 3; ++i) {
        auto* stack = new QVBoxLayout;
        stack->setSpacing(2);
        turboValues_[i] = makeLabel({}, TextStyle::caption, QColor(), QFont::DemiBold);
        stack->addWidget(turboValues_[i]);
        stack->addWidget(makeLabel(labels[i], TextStyle::caption2, palette::secondary()));
        turbo->addLayout(stack);
    }
    turbo->addStretch(1);
    body->addWidget(turboBlock_);
    statisticsCard_->body()->addLayout(body);
    return statisticsCard_;
}

QWidget* DashboardWindow::buildProductsTab() {
    auto* tab = new QWidget;
    auto* column = new QVBoxLayout(tab);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* header = new QHBoxLayout;
    header->setContentsMargins(18, 0, 18, 8);
    header->addWidget(makeLabel("最多显示最近 50 条。每秒刷新频率有节流，非实时逐条推送。", TextStyle::caption, palette::secondary()));
    header->addStretch(1);
    deleteAllButton_ = new QPushButton("全部删除");
    deleteAllButton_->setObjectName("deleteAllButton");
    deleteAllButton_->setFlat(true);
    deleteAllButton_->setStyleSheet("QPushButton { color: #ff3b30; border: none; } QPushButton:disabled { color: #c7c7cc; }");
    connect(deleteAllButton_, &QPushButton::clicked, this, &DashboardWindow::confirmClearCurrentRun);
    header->addWidget(deleteAllButton_);
    header->addSpacing(6);
    productCount_ = makeLabel({}, TextStyle::caption, palette::secondary());
    productCount_->setObjectName("productCount");
    productCount_->setFont(fontFor(TextStyle::caption, QFont::Normal, true));
    header->addWidget(productCount_);
    column->addLayout(header);
    column->addWidget(makeDivider());
    productsStack_ = new QStackedWidget;
    productsStack_->addWidget(new EmptyState("☐", "暂无商品", "连接 iPhone 镜像并点击“开始”，识别结果会显示在这里。"));
    productsScroll_ = new QScrollArea;
    productsScroll_->setWidgetResizable(true);
    productsScroll_->setFrameShape(QFrame::NoFrame);
    productsScroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    productsStack_->addWidget(productsScroll_);
    column->addWidget(productsStack_, 1);
    return tab;
}

QWidget* DashboardWindow::buildLogsTab() {
    logsStack_ = new QStackedWidget;
    logsStack_->addWidget(new EmptyState("⌕", "暂无日志", "采集运行期间的明细日志会在此显示。"));
    return logsStack_;
}

QWidget* DashboardWindow::buildHistoryTab() {
    auto* tab = new QWidget;
    auto* column = new QVBoxLayout(tab);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* search = new QHBoxLayout;
    search->setContentsMargins(18, 0, 18, 12);
    search->setSpacing(10);
    historySearch_ = new QLineEdit;
    historySearch_->setObjectName("historySearch");
    historySearch_->setPlaceholderText("搜索门店");
    connect(historySearch_, &QLineEdit::textChanged, this, [this](const QString& text) {
        historyStoreQuery_ = text;
        loadHistory();
    });
    search->addWidget(historySearch_, 1);
    historyCount_ = makeLabel({}, TextStyle::caption, palette::secondary());
    historyCount_->setFont(fontFor(TextStyle::caption, QFont::Normal, true));
    search->addWidget(historyCount_);
    column->addLayout(search);
    column->addWidget(makeDivider());
    historyStack_ = new QStackedWidget;
    historyError_ = new EmptyState("⚠", "采集记录加载失败", {}, "重新加载");
    connect(historyError_->actionButton(), &QPushButton::clicked, this, &DashboardWindow::loadHistory);
    historyStack_->addWidget(historyError_);
    historyStack_->addWidget(new EmptyState("⟲", "未找到匹配的采集记录", "清空搜索内容可查看全部门店。"));
    column->addWidget(historyStack_, 1);
    return tab;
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

void DashboardWindow::setRightPanelTab(RightPanelTab tab) {
    const bool changed = tab != tab_;
    tab_ = tab;
    tabTitle_->setText(tabTitle(tab));
    tabPicker_->setSelected(static_cast<int>(tab));
    tabStack_->setCurrentIndex(static_cast<int>(tab));
    if (changed && tab == RightPanelTab::history) loadHistory();
}

void DashboardWindow::loadHistory() {
    const std::string query = historyStoreQuery_.toStdString();
    vm().refreshCollectionHistory(query);
}

void DashboardWindow::presentExportPanel() {
    const QString path = QFileDialog::getSaveFileName(this, "导出采集结果", QDir::home().filePath(defaultExportFileName()),
                                                      "Excel 工作簿 (*.xlsx)");
    if (path.isEmpty()) return;
    vm().exportTo(std::filesystem::path(path.toStdString()));
}

void DashboardWindow::presentHistoryExportPanel(const CollectionRunHistoryItem& item) {
    const QString name = qs(item.defaultExportFileName());
    const QString path =
        QFileDialog::getSaveFileName(this, "导出历史采集记录", QDir::home().filePath(name), "Excel 工作簿 (*.xlsx)");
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
    const TurboFigures figures = turboFigures(s.turboProgress);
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

void DashboardWindow::renderProducts(const AppViewModelSnapshot& s) {
    productCount_->setText(QString::number(s.recentProducts.size()) + " 条");
    deleteAllButton_->setEnabled(!s.recentProducts.empty() && !s.isDeletingProducts);
    productsStack_->setCurrentIndex(s.recentProducts.empty() ? 0 : 1);
    const bool sameList = last_ && last_->recentProductSections == s.recentProductSections;
    if (sameList && last_->isDeletingProducts == s.isDeletingProducts) return;
    if (!sameList) {
        auto* list = new QWidget;
        auto* column = new QVBoxLayout(list);
        column->setContentsMargins(18, 0, 18, 0);
        column->setSpacing(0);
        for (const auto& section : s.recentProductSections) {
            auto* title = makeLabel(qs(section.title), TextStyle::subheadline, palette::secondary(), QFont::DemiBold);
            title->setContentsMargins(0, 14, 0, 6);
            column->addWidget(title);
            for (const auto& product : section.products) {
                auto* row = new ProductRow(product, [this, product] { vm().deleteProduct(product); });
                row->setObjectName(qs(product.id));
                column->addWidget(row);
                auto* divider = makeDivider();
                divider->setContentsMargins(94, 0, 0, 0);
                auto* indent = new QWidget;
                auto* indentRow = new QHBoxLayout(indent);
                indentRow->setContentsMargins(94, 0, 0, 0);
                indentRow->addWidget(divider);
                column->addWidget(indent);
            }
        }
        column->addStretch(1);
        productsScroll_->setWidget(list);  // deletes the previous list
        productsList_ = list;
    }
    productsList_->setEnabled(!s.isDeletingProducts);

    // Follow the newest product once the list has been shown.
    const std::optional<RecentProduct> first =
        s.recentProducts.empty() ? std::nullopt : std::optional<RecentProduct>(s.recentProducts.front());
    const bool appeared = last_.has_value() && !last_->recentProducts.empty();
    if (first && appeared && first != shownFirstProduct_) {
        const QString id = qs(first->id);
        QPointer<QScrollArea> scroll = productsScroll_;
        QTimer::singleShot(0, this, [scroll, id] {
            if (!scroll || !scroll->widget()) return;
            if (auto* row = scroll->widget()->findChild<QWidget*>(id)) scroll->verticalScrollBar()->setValue(row->y());
        });
    }
    shownFirstProduct_ = first;
}

void DashboardWindow::renderLogs(const AppViewModelSnapshot& s) {
    logsStack_->setCurrentIndex(s.recentLogEntries.empty() ? 0 : 1);
    if (last_ && last_->recentLogEntries == s.recentLogEntries && logsList_) return;
    if (s.recentLogEntries.empty()) return;
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    auto* list = new QWidget;
    auto* column = new QVBoxLayout(list);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    for (const auto& entry : s.recentLogEntries) {
        column->addWidget(new LogEntryRow(entry));
        column->addWidget(makeDivider());
    }
    column->addStretch(1);
    scroll->setWidget(list);
    if (logsList_) {
        logsStack_->removeWidget(logsList_);
        logsList_->deleteLater();
    }
    logsList_ = scroll;
    logsStack_->addWidget(scroll);
    logsStack_->setCurrentIndex(1);
}

QWidget* DashboardWindow::historyCard(const CollectionRunHistoryItem& item, const AppViewModelSnapshot& s) {
    auto* card = new QFrame;
    card->setObjectName("historyCard");
    card->setStyleSheet("QFrame#historyCard { background: #ffffff; border: 1px solid rgba(60,60,67,0.25); border-radius: 10px; }");
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(14, 14, 14, 14);
    column->setSpacing(10);
    auto* top = new QHBoxLayout;
    top->addWidget(makeLabel(item.storeName.empty() ? QString("未命名门店") : qs(item.storeName), TextStyle::headline));
    top->addStretch(1);
    const QColor colour = historyBadgeColor(item.displayState);
    auto* badge = makeLabel(historyBadgeText(item.displayState), TextStyle::caption, colour, QFont::DemiBold);
    badge->setStyleSheet(QString("QLabel { color: %1; background: rgba(%2,%3,%4,0.12); border-radius: 9px; padding: 4px 8px; }")
                             .arg(colour.name())
                             .arg(colour.red())
                             .arg(colour.green())
                             .arg(colour.blue()));
    top->addWidget(badge);
    column->addLayout(top);

    auto* bottom = new QHBoxLayout;
    bottom->setSpacing(24);
    const QLocale chinese(QLocale::Chinese, QLocale::China);
    auto date = [&](double t) {
        return chinese.toString(QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(t * 1000)), "yyyy年M月d日 HH:mm");
    };
    const std::pair<QString, QString> metrics[] = {{"开始", date(item.startedAt)},
                                                    {"最后采集", date(item.updatedAt)},
                                                    {"商品", QString::number(item.productCount)},
                                                    {"分类", QString::number(item.categoryCount)},
                                                    {"采集时长", qs(ActiveCollectionTimer::formatted(item.activeDuration))}};
    for (const auto& [title, value] : metrics) {
        auto* stack = new QVBoxLayout;
        stack->setSpacing(2);
        stack->addWidget(makeLabel(title, TextStyle::caption2, palette::secondary()));
        auto* v = makeLabel(value, TextStyle::caption);
        v->setFont(fontFor(TextStyle::caption, QFont::Normal, true));
        stack->addWidget(v);
        bottom->addLayout(stack);
    }
    bottom->addStretch(1);
    bottom->addSpacing(8);
    const bool isThis = [&](const std::optional<Uuid>& id) { return id && *id == item.runID; }(s.historyContinuingRunID);
    const bool isPrepared = s.preparedHistoryRunID && *s.preparedHistoryRunID == item.runID;
    if (item.canContinueCollection()) {
        auto* next = new QPushButton(isThis ? "正在载入…" : isPrepared ? "已载入" : "继续采集");
        next->setObjectName("historyContinueButton");
        next->setStyleSheet(prominentButtonStyle());
        next->setAccessibleName("继续采集");
        next->setToolTip(isPrepared ? "该任务已载入，请点击左侧“开始”继续采集"
                                    : s.canPrepareHistoryRunContinuation ? "载入该任务，随后点击左侧“开始”继续采集"
                                                                         : "当前采集状态不可切换任务");
        next->setEnabled(s.canPrepareHistoryRunContinuation && !s.historyContinuingRunID && !isPrepared);
        connect(next, &QPushButton::clicked, this, [this, item] {
            auto loaded = std::make_shared<bool>(false);
            auto handle = vm().prepareHistoryRunContinuation(item, historyStoreQuery_.toStdString(), loaded);
            // The answer arrives with the view model's publication; switch tabs on the UI thread then.
            QPointer<DashboardWindow> self = this;
            auto* poll = new QTimer(this);
            connect(poll, &QTimer::timeout, this, [self, poll, handle, loaded] {
                if (!handle.isFinished()) return;
                poll->deleteLater();
                if (self && *loaded) self->setRightPanelTab(RightPanelTab::products);
            });
            poll->start(50);
        });
        bottom->addWidget(next);
    }
    const bool exportingThis = s.historyExportingRunID && *s.historyExportingRunID == item.runID;
    auto* exportButton = new QPushButton(exportingThis ? "正在导出…" : "导出 Excel");
    exportButton->setObjectName("historyExportButton");
    exportButton->setEnabled(item.canExport() && s.exportStatus.kind != ExportStatus::Kind::exporting);
    connect(exportButton, &QPushButton::clicked, this, [this, item] { presentHistoryExportPanel(item); });
    bottom->addWidget(exportButton);
    const bool deletingThis = s.historyDeletingRunID && *s.historyDeletingRunID == item.runID;
    auto* remove = new QPushButton(deletingThis ? "…" : "✕");
    remove->setObjectName("historyDeleteButton");
    remove->setAccessibleName("删除采集记录");
    remove->setFixedWidth(36);
    if (item.canDelete()) {
        remove->setStyleSheet("QPushButton { color: #ff3b30; }");
        remove->setEnabled(!s.historyDeletingRunID);
        remove->setToolTip("删除这条采集记录");
    } else {
        remove->setEnabled(false);
        remove->setToolTip("进行中的任务需先结束采集");
    }
    connect(remove, &QPushButton::clicked, this, [this, item] { confirmHistoryDeletion(item); });
    bottom->addWidget(remove);
    column->addLayout(bottom);
    return card;
}

void DashboardWindow::renderHistory(const AppViewModelSnapshot& s) {
    historyCount_->setText(QString::number(s.collectionHistory.size()) + " 条");
    if (s.collectionHistoryError) {
        historyError_->setDescription(qs(*s.collectionHistoryError));
        historyStack_->setCurrentIndex(0);
        return;
    }
    if (s.collectionHistory.empty()) {
        historyStack_->setCurrentIndex(1);
        return;
    }
    const bool same = last_ && historyList_ && last_->collectionHistory == s.collectionHistory &&
                      last_->historyExportingRunID == s.historyExportingRunID &&
                      last_->historyDeletingRunID == s.historyDeletingRunID &&
                      last_->historyContinuingRunID == s.historyContinuingRunID &&
                      last_->preparedHistoryRunID == s.preparedHistoryRunID &&
                      last_->canPrepareHistoryRunContinuation == s.canPrepareHistoryRunContinuation &&
                      (last_->exportStatus.kind == ExportStatus::Kind::exporting) ==
                          (s.exportStatus.kind == ExportStatus::Kind::exporting);
    if (!same) {
        auto* scroll = new QScrollArea;
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        auto* list = new QWidget;
        auto* column = new QVBoxLayout(list);
        column->setContentsMargins(18, 18, 18, 18);
        column->setSpacing(10);
        for (const auto& item : s.collectionHistory) column->addWidget(historyCard(item, s));
        column->addStretch(1);
        scroll->setWidget(list);
        int value = 0;
        if (historyList_) {
            value = static_cast<QScrollArea*>(historyList_)->verticalScrollBar()->value();
            historyStack_->removeWidget(historyList_);
            historyList_->deleteLater();
        }
        historyList_ = scroll;
        historyStack_->addWidget(scroll);
        scroll->verticalScrollBar()->setValue(value);
    }
    historyStack_->setCurrentWidget(historyList_);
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
