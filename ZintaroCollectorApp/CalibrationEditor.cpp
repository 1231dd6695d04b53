#include "CalibrationEditor.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "DashboardTexts.hpp"
#include "DashboardWidgets.hpp"

namespace zintaro::shell {

namespace {

double clampedOrigin(double origin, double delta, double size) {
    double value = origin + delta;
    if (std::isnan(value)) value = 0;
    return std::min(std::max(value, 0.0), 1.0 - size);
}

double clampedSize(double size, double delta, double origin) {
    double value = size + delta;
    if (std::isnan(value)) value = 0.08;
    return std::min(std::max(value, 0.08), 1.0 - origin);
}

}  // namespace

CalibrationProfile CalibrationInteraction::updated(const CalibrationProfile& profile, double dx, double dy) const {
    CalibrationProfile result = profile;
    NormalizedRect& r = region == CalibrationRegion::category ? result.categoryRegion : result.listRegion;
    if (kind == Kind::move) {
        r.x = clampedOrigin(r.x, dx, r.width);
        r.y = clampedOrigin(r.y, dy, r.height);
    } else {
        r.width = clampedSize(r.width, dx, r.x);
        r.height = clampedSize(r.height, dy, r.y);
    }
    return result;
}

QImage toQImage(const BgraImage& image) {
    // BGRA bytes in memory are ARGB32 words on a little-endian machine.
    QImage view(image.data(), image.width(), image.height(), static_cast<qsizetype>(image.bytesPerRow()),
                QImage::Format_ARGB32);
    return view.copy();
}

QRectF fittedImageRect(const QSizeF& area, const QSize& image) {
    if (image.width() <= 0 || image.height() <= 0) return {};
    const double scale = std::min(area.height() / image.height(), area.width() / image.width());
    const double w = scale * image.width(), h = scale * image.height();
    return QRectF((area.width() - w) / 2, (area.height() - h) / 2, w, h);
}

QRectF mappedRegion(const NormalizedRect& r, const QRectF& rect) {
    return QRectF(rect.left() + r.x * rect.width(), rect.top() + r.y * rect.height(), r.width * rect.width(),
                  r.height * rect.height());
}

std::optional<CalibrationInteraction> calibrationHitTest(const QPointF& p, const QRectF& imageRect,
                                                         const CalibrationProfile& profile) {
    const std::pair<CalibrationRegion, NormalizedRect> regions[] = {{CalibrationRegion::category, profile.categoryRegion},
                                                                    {CalibrationRegion::list, profile.listRegion}};
    for (const auto& [region, rect] : regions) {
        const QRectF r = mappedRegion(rect, imageRect);
        const QRectF handle(r.right() - 22, r.bottom() - 22, 30, 30);
        if (handle.contains(p)) return CalibrationInteraction{CalibrationInteraction::Kind::resize, region};
        if (r.contains(p)) return CalibrationInteraction{CalibrationInteraction::Kind::move, region};
    }
    return std::nullopt;
}

CalibrationCanvas::CalibrationCanvas(std::function<CalibrationProfile()> profile,
                                     std::function<void(const CalibrationProfile&)> setProfile, QWidget* parent)
    : QWidget(parent), profile_(std::move(profile)), setProfile_(std::move(setProfile)) {
    setMinimumHeight(500);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setAccessibleName("校准画面");
    const char* titles[] = {"分类区", "商品列表区"};
    const char* names[] = {"categoryRegion", "listRegion"};
    for (int i = 0; i < 2; ++i) {
        auto element = [this](const QString& name, const QString& objectName) {
            auto* w = new QWidget(this);
            w->setObjectName(objectName);
            w->setAttribute(Qt::WA_TransparentForMouseEvents);
            w->setAccessibleName(name);
            return w;
        };
        regionElements_[i] = element(titles[i], names[i]);
        regionElements_[i]->setAccessibleDescription("可拖动并通过右下角控制点缩放");
        handleElements_[i] = element(QString("缩放") + titles[i], QString(names[i]) + "Handle");
    }
}

void CalibrationCanvas::setImage(QImage image) {
    image_ = std::move(image);
    placeRegionElements();
    update();
}

void CalibrationCanvas::placeRegionElements() {
    const QRectF target = imageRect();
    const CalibrationProfile profile = profile_();
    const NormalizedRect regions[] = {profile.categoryRegion, profile.listRegion};
    for (int i = 0; i < 2; ++i) {
        const QRectF r = mappedRegion(regions[i], target);
        regionElements_[i]->setGeometry(r.toAlignedRect());
        handleElements_[i]->setGeometry(QRectF(r.right() - 16, r.bottom() - 16, 16, 16).toAlignedRect());
    }
}

void CalibrationCanvas::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeRegionElements();
}

QRectF CalibrationCanvas::imageRect() const { return fittedImageRect(QSizeF(size()), image_.size()); }

void CalibrationCanvas::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()), 10, 10);
    painter.setClipPath(clip);
    painter.fillRect(rect(), QColor(0, 0, 0, static_cast<int>(0.82 * 255)));
    const QRectF target = imageRect();
    if (!image_.isNull()) painter.drawImage(target, image_);
    const CalibrationProfile profile = profile_();
    const std::pair<QString, std::pair<QColor, NormalizedRect>> regions[] = {
        {"分类区", {palette::blue(), profile.categoryRegion}}, {"商品列表区", {palette::orange(), profile.listRegion}}};
    QFont tagFont = font();
    tagFont.setPixelSize(10);
    tagFont.setWeight(QFont::DemiBold);
    for (const auto& [title, colourAndRect] : regions) {
        const QColor colour = colourAndRect.first;
        const QRectF r = mappedRegion(colourAndRect.second, target);
        QColor fill = colour;
        fill.setAlphaF(0.12);
        painter.fillRect(r, fill);
        painter.setPen(QPen(colour, 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(r);
        painter.setFont(tagFont);
        const QFontMetricsF metrics(tagFont);
        const QRectF tag(r.left() + 5, r.top() + 5, metrics.horizontalAdvance(title) + 12, metrics.height() + 6);
        painter.setPen(Qt::NoPen);
        painter.setBrush(colour);
        painter.drawRoundedRect(tag, 4, 4);
        painter.setPen(Qt::white);
        painter.drawText(tag, Qt::AlignCenter, title);
        const QPointF handleCentre(r.right() - 8, r.bottom() - 8);
        painter.setPen(QPen(Qt::white, 2));
        painter.setBrush(colour);
        painter.drawEllipse(handleCentre, 8, 8);
    }
}

void CalibrationCanvas::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    dragStart_ = event->position();
    interaction_ = calibrationHitTest(dragStart_, imageRect(), profile_());
    interactionOrigin_ = interaction_ ? std::optional(profile_()) : std::nullopt;
    dragTo(dragStart_);  // a plain click writes the profile once through the clamps
}

void CalibrationCanvas::mouseMoveEvent(QMouseEvent* event) {
    if (event->buttons() & Qt::LeftButton) dragTo(event->position());
}

void CalibrationCanvas::mouseReleaseEvent(QMouseEvent*) {
    interaction_.reset();
    interactionOrigin_.reset();
}

void CalibrationCanvas::dragTo(const QPointF& point) {
    if (!interaction_ || !interactionOrigin_) return;
    const QRectF r = imageRect();
    const double dx = (point.x() - dragStart_.x()) / r.width();
    const double dy = (point.y() - dragStart_.y()) / r.height();
    setProfile_(interaction_->updated(*interactionOrigin_, dx, dy));
    placeRegionElements();
    update();
}

CalibrationSheet::CalibrationSheet(Actions actions, QWidget* parent) : QDialog(parent), actions_(std::move(actions)) {
    setObjectName("calibrationSheet");
    setWindowTitle("校准识别区域");
    setWindowModality(Qt::WindowModal);
    setMinimumSize(760, 650);
    resize(900, 760);

    stack_ = new QStackedWidget(this);
    auto* waiting = new QLabel("正在保留校准画面…");
    waiting->setAlignment(Qt::AlignCenter);
    waiting->setContentsMargins(48, 48, 48, 48);
    stack_->addWidget(waiting);

    auto* editor = new QWidget;
    auto* column = new QVBoxLayout(editor);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(14);
    auto* title = new QLabel("校准识别区域");
    title->setFont(fontFor(TextStyle::title3, QFont::DemiBold));
    auto* caption = new QLabel("拖动矩形可移动区域，拖动右下角圆点可缩放。");
    const QFont captionFont = fontFor(TextStyle::caption);
    caption->setFont(captionFont);
    caption->setStyleSheet("color: #6e6e73;");
    auto* header = new QVBoxLayout;
    header->setSpacing(3);
    header->addWidget(title);
    header->addWidget(caption);
    column->addLayout(header);

    canvas_ = new CalibrationCanvas(
        [this] { return draft_.value_or(CalibrationProfile{}); },
        [this](const CalibrationProfile& p) {
            draft_ = p;
            if (actions_.update) actions_.update(p);
        });
    column->addWidget(canvas_, 1);

    auto* footer = new QHBoxLayout;
    hint_ = new QLabel("ⓘ 两个区域必须位于画面内，商品列表区需足够宽且不能与分类区重叠。");
    hint_->setObjectName("calibrationHint");
    hint_->setFont(captionFont);
    hint_->setStyleSheet("color: #6e6e73;");
    footer->addWidget(hint_);
    footer->addStretch(1);
    auto* cancel = new QPushButton("取消");
    cancel->setObjectName("calibrationCancelButton");
    connect(cancel, &QPushButton::clicked, this, [this] {
        if (actions_.cancel) actions_.cancel();
    });
    saveButton_ = new QPushButton("保存并继续");
    saveButton_->setObjectName("calibrationSaveButton");
    saveButton_->setDefault(true);
    saveButton_->setStyleSheet(prominentButtonStyle());
    connect(saveButton_, &QPushButton::clicked, this, [this] {
        if (actions_.save) actions_.save();
    });
    footer->addWidget(cancel);
    footer->addWidget(saveButton_);
    column->addLayout(footer);
    stack_->addWidget(editor);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->addWidget(stack_);
}

void CalibrationSheet::present(const std::optional<BgraImage>& preview, const std::optional<CalibrationProfile>& draft,
                            bool canSave) {
    if (draft) draft_ = draft;
    if (!preview || !draft) {
        stack_->setCurrentIndex(0);
    } else {
        if (preview->data() != shownPixels_) {
            shownPixels_ = preview->data();
            canvas_->setImage(toQImage(*preview));
        }
        stack_->setCurrentIndex(1);
    }
    hint_->setVisible(!canSave);
    saveButton_->setEnabled(canSave);
    canvas_->placeRegionElements();
    canvas_->update();
    if (!isVisible()) QDialog::open();
}

void CalibrationSheet::reject() {
    if (actions_.cancel) actions_.cancel();
}

}  // namespace zintaro::shell
