#include "StoreRunConflictSheet.hpp"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "DashboardTexts.hpp"
#include "DashboardWidgets.hpp"

namespace zintaro::shell {

StoreRunConflictSheet::StoreRunConflictSheet(Actions actions, QWidget* parent)
    : QDialog(parent), actions_(std::move(actions)) {
    setObjectName("storeRunConflictSheet");
    setWindowTitle("发现未完成的旧门店任务");
    setWindowModality(Qt::WindowModal);
    setFixedWidth(480);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(18);
    column->setSizeConstraint(QLayout::SetFixedSize);

    auto* title = new QLabel("发现未完成的旧门店任务");
    title->setFont(fontFor(TextStyle::title2, QFont::DemiBold));
    column->addWidget(title);

    auto* explanation = new QLabel("当前门店与上次任务不同。请选择继续旧任务，或为当前门店创建完全独立的新任务。");
    explanation->setWordWrap(true);
    explanation->setFont(fontFor(TextStyle::body));
    explanation->setFixedWidth(480 - 48);
    explanation->setStyleSheet("color: #6e6e73;");
    column->addWidget(explanation);

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(18);
    grid->setVerticalSpacing(10);
    const char* labels[] = {"旧任务门店", "当前门店", "已有商品", "最后采集"};
    QLabel** values[] = {&previousStore_, &currentStore_, &productCount_, &lastCollected_};
    for (int row = 0; row < 4; ++row) {
        auto* label = new QLabel(labels[row]);
        label->setStyleSheet("color: #6e6e73;");
        label->setFont(fontFor(TextStyle::body));
        *values[row] = new QLabel;
        (*values[row])->setFont(fontFor(TextStyle::body));
        grid->addWidget(label, row, 0, Qt::AlignLeft);
        grid->addWidget(*values[row], row, 1, Qt::AlignLeft);
    }
    grid->setColumnStretch(1, 1);
    column->addLayout(grid);

    auto* buttons = new QHBoxLayout;
    auto* cancel = new QPushButton("取消");
    cancel->setObjectName("conflictCancelButton");
    cancel->setAutoDefault(false);
    auto* continuePrevious = new QPushButton("继续旧店");
    continuePrevious->setObjectName("conflictContinueButton");
    continuePrevious->setAutoDefault(false);
    auto* startNew = new QPushButton("开始新店");
    startNew->setObjectName("conflictStartNewButton");
    startNew->setAutoDefault(false);
    startNew->setStyleSheet(prominentButtonStyle());
    buttons->addWidget(cancel);
    buttons->addStretch(1);
    buttons->addWidget(continuePrevious);
    buttons->addWidget(startNew);
    column->addLayout(buttons);

    connect(cancel, &QPushButton::clicked, this, [this] { if (actions_.cancel) actions_.cancel(); });
    connect(continuePrevious, &QPushButton::clicked, this, [this] { if (actions_.continuePrevious) actions_.continuePrevious(); });
    connect(startNew, &QPushButton::clicked, this, [this] { if (actions_.startNew) actions_.startNew(); });
}

void StoreRunConflictSheet::present(const StoreRunConflict& conflict) {
    previousStore_->setText(qs(conflict.resumable.storeName));
    currentStore_->setText(qs(conflict.currentStoreName));
    productCount_->setText(QString::number(conflict.existingProductCount) + " 个");
    lastCollected_->setText(localTime(conflict.resumable.checkpoint.committedAt, "yyyy-MM-dd HH:mm"));
    if (!isVisible()) QDialog::open();
}

void StoreRunConflictSheet::reject() {
    if (actions_.cancel) actions_.cancel();
}

}  // namespace zintaro::shell
