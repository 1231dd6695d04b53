// The dashboard's right panel: progress and statistics cards and the products, logs and history tabs.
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

static QString tabTitle(RightPanelTab tab) {
    switch (tab) {
    case RightPanelTab::products: return "最近识别商品";
    case RightPanelTab::logs: return "明细日志";
    case RightPanelTab::history: return "采集记录";
    }
    return {};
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

void DashboardWindow::setRightPanelTab(RightPanelTab tab) {
    const bool changed = tab != tab_;
    tab_ = tab;
    tabTitle_->setText(tabTitle(tab));
    tabPicker_->setSelected(static_cast<int>(tab));
    tabStack_->setCurrentIndex(static_cast<int>(tab));
    if (changed && tab == RightPanelTab::history) loadHistory();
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

}  // namespace zintaro::shell
