// The dashboard's left column: the banner card, the connection card and the control card.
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

}  // namespace zintaro::shell
