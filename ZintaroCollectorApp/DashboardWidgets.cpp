#include "DashboardWidgets.hpp"

#include <QButtonGroup>
#include <QGridLayout>
#include <QGuiApplication>
#include <QMessageBox>
#include <QProxyStyle>
#include <QScrollArea>
#include <QScrollBar>
#include <QFile>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <webp/decode.h>

#include "DashboardTexts.hpp"

namespace zintaro::shell {

QFont fontFor(TextStyle style, QFont::Weight weight, bool monospaced) {
    QFont font = monospaced ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : QFont();
    // Sizes are screen pixels at scale 1.
    int size = 13;
    switch (style) {
    case TextStyle::body: size = 13; break;
    case TextStyle::callout: size = 12; break;
    case TextStyle::caption: size = 10; break;
    case TextStyle::caption2: size = 10; break;
    case TextStyle::subheadline: size = 11; break;
    case TextStyle::headline: size = 13; weight = std::max(weight, QFont::DemiBold); break;
    case TextStyle::title2: size = 17; break;
    case TextStyle::title3: size = 15; break;
    }
    font.setPixelSize(size);
    font.setWeight(weight);
    return font;
}

void setLabelColour(QLabel* label, const QColor& colour) {
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, colour);
    label->setPalette(p);
}

QLabel* makeLabel(const QString& text, TextStyle style, const QColor& colour, QFont::Weight weight) {
    auto* label = new QLabel(text);
    label->setFont(fontFor(style, weight));
    label->setTextFormat(Qt::PlainText);
    if (colour.isValid()) setLabelColour(label, colour);
    return label;
}

const char* prominentButtonStyle() {
    return "QPushButton { background: #007aff; color: white; border: none; border-radius: 5px; padding: 5px 10px; }"
           "QPushButton:disabled { background: #a9cdf5; color: #eef4fb; }";
}

namespace {
class OverlayScrollBarStyle final : public QProxyStyle {
public:
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* data) const override {
        if (hint == SH_ScrollBar_Transient) return 1;
        return QProxyStyle::styleHint(hint, option, widget, data);
    }
};
}  // namespace

SymbolButton::SymbolButton(const QString& glyph, const QString& title, QWidget* parent)
    : QPushButton(parent), glyph_(glyph), title_(title) {
    fit();
}

void SymbolButton::setTitle(const QString& title) {
    title_ = title;
    fit();
}

void SymbolButton::resizeEvent(QResizeEvent* event) {
    QPushButton::resizeEvent(event);
    fit();
}

void SymbolButton::fit() {
    const QString full = glyph_ + " " + title_;
    // Room for the frame and padding the style draws around the label.
    const int room = width() - 8;
    setText(fontMetrics().horizontalAdvance(full) <= room ? full : title_);
}

void overlayScrollIndicators(QAbstractScrollArea* area) {
    for (QScrollBar* bar : {area->verticalScrollBar(), area->horizontalScrollBar()}) {
        auto* style = new OverlayScrollBarStyle;
        style->setParent(bar);
        bar->setStyle(style);
    }
}

void keepTitleVisible(QMessageBox* box) {
    // The window manager's title font is not known here: the dialog font with room to spare
    // for the title bar's icon and buttons.
    QString title = box->windowTitle();
    if (!QGuiApplication::applicationDisplayName().isEmpty() && QGuiApplication::applicationDisplayName() != title)
        title += " \u2014 " + QGuiApplication::applicationDisplayName();
    QFont font = box->font();
    font.setPixelSize(std::max(font.pixelSize(), 14));
    font.setBold(true);
    const int width = QFontMetrics(font).horizontalAdvance(title) + 160;
    if (auto* grid = qobject_cast<QGridLayout*>(box->layout()))
        grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Expanding), grid->rowCount(), 0, 1,
                      grid->columnCount());
}

QFrame* makeDivider() {
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFixedHeight(1);
    line->setStyleSheet("background: rgba(60,60,67,0.22); border: none;");
    return line;
}

void ElidingLabel::setFullText(const QString& text, bool withToolTip) {
    full_ = text;
    setToolTip(withToolTip ? text : QString());
    elide();
}

void ElidingLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    elide();
}

void ElidingLabel::elide() { setText(fontMetrics().elidedText(full_, Qt::ElideRight, std::max(width(), 1))); }

Card::Card(const QString& title, const QString& glyph, QWidget* parent) : QFrame(parent) {
    setObjectName("card");
    setStyleSheet("QFrame#card { background: #ececec; border: 1px solid rgba(60,60,67,0.25); border-radius: 12px; }");
    body_ = new QVBoxLayout(this);
    body_->setContentsMargins(14, 14, 14, 14);
    body_->setSpacing(12);
    body_->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    body_->addWidget(makeLabel(glyph + "  " + title, TextStyle::headline));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

SegmentedPicker::SegmentedPicker(const QStringList& titles, QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    for (int i = 0; i < titles.size(); ++i) {
        auto* button = new QPushButton(titles[i]);
        button->setCheckable(true);
        button->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        button->setMinimumHeight(22);
        button->setFont(fontFor(TextStyle::callout));
        button->setStyleSheet(
            "QPushButton { border: 1px solid #c7c7cc; background: #ffffff; padding: 2px 0px; }"
            "QPushButton:checked { background: #007aff; color: white; border-color: #007aff; }"
            "QPushButton:disabled { color: #aeaeb2; }"
            "QPushButton:checked:disabled { background: #9cc3ef; color: #f2f2f7; }");
        connect(button, &QPushButton::clicked, this, [this, i] {
            setSelected(selected_);  // the published value decides
            emit chosen(i);
        });
        row->addWidget(button, 1);
        buttons_.push_back(button);
    }
}

void SegmentedPicker::setSelected(int index) {
    selected_ = index;
    for (size_t i = 0; i < buttons_.size(); ++i) buttons_[i]->setChecked(static_cast<int>(i) == index);
}

EmptyState::EmptyState(const QString& glyph, const QString& title, const QString& description, const QString& action,
                       QWidget* parent)
    : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->addStretch(1);
    auto* icon = makeLabel(glyph, TextStyle::title2, palette::secondary());
    QFont big = icon->font();
    big.setPointSizeF(28);
    icon->setFont(big);
    icon->setAlignment(Qt::AlignCenter);
    column->addWidget(icon);
    auto* heading = makeLabel(title, TextStyle::title3, QColor(), QFont::DemiBold);
    heading->setAlignment(Qt::AlignCenter);
    column->addWidget(heading);
    description_ = makeLabel(description, TextStyle::callout, palette::secondary());
    description_->setAlignment(Qt::AlignCenter);
    description_->setWordWrap(true);
    column->addWidget(description_);
    if (!action.isEmpty()) {
        action_ = new QPushButton(action);
        auto* row = new QHBoxLayout;
        row->addStretch(1);
        row->addWidget(action_);
        row->addStretch(1);
        column->addLayout(row);
    }
    column->addStretch(1);
}

void EmptyState::setDescription(const QString& text) { description_->setText(text); }

namespace {

QImage loadPicture(const std::filesystem::path& path) {
    QFile file(QString::fromStdString(path.string()));
    if (path.empty() || !file.open(QIODevice::ReadOnly)) return {};
    const QByteArray bytes = file.readAll();
    int width = 0, height = 0;
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.constData());
    if (WebPGetInfo(data, static_cast<size_t>(bytes.size()), &width, &height)) {
        QImage image(width, height, QImage::Format_ARGB32);
        if (WebPDecodeBGRAInto(data, static_cast<size_t>(bytes.size()), image.bits(), static_cast<size_t>(image.sizeInBytes()),
                               static_cast<int>(image.bytesPerLine())))
            return image;
        return {};
    }
    return QImage::fromData(bytes);
}

class Thumbnail : public QWidget {
public:
    explicit Thumbnail(QImage image) : image_(std::move(image)) { setFixedSize(62, 62); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        QPainterPath clip;
        clip.addRoundedRect(QRectF(rect()), 9, 9);
        painter.setClipPath(clip);
        if (!image_.isNull()) {
            // Scale to fill, keep the aspect ratio, clip the overflow.
            const QSizeF scaled = QSizeF(image_.size()).scaled(QSizeF(size()), Qt::KeepAspectRatioByExpanding);
            painter.drawImage(QRectF((width() - scaled.width()) / 2, (height() - scaled.height()) / 2, scaled.width(),
                                     scaled.height()),
                              image_);
            return;
        }
        QColor fill = palette::secondary();
        fill.setAlphaF(0.12);
        painter.fillRect(rect(), fill);
        painter.setPen(palette::secondary());
        painter.drawText(rect(), Qt::AlignCenter, "▨");
    }

private:
    QImage image_;
};

QLabel* capsule(const QString& text, const QFont& font, const QColor& foreground, const QColor& fill, int h, int v) {
    auto* label = new QLabel(text);
    label->setFont(font);
    label->setStyleSheet(QString("QLabel { color: %1; background: rgba(%2,%3,%4,%5); border-radius: 8px; padding: %6px %7px; }")
                             .arg(foreground.name())
                             .arg(fill.red())
                             .arg(fill.green())
                             .arg(fill.blue())
                             .arg(fill.alphaF())
                             .arg(v)
                             .arg(h));
    return label;
}

QString salesText(const RecentProduct& product) {
    if (product.salesCount) return "销量 " + QString::number(*product.salesCount);
    if (product.salesRaw) return qs(*product.salesRaw);
    return {};
}

}  // namespace

QString ProductRow::accessibilityText(const RecentProduct& product) {
    QString category = "一级分类：" + qs(product.primaryCategory);
    if (product.secondaryCategory) category += "，二级分类：" + qs(*product.secondaryCategory);
    const QString price = product.activityPriceCents
                              ? "活动价 " + moneyText(*product.activityPriceCents) + "，原价 " + moneyText(product.regularPriceCents)
                              : "原价 " + moneyText(product.regularPriceCents);
    QString text = qs(product.name) + "，" + category + "，" + price;
    const QString sales = salesText(product);
    if (!sales.isEmpty()) text += "，" + sales;
    return text;
}

ProductRow::ProductRow(const RecentProduct& product, std::function<void()> onDelete, QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 12, 0, 12);
    row->setSpacing(14);
    row->addWidget(new Thumbnail(loadPicture(product.imageURL)));

    auto* text = new QWidget;
    text->setAccessibleName(accessibilityText(product));
    auto* lines = new QVBoxLayout(text);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(6);
    auto* title = new QHBoxLayout;
    auto* name = new ElidingLabel;
    name->setFont(fontFor(TextStyle::headline));
    name->setFullText(qs(product.name), false);
    name->setMinimumWidth(40);
    name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    title->addWidget(name, 1);
    const QColor badgeColour = product.confidence < 0.8 ? palette::orange() : palette::secondary();
    QColor badgeFill = palette::secondary();
    badgeFill.setAlphaF(0.1);
    title->addWidget(capsule(QString::number(percentOf(product.confidence)) + "%", fontFor(TextStyle::caption, QFont::Normal, true),
                             badgeColour, badgeFill, 7, 3));
    lines->addLayout(title);

    auto* detail = new QHBoxLayout;
    detail->setSpacing(10);
    detail->addWidget(makeLabel("一级分类：" + qs(product.primaryCategory), TextStyle::callout, palette::secondary()));
    if (product.secondaryCategory)
        detail->addWidget(makeLabel("二级分类：" + qs(*product.secondaryCategory), TextStyle::callout, palette::secondary()));
    auto* price = new QHBoxLayout;
    price->setSpacing(5);
    if (product.activityPriceCents) {
        price->addWidget(makeLabel("活动价 " + moneyText(*product.activityPriceCents), TextStyle::callout, palette::red(), QFont::DemiBold));
        price->addWidget(makeLabel("原价 " + moneyText(product.regularPriceCents), TextStyle::callout, palette::secondary()));
    } else {
        price->addWidget(makeLabel("原价 " + moneyText(product.regularPriceCents), TextStyle::callout, palette::red(), QFont::DemiBold));
    }
    detail->addLayout(price);
    const QString sales = salesText(product);
    if (!sales.isEmpty()) detail->addWidget(makeLabel(sales, TextStyle::callout, palette::secondary()));
    detail->addStretch(1);
    lines->addLayout(detail);
    row->addWidget(text, 1);

    auto* remove = new QPushButton("✕");
    remove->setObjectName("deleteProductButton");
    remove->setFlat(true);
    remove->setStyleSheet("QPushButton { color: #ff3b30; border: none; background: transparent; }");
    remove->setToolTip("删除这条商品");
    remove->setAccessibleName("删除 " + qs(product.name));
    connect(remove, &QPushButton::clicked, this, [onDelete] { if (onDelete) onDelete(); });
    row->addWidget(remove);
}

LogEntryRow::LogEntryRow(const CollectionLogEntry& entry, QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 9, 14, 9);
    row->setSpacing(12);
    auto* time = makeLabel(localTime(entry.createdAt, "yyyy-MM-dd HH:mm:ss.zzz"), TextStyle::caption, palette::secondary());
    time->setFont(fontFor(TextStyle::caption, QFont::Normal, true));
    row->addWidget(time, 0, Qt::AlignTop);
    const QColor colour = levelColor(entry.level);
    QColor fill = colour;
    fill.setAlphaF(0.12);
    auto* badge = capsule(qs(entry.level).toUpper(), fontFor(TextStyle::caption2, QFont::DemiBold, true), colour, fill, 6, 3);
    badge->setAlignment(Qt::AlignCenter);
    auto* badgeFrame = new QWidget;
    badgeFrame->setFixedWidth(54);
    auto* badgeLayout = new QHBoxLayout(badgeFrame);
    badgeLayout->setContentsMargins(0, 0, 0, 0);
    badgeLayout->addWidget(badge, 0, Qt::AlignHCenter);
    row->addWidget(badgeFrame, 0, Qt::AlignTop);
    // At most three lines: the label is given the height of three.
    auto* message = makeLabel(qs(entry.compactMessage()), TextStyle::callout);
    message->setWordWrap(true);
    message->setMaximumHeight(QFontMetrics(message->font()).lineSpacing() * 3);
    message->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    row->addWidget(message, 1);
}

}  // namespace zintaro::shell
