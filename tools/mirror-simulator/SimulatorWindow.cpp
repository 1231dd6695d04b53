#include "SimulatorWindow.hpp"

#include "ProductPicture.hpp"
#include "SimulatorText.hpp"
#include "platform/InputConstants.hpp"
#include "support/AtomicFile.hpp"
#include "support/Json.hpp"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QDateTime>
#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QWheelEvent>

#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace mirrorsim {

using zintaro::Json;

namespace {

// Everything is laid out on a 540 x 1170 phone screen and scaled when the window differs.
constexpr double kDesignWidth = 540;
constexpr double kDesignHeight = 1170;

constexpr double kStatusBarHeight = 50;
constexpr double kTitleCentreY = 111;
constexpr double kTabCentreY = 237;
constexpr double kTabCentresX[3] = {140, 270, 400};
constexpr double kBodyTop = 281;  // rail, chip band and panel start here

// The rail ends and the list starts at the pixel column where a region starting at 0.24 of
// the width begins (floor of 0.24 x 540), so a list region read from that fraction holds
// list pixels only.
constexpr double kRailWidth = 129;
constexpr double kRailRowHeight = 64;

constexpr double kListX = kRailWidth;
constexpr double kListWidth = kDesignWidth - kListX;
constexpr double kChipBandHeight = 129;
constexpr double kChipTop = 292;
constexpr double kChipHeight = 36;
constexpr double kChipVisibleRight = 500;  // the disclosure control sits right of this
constexpr double kViewportTop = kBodyTop + kChipBandHeight;
constexpr double kViewportHeight = kDesignHeight - kViewportTop;

// Card geometry: a 334-wide reference list scaled to this list's width.
int scaled(int reference) {
    return std::max(1, static_cast<int>(std::lround(reference * kListWidth / 334.0)));
}
const int kCardPitch = scaled(166);
const int kPictureX = scaled(3);
const int kPictureY = scaled(4);
const int kPictureWidth = scaled(120);
const int kPictureHeight = scaled(154);
const int kTextX = scaled(131);
const int kTextRightMargin = scaled(5);
constexpr int kHeadingHeight = 48;
constexpr double kAddButtonRadius = 13;
constexpr double kAddButtonCentreX = kDesignWidth - 26;  // on each card's price line
constexpr double kAddButtonLeft = kAddButtonCentreX - kAddButtonRadius;
constexpr int kEndHeight = 96;

constexpr double kRubberBandLimit = 100;
constexpr long long kRubberBandHoldMs = 400;  // an overshoot springs back this long after the last step
constexpr double kToolbarReveal = 10;   // pointer this close to the top edge shows the toolbar
constexpr double kToolbarHeight = 44;

const QColor kInk(34, 34, 34);
const QColor kGrey(153, 153, 153);
const QColor kRailBackground(244, 244, 244);
const QColor kPriceRed(255, 60, 40);
const QColor kTabBar(255, 150, 0);

void drawChevron(QPainter& painter, QPointF centre, double size, double angleDegrees, const QColor& colour) {
    painter.save();
    painter.translate(centre);
    painter.rotate(angleDegrees);
    QPen pen(colour, 2.5);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // Points left ("<") before rotation.
    const QPointF points[3] = {{size / 2, -size}, {-size / 2, 0}, {size / 2, size}};
    painter.drawPolyline(points, 3);
    painter.restore();
}

// One text item of a card, relative to the card's top-left corner.
struct TextRun {
    QString text;
    const char* role;  // name, sales, promotion, prominentPrice, struckPrice
    QFont font;
    double x;
    double centreY;
    QColor colour;
};

std::vector<TextRun> cardTextRuns(const Product& product) {
    std::vector<TextRun> runs;
    const double textLeft = kTextX;
    const double textWidthLimit = kListWidth - kTextRightMargin - textLeft;
    const QFont nameFont = uiFont(22, false);
    const QStringList lines = wrapName(q(product.name), nameFont, textWidthLimit);
    for (int i = 0; i < lines.size(); ++i) runs.push_back({lines[i], "name", nameFont, textLeft, 26.0 + i * 30, kInk});
    runs.push_back({q(product.sales), "sales", uiFont(18), textLeft, 96, kGrey});
    if (product.promotion) runs.push_back({q(*product.promotion), "promotion", uiFont(16), textLeft + 6, 126, kPriceRed});
    const bool activity = product.activityPriceCents && *product.activityPriceCents < product.priceCents;
    const long long prominent = activity ? *product.activityPriceCents : product.priceCents;
    const QString prominentText = q(priceText(prominent));
    const QString struckText = q(priceText(product.priceCents));
    // The price line ends clear of the add button: a line too long for it is set smaller, as
    // an app shrinks text to fit, keeping the gap of about two glyph heights before the struck price.
    const double priceLineEnd = kAddButtonLeft - kListX - 8;
    QFont priceFont, struckFont;
    double gap = 0;
    for (double scale = 1.0;; scale -= 0.05) {
        priceFont = uiFont(std::round(26 * scale), true);
        struckFont = uiFont(std::round(18 * scale));
        gap = 2 * struckFont.pixelSize();
        const double width = textWidth(prominentText, priceFont) + (activity ? gap + textWidth(struckText, struckFont) : 0);
        if (textLeft + width <= priceLineEnd || scale <= 0.6) break;
    }
    runs.push_back({prominentText, "prominentPrice", priceFont, textLeft, 160, kPriceRed});
    if (activity) {
        const double x = std::round(textLeft + textWidth(prominentText, priceFont) + gap);
        runs.push_back({struckText, "struckPrice", struckFont, x, 162, kGrey});
    }
    return runs;
}

}  // namespace

const char* screenName(Screen screen) {
    switch (screen) {
    case Screen::store: return "store";
    case Screen::detail: return "detail";
    case Screen::merchant: return "merchant";
    case Screen::review: return "review";
    case Screen::loading: return "loading";
    case Screen::risk: return "risk";
    case Screen::disconnected: return "disconnected";
    case Screen::switcher: return "switcher";
    }
    return "store";
}

SimulatorWindow::SimulatorWindow(Catalogue catalogue, QWidget* parent)
    : QWidget(parent), catalogue_(std::move(catalogue)) {
    clock_.start();
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NoSystemBackground);
    setMouseTracking(true);
    setFixedSize(static_cast<int>(kDesignWidth), static_cast<int>(kDesignHeight));
    itemsByPrimary_.resize(catalogue_.primaries.size());
    animation_.setInterval(16);
    connect(&animation_, &QTimer::timeout, this, [this] { animationTick(); });
    loadingTimer_.setSingleShot(true);
    connect(&loadingTimer_, &QTimer::timeout, this, [this] {
        listLoading_ = false;
        changed();
    });
    selectPrimary(0);
    shown_ = render();
}

// ---------------------------------------------------------------- layout

int SimulatorWindow::chipCount() const {
    return primary().secondaries.empty() ? 0 : static_cast<int>(primary().secondaries.size()) + 1;
}

QString SimulatorWindow::chipLabel(int chip) const {
    return chip == 0 ? QStringLiteral("全部") : q(primary().secondaries[chip - 1].name);
}

std::vector<QRectF> SimulatorWindow::chipRects() const {
    std::vector<QRectF> rects;
    const QFont font = uiFont(18);
    double x = kListX + 12 - chipOffset_;
    for (int chip = 0; chip < chipCount(); ++chip) {
        const double width = std::round(textWidth(chipLabel(chip), font) + 28);
        rects.emplace_back(x, kChipTop, width, kChipHeight);
        x += width + 10;
    }
    return rects;
}

int SimulatorWindow::maxChipOffset() const {
    const QFont font = uiFont(18);
    double total = 12;
    for (int chip = 0; chip < chipCount(); ++chip) total += std::round(textWidth(chipLabel(chip), font) + 28) + 10;
    return std::max(0, static_cast<int>(std::ceil(total + 2 - (kChipVisibleRight - kListX))));
}

std::vector<QRectF> SimulatorWindow::panelRects() const {
    std::vector<QRectF> rects;
    constexpr double width = 118, height = 40, gap = 12;
    for (int chip = 0; chip < chipCount(); ++chip) {
        const int row = chip / 3, column = chip % 3;
        rects.emplace_back(kListX + 14 + column * (width + gap), kBodyTop + 18 + row * (height + gap), width, height);
    }
    return rects;
}

QRectF SimulatorWindow::panelCollapseRect() const {
    const int rows = (chipCount() + 2) / 3;
    return QRectF(kListX + 130, kBodyTop + 18 + rows * 52 + 14, 150, 40);
}

QRectF SimulatorWindow::panelRect() const {
    const QRectF collapse = panelCollapseRect();
    return QRectF(kListX, kBodyTop, kListWidth, collapse.bottom() + 14 - kBodyTop);
}

const std::vector<ListItem>& SimulatorWindow::listItems() const {
    std::vector<ListItem>& items = itemsByPrimary_[primaryIndex_];
    if (!items.empty()) return items;
    int top = 0;
    const Primary& p = primary();
    if (p.secondaries.empty()) {
        for (const Product& product : p.products) {
            items.push_back({ListItem::card, top, kCardPitch, -1, &product});
            top += kCardPitch;
        }
    } else {
        for (size_t s = 0; s < p.secondaries.size(); ++s) {
            items.push_back({ListItem::heading, top, kHeadingHeight, static_cast<int>(s), nullptr});
            top += kHeadingHeight;
            for (const Product& product : p.secondaries[s].products) {
                items.push_back({ListItem::card, top, kCardPitch, static_cast<int>(s), &product});
                top += kCardPitch;
            }
        }
    }
    items.push_back({ListItem::end, top, kEndHeight, -1, nullptr});
    return items;
}

int SimulatorWindow::listContentHeight() const {
    const ListItem& last = listItems().back();
    return last.top + last.height;
}

int SimulatorWindow::maxListOffset() const {
    return std::max(0, listContentHeight() - static_cast<int>(kViewportHeight));
}

int SimulatorWindow::maxRailOffset() const {
    const double content = (catalogue_.primaries.size() + 1) * kRailRowHeight;
    return std::max(0, static_cast<int>(content - (kDesignHeight - kBodyTop)));
}

QRectF SimulatorWindow::titleRect() const {
    const QFont font = uiFont(24, true);
    const double width = textWidth(q(catalogue_.storeName), font);
    return QRectF(kDesignWidth / 2 - width / 2 - 6, kTitleCentreY - 20, width + 12, 40);
}

QRectF SimulatorWindow::tabRect(int tab) const {
    return QRectF(kTabCentresX[tab] - 55, kTabCentreY - 22, 110, 44);
}

QPointF SimulatorWindow::toDesign(QPointF point) const {
    return QPointF(point.x() * kDesignWidth / width(), point.y() * kDesignHeight / height());
}

QRectF SimulatorWindow::toWindow(QRectF rect) const {
    const double sx = width() / kDesignWidth, sy = height() / kDesignHeight;
    return QRectF(rect.x() * sx, rect.y() * sy, rect.width() * sx, rect.height() * sy);
}

// ---------------------------------------------------------------- state

void SimulatorWindow::selectPrimary(int index) {
    primaryIndex_ = std::clamp(index, 0, static_cast<int>(catalogue_.primaries.size()) - 1);
    listOffset_ = 0;
    chipOffset_ = 0;
    listVelocity_ = 0;
    panelOpen_ = false;
    selectedChip_ = chipCount() > 0 ? 1 : 0;
    if (loadingDelayMs_ > 0) {
        listLoading_ = true;
        loadingTimer_.start(loadingDelayMs_);
    }
}

void SimulatorWindow::selectChip(int chip) {
    if (chip < 0 || chip >= chipCount()) return;
    listVelocity_ = 0;
    if (chip == 0) {
        listOffset_ = 0;
    } else {
        for (const ListItem& item : listItems()) {
            if (item.kind == ListItem::heading && item.section == chip - 1) {
                listOffset_ = std::min(item.top, maxListOffset());
                break;
            }
        }
    }
    selectedChip_ = chip;
    // Bring a chip that is partly hidden fully into view.
    const QRectF rect = chipRects()[chip];
    if (rect.left() < kListX + 12) chipOffset_ -= kListX + 12 - rect.left();
    if (rect.right() > kChipVisibleRight - 2) chipOffset_ += rect.right() - (kChipVisibleRight - 2);
    chipOffset_ = std::clamp(chipOffset_, 0.0, static_cast<double>(maxChipOffset()));
}

void SimulatorWindow::updateChipFromScroll() {
    if (chipCount() == 0) return;
    const double probe = std::max(0.0, listOffset_) + 1;
    for (const ListItem& item : listItems()) {
        if (item.section >= 0 && probe < item.top + item.height) {
            selectedChip_ = item.section + 1;
            return;
        }
    }
    selectedChip_ = static_cast<int>(primary().secondaries.size());
}

void SimulatorWindow::clampOffsets() {
    const double limit = rubberBand_ ? kRubberBandLimit : 0;
    listOffset_ = std::clamp(listOffset_, -limit, maxListOffset() + limit);
    railOffset_ = std::clamp(railOffset_, 0.0, static_cast<double>(maxRailOffset()));
    chipOffset_ = std::clamp(chipOffset_, 0.0, static_cast<double>(maxChipOffset()));
}

void SimulatorWindow::scrollList(double pixels) {
    listOffset_ += pixels;
    lastListScrollMs_ = clock_.elapsed();
    if (momentum_) listVelocity_ += pixels * 0.35;
    clampOffsets();
    updateChipFromScroll();
    if (momentum_ || rubberBand_) animation_.start();
}

void SimulatorWindow::scrollRail(double pixels) {
    railOffset_ += pixels;
    clampOffsets();
}

void SimulatorWindow::scrollChips(double pixels) {
    chipOffset_ += pixels;
    clampOffsets();
}

void SimulatorWindow::animationTick() {
    if (frozen_) return;
    bool active = false;
    if (std::abs(listVelocity_) >= 0.5) {
        listOffset_ += listVelocity_;
        listVelocity_ *= 0.85;
        active = true;
    } else {
        listVelocity_ = 0;
    }
    clampOffsets();
    const double bound = std::clamp(listOffset_, 0.0, static_cast<double>(maxListOffset()));
    if (listOffset_ != bound) {
        if (!active || (listOffset_ < 0) == (listVelocity_ < 0)) listVelocity_ = 0;
        if (clock_.elapsed() - lastListScrollMs_ >= kRubberBandHoldMs)
            listOffset_ = std::abs(listOffset_ - bound) < 0.5 ? bound : bound + (listOffset_ - bound) * 0.6;
        active = true;
    }
    listOffset_ = std::round(listOffset_ * 4) / 4;
    updateChipFromScroll();
    if (!active) animation_.stop();
    changed();
}

void SimulatorWindow::changed() {
    if (frozen_) return;
    const long long generation = ++renderGeneration_;
    if (latencyMs_ <= 0) {
        present(generation);
        return;
    }
    QTimer::singleShot(latencyMs_, this, [this, generation] {
        if (frozen_ || generation != renderGeneration_) return;
        present(generation);
    });
}

void SimulatorWindow::present(long long generation) {
    shown_ = render();
    ++shownGeneration_;
    renderedGeneration_ = generation;
    update();
}

void SimulatorWindow::click(QPointF point) {
    const double x = point.x(), y = point.y();
    if (toolbarVisible_ && y < kToolbarHeight) {
        if (switcherButtonRect().contains(point)) screen_ = Screen::switcher;
        return;
    }
    switch (screen_) {
    case Screen::store: {
        if (panelOpen_ && x >= kListX && y >= kBodyTop) {
            const auto rects = panelRects();
            for (size_t chip = 0; chip < rects.size(); ++chip) {
                if (rects[chip].contains(point)) {
                    panelOpen_ = false;
                    selectChip(static_cast<int>(chip));
                    return;
                }
            }
            if (panelCollapseRect().contains(point) || !panelRect().contains(point)) panelOpen_ = false;
            return;
        }
        panelOpen_ = false;
        if (y < kStatusBarHeight) {
            if (std::abs(x - kDesignWidth / 2) < 120) {
                listOffset_ = 0;
                listVelocity_ = 0;
                updateChipFromScroll();
            }
            return;
        }
        if (titleRect().contains(point)) {
            screen_ = Screen::merchant;
            return;
        }
        if (tabRect(2).contains(point)) {
            screen_ = Screen::review;
            return;
        }
        if (y < kBodyTop) return;
        if (x < kRailWidth) {
            const int row = static_cast<int>(std::floor((y - kBodyTop + railOffset_) / kRailRowHeight));
            if (row >= 0 && row < static_cast<int>(catalogue_.primaries.size())) selectPrimary(row);
            return;
        }
        if (y < kViewportTop) {
            if (chipCount() == 0 || y < kChipTop - 8 || y > kChipTop + kChipHeight + 8) return;
            if (x >= kChipVisibleRight) {
                panelOpen_ = true;
                return;
            }
            const auto rects = chipRects();
            for (size_t chip = 0; chip < rects.size(); ++chip) {
                if (x >= rects[chip].left() - 5 && x <= rects[chip].right() + 5) {
                    selectChip(static_cast<int>(chip));
                    return;
                }
            }
            return;
        }
        if (listLoading_) return;
        const double contentY = y - kViewportTop + listOffset_;
        for (const ListItem& item : listItems()) {
            if (item.kind == ListItem::card && contentY >= item.top && contentY < item.top + item.height) {
                detailProduct_ = item.product;
                screen_ = Screen::detail;
                return;
            }
        }
        return;
    }
    case Screen::detail:
        if (QLineF(point, QPointF(0.09 * kDesignWidth, 0.14 * kDesignHeight)).length() <= 30) screen_ = Screen::store;
        return;
    case Screen::merchant:
        if (QLineF(point, QPointF(0.92 * kDesignWidth, 0.15 * kDesignHeight)).length() <= 30) screen_ = Screen::store;
        return;
    case Screen::review:
        if (tabRect(1).contains(point)) screen_ = Screen::store;
        return;
    case Screen::disconnected:
        if (QRectF(170, 640, 200, 56).contains(point)) screen_ = Screen::store;
        return;
    case Screen::switcher:
        if (QRectF(108, 120, 324, 792).contains(point)) screen_ = Screen::store;
        return;
    case Screen::loading:
    case Screen::risk:
        return;
    }
}

// ---------------------------------------------------------------- input

void SimulatorWindow::logEvent(const char* kind, QPointF position, int button, QPoint steps, bool handled) {
    Json entry = Json::object();
    entry["seq"] = ++eventCount_;
    entry["kind"] = kind;
    entry["monotonicMs"] = clock_.elapsed();
    entry["wallMs"] = QDateTime::currentMSecsSinceEpoch();
    entry["x"] = position.x();
    entry["y"] = position.y();
    entry["button"] = button;
    entry["stepsX"] = steps.x();
    entry["stepsY"] = steps.y();
    entry["handled"] = handled;
    eventLog_ += zintaro::dumpCompact(entry) + "\n";
}

void SimulatorWindow::mousePressEvent(QMouseEvent* event) {
    const bool left = event->button() == Qt::LeftButton;
    if (left) leftPressed_ = true;
    logEvent("press", event->position(), static_cast<int>(event->button()), {}, left && !frozen_);
}

void SimulatorWindow::mouseDoubleClickEvent(QMouseEvent* event) { mousePressEvent(event); }

void SimulatorWindow::mouseReleaseEvent(QMouseEvent* event) {
    const bool left = event->button() == Qt::LeftButton && leftPressed_;
    if (event->button() == Qt::LeftButton) leftPressed_ = false;
    bool handled = left && !frozen_;
    if (handled && ignoreClicks_ > 0) {
        --ignoreClicks_;
        handled = false;
    }
    logEvent("release", event->position(), static_cast<int>(event->button()), {}, handled);
    if (!handled) return;
    click(toDesign(event->position()));
    changed();
}

void SimulatorWindow::wheelEvent(QWheelEvent* event) {
    wheelRemainder_ += event->angleDelta();
    const QPoint steps(wheelRemainder_.x() / 120, wheelRemainder_.y() / 120);
    wheelRemainder_ -= steps * 120;
    const bool handled = !frozen_ && screen_ == Screen::store && !panelOpen_;
    logEvent("wheel", event->position(), 0, steps, handled);
    event->accept();
    if (!handled || steps.isNull()) return;
    const QPointF point = toDesign(event->position());
    // A step down (negative angle) moves the content up by one step's pixels.
    const double stepY = zintaro::kScrollPixelsPerWheelStep * kDesignHeight / height();
    const double stepX = zintaro::kScrollPixelsPerWheelStep * kDesignWidth / width();
    if (steps.y() != 0 && point.y() >= kBodyTop) {
        if (point.x() < kRailWidth)
            scrollRail(-steps.y() * stepY);
        else if (!listLoading_)
            scrollList(-steps.y() * stepY);
    }
    if (steps.x() != 0 && point.x() >= kListX && point.y() >= kBodyTop && point.y() < kViewportTop)
        scrollChips(-steps.x() * stepX);
    changed();
}

void SimulatorWindow::mouseMoveEvent(QMouseEvent* event) {
    const double y = toDesign(event->position()).y();
    const bool visible = y < kToolbarReveal || (toolbarVisible_ && y < kToolbarHeight);
    if (visible != toolbarVisible_ && !frozen_) {
        toolbarVisible_ = visible;
        changed();
    }
}

void SimulatorWindow::leaveEvent(QEvent*) {
    if (toolbarVisible_ && !frozen_) {
        toolbarVisible_ = false;
        changed();
    }
}

QRectF SimulatorWindow::switcherButtonRect() const { return QRectF(400, 6, 128, 32); }

void SimulatorWindow::paintToolbar(QPainter& painter) const {
    painter.fillRect(QRectF(0, 0, kDesignWidth, kToolbarHeight), QColor(229, 229, 234));
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(250, 250, 252));
    const QRectF button = switcherButtonRect();
    painter.drawRoundedRect(button, 8, 8);
    drawCentredText(painter, button.center().x(), button.center().y(), QStringLiteral("App切换器"), uiFont(16), kInk);
}

void SimulatorWindow::resizeEvent(QResizeEvent*) {
    if (frozen_) return;
    present(++renderGeneration_);
}

void SimulatorWindow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.drawImage(0, 0, shown_);
    // Report the pixels as shown only once the X server has them: after this paint has been
    // flushed, one round trip on our own connection.
    const long long generation = shownGeneration_;
    QTimer::singleShot(0, this, [this, generation] {
        if (auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()) {
            xcb_connection_t* connection = x11->connection();
            std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
        }
        painted_ = true;
        paintedGeneration_ = std::max(paintedGeneration_, generation);
    });
    if (shown_.size() != size()) {
        painter.fillRect(QRect(shown_.width(), 0, width() - shown_.width(), height()), Qt::black);
        painter.fillRect(QRect(0, shown_.height(), width(), height() - shown_.height()), Qt::black);
    }
}

// ---------------------------------------------------------------- rendering

const QImage& SimulatorWindow::picture(const Product& product, int width, int height) const {
    const QString key = QStringLiteral("%1/%2x%3").arg(product.pictureSeed).arg(width).arg(height);
    auto found = pictures_.find(key);
    if (found == pictures_.end()) found = pictures_.insert(key, productPicture(product.pictureSeed, width, height));
    return found.value();
}

QImage SimulatorWindow::render() const {
    QImage image(std::max(1, width()), std::max(1, height()), QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.scale(width() / kDesignWidth, height() / kDesignHeight);
    switch (screen_) {
    case Screen::store:
    case Screen::loading:
        paintStatusBar(painter, false);
        paintStoreHeader(painter, 1);
        paintRail(painter);
        paintChips(painter);
        if (screen_ == Screen::loading || listLoading_)
            paintLoadingList(painter);
        else
            paintList(painter);
        if (panelOpen_ && screen_ == Screen::store) paintPanel(painter);
        break;
    case Screen::detail: paintDetail(painter); break;
    case Screen::merchant: paintMerchant(painter); break;
    case Screen::review: paintReview(painter); break;
    case Screen::risk: paintRisk(painter); break;
    case Screen::disconnected: paintDisconnected(painter); break;
    case Screen::switcher: paintSwitcher(painter); break;
    }
    if (toolbarVisible_) paintToolbar(painter);
    return image;
}

void SimulatorWindow::paintStatusBar(QPainter& painter, bool dark) const {
    const QColor ink = dark ? QColor(245, 245, 245) : kInk;
    const QFont font = uiFont(16, true);
    drawText(painter, 34, 25, QStringLiteral("9:41"), font, ink);
    drawText(painter, 420, 25, QStringLiteral("5G"), font, ink);
    drawText(painter, 462, 25, QStringLiteral("100%"), font, ink);
}

void SimulatorWindow::paintStoreHeader(QPainter& painter, int selectedTab) const {
    drawChevron(painter, QPointF(24, kTitleCentreY), 9, 0, kInk);
    drawCentredText(painter, kDesignWidth / 2, kTitleCentreY, q(catalogue_.storeName), uiFont(24, true), kInk);
    // Search field.
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(242, 242, 242));
    painter.drawRoundedRect(QRectF(40, 148, 460, 36), 18, 18);
    painter.setPen(QPen(kGrey, 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(QPointF(64, 164), 7, 7);
    painter.drawLine(QPointF(69, 169), QPointF(74, 174));
    drawText(painter, 84, 166, QStringLiteral("搜索店内商品"), uiFont(15), kGrey);
    // Tabs.
    const QString review = catalogue_.reviewCount > 0 ? QStringLiteral("评价%1").arg(catalogue_.reviewCount)
                                                      : QStringLiteral("评价");
    const QString labels[3] = {QStringLiteral("首页"), QStringLiteral("全部商品"), review};
    for (int tab = 0; tab < 3; ++tab) {
        const bool selected = tab == selectedTab;
        const QFont font = uiFont(20, selected);
        const double width = drawCentredText(painter, kTabCentresX[tab], kTabCentreY, labels[tab], font,
                                             selected ? QColor(17, 17, 17) : QColor(102, 102, 102));
        if (selected) {
            // A solid bar under the selected tab; whole pixels so every row is full.
            painter.save();
            painter.setRenderHint(QPainter::Antialiasing, false);
            const double barWidth = std::round(width * 0.34);
            painter.fillRect(QRectF(std::round(kTabCentresX[tab] - barWidth / 2), kTabCentreY + 15, barWidth, 4), kTabBar);
            painter.restore();
        }
    }
    painter.fillRect(QRectF(0, 266, kDesignWidth, 1), QColor(238, 238, 238));
}

void SimulatorWindow::paintRail(QPainter& painter) const {
    painter.save();
    const QRectF area(0, kBodyTop, kRailWidth, kDesignHeight - kBodyTop);
    painter.setClipRect(area);
    painter.fillRect(area, kRailBackground);
    const double offset = std::round(railOffset_);
    for (size_t row = 0; row < catalogue_.primaries.size(); ++row) {
        const double top = kBodyTop + row * kRailRowHeight - offset;
        if (top > kDesignHeight || top + kRailRowHeight < kBodyTop) continue;
        const bool selected = static_cast<int>(row) == primaryIndex_;
        if (selected) painter.fillRect(QRectF(0, top, kRailWidth, kRailRowHeight), Qt::white);
        const QString label = q(catalogue_.primaries[row].name);
        // Keep the label clear of the row's left and right brightness samples.
        double size = 20;
        while (size > 13 && textWidth(label, uiFont(size, selected)) > 86) size -= 1;
        drawCentredText(painter, kRailWidth / 2, top + kRailRowHeight / 2, label, uiFont(size, selected),
                        selected ? QColor(17, 17, 17) : QColor(85, 85, 85));
    }
    const double endTop = kBodyTop + catalogue_.primaries.size() * kRailRowHeight - offset;
    if (railEndText_)
        drawCentredText(painter, kRailWidth / 2, endTop + kRailRowHeight / 2, QStringLiteral("分类到底了"), uiFont(15),
                    QColor(170, 170, 170));
    painter.restore();
}

void SimulatorWindow::paintChips(QPainter& painter) const {
    painter.fillRect(QRectF(kListX, kBodyTop, kListWidth, kChipBandHeight), Qt::white);
    if (chipCount() > 0) {
        painter.save();
        painter.setClipRect(QRectF(kListX, kBodyTop, kChipVisibleRight - kListX, kChipBandHeight));
        const auto rects = chipRects();
        const QFont font = uiFont(18);
        for (size_t chip = 0; chip < rects.size(); ++chip) {
            const bool selected = static_cast<int>(chip) == selectedChip_;
            painter.setPen(Qt::NoPen);
            painter.setBrush(selected ? QColor(255, 235, 215) : QColor(245, 245, 245));
            painter.drawRoundedRect(rects[chip], kChipHeight / 2, kChipHeight / 2);
            drawCentredText(painter, rects[chip].center().x(), rects[chip].center().y(), chipLabel(static_cast<int>(chip)),
                            font, selected ? QColor(230, 90, 20) : QColor(51, 51, 51));
        }
        painter.restore();
        // The disclosure control that opens the panel.
        drawChevron(painter, QPointF(kListX + 0.965 * kListWidth, kChipTop + kChipHeight / 2), 7, -90, QColor(102, 102, 102));
    }
    painter.fillRect(QRectF(kListX, kViewportTop - 1, kListWidth, 1), QColor(238, 238, 238));
}

void SimulatorWindow::paintCard(QPainter& painter, const Product& product, double top) const {
    const double left = kListX;
    const QImage& image = picture(product, kPictureWidth, kPictureHeight);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(left + kPictureX, top + kPictureY, kPictureWidth, kPictureHeight), 8, 8);
    painter.save();
    painter.setClipPath(clip, Qt::IntersectClip);
    painter.drawImage(QPointF(left + kPictureX, top + kPictureY), image);
    painter.restore();

    for (const TextRun& run : cardTextRuns(product)) {
        const double width = drawText(painter, left + run.x, top + run.centreY, run.text, run.font, run.colour);
        if (std::strcmp(run.role, "promotion") == 0) {
            painter.setPen(QPen(kPriceRed, 1));
            painter.setBrush(Qt::NoBrush);
            painter.drawRoundedRect(QRectF(left + run.x - 6, top + run.centreY - 13, width + 12, 26), 4, 4);
        } else if (std::strcmp(run.role, "struckPrice") == 0) {
            painter.fillRect(QRectF(left + run.x, top + run.centreY, width, 1.5), kGrey);
        }
    }
    // The add button.
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(255, 196, 0));
    painter.drawEllipse(QPointF(kAddButtonCentreX, top + 160), kAddButtonRadius, kAddButtonRadius);
    painter.setPen(QPen(kInk, 2.5, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(QPointF(kAddButtonCentreX - 6, top + 160), QPointF(kAddButtonCentreX + 6, top + 160));
    painter.drawLine(QPointF(kAddButtonCentreX, top + 154), QPointF(kAddButtonCentreX, top + 166));
}

void SimulatorWindow::paintList(QPainter& painter) const {
    painter.save();
    const QRectF viewport(kListX, kViewportTop, kListWidth, kViewportHeight);
    painter.setClipRect(viewport);
    painter.fillRect(viewport, Qt::white);
    const double offset = std::round(listOffset_);
    for (const ListItem& item : listItems()) {
        const double top = kViewportTop + item.top - offset;
        if (top > kDesignHeight || top + item.height < kViewportTop) continue;
        switch (item.kind) {
        case ListItem::heading:
            drawText(painter, kListX + 12, top + 26, q(primary().secondaries[item.section].name), uiFont(19, true),
                     QColor(51, 51, 51));
            break;
        case ListItem::card: paintCard(painter, *item.product, top); break;
        case ListItem::end:
            drawCentredText(painter, kListX + kListWidth / 2, top + 48, QStringLiteral("已经到底了"), uiFont(17),
                            QColor(170, 170, 170));
            break;
        }
    }
    painter.restore();
}

void SimulatorWindow::paintLoadingList(QPainter& painter) const {
    const QRectF viewport(kListX, kViewportTop, kListWidth, kViewportHeight);
    painter.fillRect(viewport, Qt::white);
    drawCentredText(painter, viewport.center().x(), kViewportTop + 200, QStringLiteral("加载中"), uiFont(20), kGrey);
}

void SimulatorWindow::paintPanel(QPainter& painter) const {
    painter.fillRect(QRectF(kListX, kBodyTop, kListWidth, kDesignHeight - kBodyTop), QColor(0, 0, 0, 90));
    const QRectF panel = panelRect();
    painter.fillRect(panel, Qt::white);
    const auto rects = panelRects();
    const QFont font = uiFont(18);
    for (size_t chip = 0; chip < rects.size(); ++chip) {
        const bool selected = static_cast<int>(chip) == selectedChip_;
        painter.setPen(Qt::NoPen);
        painter.setBrush(selected ? QColor(255, 235, 215) : QColor(245, 245, 245));
        painter.drawRoundedRect(rects[chip], 6, 6);
        drawCentredText(painter, rects[chip].center().x(), rects[chip].center().y(), chipLabel(static_cast<int>(chip)), font,
                        selected ? QColor(230, 90, 20) : QColor(51, 51, 51));
    }
    const QRectF collapse = panelCollapseRect();
    const double width = drawCentredText(painter, collapse.center().x() - 8, collapse.center().y(), QStringLiteral("收起"),
                                         uiFont(18), QColor(102, 102, 102));
    drawChevron(painter, QPointF(collapse.center().x() - 8 + width / 2 + 14, collapse.center().y()), 5, 90,
                QColor(102, 102, 102));
}

void SimulatorWindow::paintDetail(QPainter& painter) const {
    paintStatusBar(painter, false);
    const Product& product = *detailProduct_;
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(238, 238, 238));
    const QPointF back(0.09 * kDesignWidth, 0.14 * kDesignHeight);
    painter.drawEllipse(back, 20, 20);
    drawChevron(painter, back, 8, 0, kInk);
    painter.drawImage(QRectF(20, 200, 500, 500), picture(product, 500, 500));
    const long long price = product.activityPriceCents ? *product.activityPriceCents : product.priceCents;
    drawText(painter, 24, 746, q(priceText(price)), uiFont(30, true), kPriceRed);
    const QStringList lines = wrapName(q(product.name), uiFont(22, true), 490);
    for (int i = 0; i < lines.size(); ++i) drawText(painter, 24, 800 + i * 32, lines[i], uiFont(22, true), kInk);
    // A decimal in the sales text would read as a second price and make the page look like a list.
    if (product.sales.find('.') == std::string::npos) drawText(painter, 24, 880, q(product.sales), uiFont(18), kGrey);
    painter.fillRect(QRectF(0, 910, kDesignWidth, 10), QColor(245, 245, 245));
    drawText(painter, 24, 950, QStringLiteral("规格"), uiFont(19, true), kInk);
    drawText(painter, 100, 950, QStringLiteral("默认"), uiFont(19), QColor(102, 102, 102));
    drawText(painter, 24, 1000, QStringLiteral("商品详情"), uiFont(19, true), kInk);
    painter.fillRect(QRectF(0, 1040, kDesignWidth, 1), QColor(230, 230, 230));
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(255, 150, 0));
    painter.drawRoundedRect(QRectF(0.64 * kDesignWidth, 0.9 * kDesignHeight + 8, 0.34 * kDesignWidth, 0.08 * kDesignHeight - 16), 30, 30);
    drawCentredText(painter, 0.81 * kDesignWidth, 0.94 * kDesignHeight, QStringLiteral("加入购物车"), uiFont(19, true), Qt::white);
}

void SimulatorWindow::paintMerchant(QPainter& painter) const {
    paintStatusBar(painter, false);
    const double headerY = 0.15 * kDesignHeight;
    drawCentredText(painter, kDesignWidth / 2, headerY, QStringLiteral("商家信息"), uiFont(20, true), kInk);
    const QPointF close(0.92 * kDesignWidth, headerY);
    painter.setPen(QPen(kInk, 2.5, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(close + QPointF(-9, -9), close + QPointF(9, 9));
    painter.drawLine(close + QPointF(-9, 9), close + QPointF(9, -9));
    drawCentredText(painter, kDesignWidth / 2, headerY + 56, q(catalogue_.storeName), uiFont(22, true), kInk);
    Product storefront;
    storefront.pictureSeed = std::hash<std::string>{}(catalogue_.storeName) & 0x7fffffff;
    painter.drawImage(QRectF(30, 290, 480, 150), picture(storefront, 480, 150));
    const QFont font = uiFont(16);
    drawText(painter, 30, 490, QStringLiteral("营业时间"), font, kGrey);
    drawText(painter, 160, 490, QStringLiteral("08:00-22:00"), font, kInk);
    drawText(painter, 30, 540, QStringLiteral("商家电话"), font, kGrey);
    drawText(painter, 160, 540, QStringLiteral("010-64000000"), font, kInk);
    drawText(painter, 30, 590, QStringLiteral("商家资质"), font, kGrey);
    drawText(painter, 160, 590, QStringLiteral("查看营业执照"), font, kInk);
}

void SimulatorWindow::paintReview(QPainter& painter) const {
    paintStatusBar(painter, false);
    paintStoreHeader(painter, 2);
    drawText(painter, 24, 320, QStringLiteral("到店评价"), uiFont(19, true), kInk);
    drawText(painter, 160, 320, QStringLiteral("4.8"), uiFont(22, true), QColor(230, 90, 20));
    const QString tags[5] = {QStringLiteral("好评"), QStringLiteral("差评"), QStringLiteral("味道赞"),
                             QStringLiteral("质量好"), QStringLiteral("性价比高")};
    double x = 24;
    for (const QString& tag : tags) {
        const double width = textWidth(tag, uiFont(15)) + 24;
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(255, 243, 230));
        painter.drawRoundedRect(QRectF(x, 358, width, 32), 16, 16);
        drawText(painter, x + 12, 374, tag, uiFont(15), QColor(120, 70, 20));
        x += width + 30;
    }
    const QString comments[4] = {QStringLiteral("水果很新鲜配送也很快"), QStringLiteral("包装完好下次还会再来"),
                                 QStringLiteral("牛奶日期很新"), QStringLiteral("蔬菜有点少但是很干净")};
    for (int i = 0; i < 4; ++i) {
        const double top = 430 + i * 150;
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(220, 220, 225));
        painter.drawEllipse(QPointF(46, top + 22), 20, 20);
        drawText(painter, 80, top + 14, QStringLiteral("用户%1").arg(1000 + i * 37), uiFont(15), kGrey);
        drawText(painter, 80, top + 56, comments[i], uiFont(17), kInk);
    }
}

void SimulatorWindow::paintRisk(QPainter& painter) const {
    paintStatusBar(painter, false);
    if (riskVariant_ == "frequent") {
        drawCentredText(painter, kDesignWidth / 2, 420, QStringLiteral("操作频繁"), uiFont(24, true), kInk);
        drawCentredText(painter, kDesignWidth / 2, 470, QStringLiteral("请稍后再试"), uiFont(17), QColor(102, 102, 102));
        return;
    }
    drawCentredText(painter, kDesignWidth / 2, 300, QStringLiteral("安全验证"), uiFont(24, true), kInk);
    drawCentredText(painter, kDesignWidth / 2, 350, QStringLiteral("拖动下方滑块完成拼图"), uiFont(17), QColor(102, 102, 102));
    Product puzzle;
    puzzle.pictureSeed = 4242;
    painter.drawImage(QRectF(50, 390, 440, 260), picture(puzzle, 440, 260));
    painter.fillRect(QRectF(300, 470, 70, 70), QColor(255, 255, 255, 150));
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(240, 240, 240));
    painter.drawRoundedRect(QRectF(50, 690, 440, 54), 27, 27);
    painter.setBrush(Qt::white);
    painter.setPen(QPen(QColor(210, 210, 210), 1));
    painter.drawEllipse(QPointF(77, 717), 25, 25);
    drawChevron(painter, QPointF(77, 717), 7, 180, QColor(102, 102, 102));
    drawCentredText(painter, 290, 717, QStringLiteral("向右拖动滑块"), uiFont(16), kGrey);
}

void SimulatorWindow::paintDisconnected(QPainter& painter) const {
    const QRectF all(0, 0, kDesignWidth, kDesignHeight);
    painter.fillRect(all, QColor(242, 242, 247));
    painter.setPen(QPen(QColor(142, 142, 147), 4));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(QRectF(235, 330, 70, 130), 14, 14);
    QString message = QStringLiteral("iPhone已断开连接");
    if (mirrorVariant_ == "unavailable") message = QStringLiteral("无法连接iPhone");
    else if (mirrorVariant_ == "inuse") message = QStringLiteral("iPhone使用中");
    else if (mirrorVariant_ == "locked") message = QStringLiteral("锁定iPhone以连接");
    drawCentredText(painter, kDesignWidth / 2, 530, message, uiFont(24, true), kInk);
    drawCentredText(painter, kDesignWidth / 2, 580, QStringLiteral("请确认手机已解锁并在附近"), uiFont(16), QColor(110, 110, 115));
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(229, 229, 234));
    painter.drawRoundedRect(QRectF(170, 640, 200, 56), 28, 28);
    drawCentredText(painter, kDesignWidth / 2, 668, QStringLiteral("连接"), uiFont(20, true), QColor(0, 122, 255));
}

void SimulatorWindow::paintSwitcher(QPainter& painter) const {
    painter.fillRect(QRectF(0, 0, kDesignWidth, kDesignHeight), QColor(210, 210, 215));
    drawCentredText(painter, kDesignWidth / 2, 150, QStringLiteral("Zintaro外卖"), uiFont(20, true), kInk);
    // A shrunken store page as the app's card.
    SimulatorWindow* self = const_cast<SimulatorWindow*>(this);
    const Screen saved = screen_;
    const bool savedPanel = panelOpen_;
    self->screen_ = Screen::store;
    self->panelOpen_ = false;
    QImage card(static_cast<int>(kDesignWidth), static_cast<int>(kDesignHeight), QImage::Format_RGB32);
    card.fill(Qt::white);
    {
        QPainter cardPainter(&card);
        cardPainter.setRenderHint(QPainter::Antialiasing);
        cardPainter.setRenderHint(QPainter::TextAntialiasing);
        paintStatusBar(cardPainter, false);
        paintStoreHeader(cardPainter, 1);
        paintRail(cardPainter);
        paintChips(cardPainter);
        paintList(cardPainter);
    }
    self->screen_ = saved;
    self->panelOpen_ = savedPanel;
    QPainterPath clip;
    const QRectF target(108, 190, 324, 702);
    clip.addRoundedRect(target, 24, 24);
    painter.save();
    painter.setClipPath(clip);
    painter.drawImage(target, card);
    painter.restore();
}

// ---------------------------------------------------------------- control

std::string SimulatorWindow::screenReport() const {
    Json report = Json::object();
    report["screen"] = screenName(screen_);
    report["primaryIndex"] = primaryIndex_;
    report["primary"] = primary().name;
    report["secondaryIndex"] = chipCount() > 0 ? selectedChip_ - 1 : -1;
    report["secondary"] = chipCount() > 0 ? chipLabel(selectedChip_).toStdString() : std::string();
    report["listOffset"] = listOffset_;
    report["railOffset"] = railOffset_;
    report["chipOffset"] = chipOffset_;
    report["maxListOffset"] = maxListOffset();
    report["maxRailOffset"] = maxRailOffset();
    report["maxChipOffset"] = maxChipOffset();
    report["atListEnd"] = listOffset_ >= maxListOffset();
    report["panelOpen"] = panelOpen_;
    report["listLoading"] = listLoading_;
    report["frozen"] = frozen_;
    report["toolbarVisible"] = toolbarVisible_;
    report["detailProduct"] = detailProduct_ && screen_ == Screen::detail ? detailProduct_->id : std::string();
    report["events"] = eventCount_;
    report["settled"] = shownGeneration_ == paintedGeneration_ && renderedGeneration_ == renderGeneration_ &&
                        !animation_.isActive() && !loadingTimer_.isActive();
    const QRect frame = geometry();
    report["window"] = {{"x", frame.x()}, {"y", frame.y()}, {"width", frame.width()}, {"height", frame.height()},
                        {"id", static_cast<unsigned long long>(winId())},
                        {"mapped", isVisible() && painted_}};
    report["scrollPixelsPerStep"] = zintaro::kScrollPixelsPerWheelStep;
    return zintaro::dumpCompact(report);
}

std::string SimulatorWindow::layoutReport() const {
    auto rectJson = [this](QRectF designRect) {
        const QRectF r = toWindow(designRect);
        return Json{{"x", r.x()}, {"y", r.y()}, {"width", r.width()}, {"height", r.height()}};
    };
    Json layout = Json::object();
    layout["title"] = rectJson(titleRect());
    if (toolbarVisible_) layout["switcherButton"] = rectJson(switcherButtonRect());
    layout["tabs"] = Json::array({rectJson(tabRect(0)), rectJson(tabRect(1)), rectJson(tabRect(2))});
    layout["categoryRegion"] = rectJson(QRectF(0, kBodyTop, kRailWidth, kDesignHeight - kBodyTop));
    layout["listRegion"] = rectJson(QRectF(kListX, kBodyTop, kListWidth, kDesignHeight - kBodyTop));
    layout["listViewport"] = rectJson(QRectF(kListX, kViewportTop, kListWidth, kViewportHeight));
    Json rail = Json::array();
    for (size_t row = 0; row < catalogue_.primaries.size(); ++row) {
        const QRectF rect(0, kBodyTop + row * kRailRowHeight - std::round(railOffset_), kRailWidth, kRailRowHeight);
        if (rect.bottom() <= kBodyTop || rect.top() >= kDesignHeight) continue;
        rail.push_back({{"index", row}, {"label", catalogue_.primaries[row].name}, {"rect", rectJson(rect)},
                        {"selected", static_cast<int>(row) == primaryIndex_},
                        {"complete", rect.top() >= kBodyTop && rect.bottom() <= kDesignHeight}});
    }
    layout["rail"] = rail;
    Json chips = Json::array();
    const auto rects = chipRects();
    for (size_t chip = 0; chip < rects.size(); ++chip) {
        if (rects[chip].right() <= kListX || rects[chip].left() >= kChipVisibleRight) continue;
        chips.push_back({{"index", static_cast<int>(chip) - 1}, {"label", chipLabel(static_cast<int>(chip)).toStdString()},
                         {"rect", rectJson(rects[chip])}, {"selected", static_cast<int>(chip) == selectedChip_},
                         {"complete", rects[chip].left() >= kListX && rects[chip].right() <= kChipVisibleRight}});
    }
    layout["chips"] = chips;
    if (chipCount() > 0)
        layout["disclosure"] = rectJson(QRectF(kListX + 0.965 * kListWidth - 15, kChipTop, 30, kChipHeight));
    Json cards = Json::array(), headings = Json::array();
    Json end = nullptr;
    const double offset = std::round(listOffset_);
    for (const ListItem& item : listItems()) {
        const QRectF rect(kListX, kViewportTop + item.top - offset, kListWidth, item.height);
        if (rect.bottom() <= kViewportTop || rect.top() >= kDesignHeight) continue;
        const bool complete = rect.top() >= kViewportTop && rect.bottom() <= kDesignHeight;
        if (item.kind == ListItem::card) {
            Json lines = Json::array();
            for (const TextRun& run : cardTextRuns(*item.product)) {
                const QRectF box = textBox(rect.x() + run.x, rect.y() + run.centreY, run.text, run.font);
                if (box.top() < kViewportTop || box.bottom() > kDesignHeight) continue;
                lines.push_back({{"text", run.text.toStdString()}, {"role", run.role}, {"rect", rectJson(box)}});
            }
            const QRectF pictureRect(kListX + kPictureX, rect.y() + kPictureY, kPictureWidth, kPictureHeight);
            cards.push_back({{"id", item.product->id}, {"name", item.product->name}, {"rect", rectJson(rect)},
                             {"picture", rectJson(pictureRect)}, {"section", item.section}, {"complete", complete},
                             {"lines", lines}});
        } else if (item.kind == ListItem::heading) {
            const QString label = q(primary().secondaries[item.section].name);
            headings.push_back({{"section", item.section}, {"label", label.toStdString()}, {"rect", rectJson(rect)},
                                {"textRect", rectJson(textBox(kListX + 12, rect.y() + 26, label, uiFont(19, true)))}});
        } else {
            end = rectJson(rect);
        }
    }
    layout["cards"] = cards;
    layout["headings"] = headings;
    layout["endText"] = end;
    if (panelOpen_) {
        layout["panelCollapse"] = rectJson(panelCollapseRect());
        Json entries = Json::array();
        const auto entryRects = panelRects();
        for (size_t chip = 0; chip < entryRects.size(); ++chip)
            entries.push_back({{"index", static_cast<int>(chip) - 1}, {"label", chipLabel(static_cast<int>(chip)).toStdString()},
                               {"rect", rectJson(entryRects[chip])}, {"selected", static_cast<int>(chip) == selectedChip_}});
        layout["panel"] = entries;
    }
    return zintaro::dumpCompact(layout);
}

void SimulatorWindow::writeGroundTruth(const std::string& path) const {
    Json products = Json::array();
    int order = 0;
    auto add = [&](const Primary& p, int primaryIndex, const Secondary* s, int secondaryIndex, const Product& product) {
        Json path = Json::array({p.name});
        if (s) path.push_back(s->name);
        Json prices = Json::array();
        const bool activity = product.activityPriceCents && *product.activityPriceCents < product.priceCents;
        if (activity) prices.push_back(priceText(*product.activityPriceCents));
        prices.push_back(priceText(product.priceCents));
        Json nameLines = Json::array();
        for (const TextRun& run : cardTextRuns(product))
            if (std::strcmp(run.role, "name") == 0) nameLines.push_back(run.text.toStdString());
        products.push_back({{"order", order++},
                            {"nameLines", nameLines},
                            {"id", product.id},
                            {"name", product.name},
                            {"categoryPath", path},
                            {"primaryIndex", primaryIndex},
                            {"secondaryIndex", secondaryIndex},
                            {"special", p.special},
                            {"priceCents", product.priceCents},
                            {"activityPriceCents", product.activityPriceCents ? Json(*product.activityPriceCents) : Json()},
                            {"prices", prices},
                            {"sales", product.sales},
                            {"promotion", product.promotion ? Json(*product.promotion) : Json()},
                            {"pictureSeed", product.pictureSeed}});
    };
    for (size_t i = 0; i < catalogue_.primaries.size(); ++i) {
        const Primary& p = catalogue_.primaries[i];
        for (const Product& product : p.products) add(p, static_cast<int>(i), nullptr, -1, product);
        for (size_t s = 0; s < p.secondaries.size(); ++s)
            for (const Product& product : p.secondaries[s].products)
                add(p, static_cast<int>(i), &p.secondaries[s], static_cast<int>(s), product);
    }
    Json truth = {{"store", catalogue_.storeName}, {"products", products}};
    zintaro::writeFileAtomically(path, truth.dump(1) + "\n");
}

void SimulatorWindow::writeEventLog(const std::string& path) const {
    zintaro::writeFileAtomically(path, eventLog_);
}

std::string SimulatorWindow::handleCommand(const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    auto onOff = [&](bool& flag) -> std::string {
        std::string value;
        in >> value;
        if (value != "on" && value != "off") return "error expected on or off";
        flag = value == "on";
        return "ok";
    };
    try {
        if (verb == "ping") return "ok";
        if (verb == "screen") return "ok " + screenReport();
        if (verb == "layout") return "ok " + layoutReport();
        if (verb == "show") {
            std::string what;
            in >> what;
            static const std::pair<const char*, Screen> screens[] = {
                {"store", Screen::store},     {"risk", Screen::risk},       {"loading", Screen::loading},
                {"disconnected", Screen::disconnected}, {"switcher", Screen::switcher}, {"review", Screen::review},
                {"merchant", Screen::merchant}};
            if (what == "detail") {
                std::string id;
                in >> id;
                for (const ListItem& item : listItems()) {
                    if (item.kind == ListItem::card && item.product->id == id) {
                        detailProduct_ = item.product;
                        screen_ = Screen::detail;
                        changed();
                        return "ok";
                    }
                }
                return "error no product " + id + " in the current primary";
            }
            std::string variant;
            in >> variant;
            if (what == "risk") {
                if (variant.empty()) variant = "slider";
                if (variant != "slider" && variant != "frequent") return "error risk variants: slider, frequent";
                riskVariant_ = variant;
            } else if (what == "disconnected") {
                if (variant.empty()) variant = "disconnected";
                if (variant != "disconnected" && variant != "unavailable" && variant != "inuse" && variant != "locked")
                    return "error disconnected variants: disconnected, unavailable, inuse, locked";
                mirrorVariant_ = variant;
            }
            for (const auto& [name, screen] : screens) {
                if (what == name) {
                    screen_ = screen;
                    changed();
                    return "ok";
                }
            }
            return "error unknown screen " + what;
        }
        if (verb == "freeze") {
            std::string reply = onOff(frozen_);
            if (!frozen_) changed();
            return reply;
        }
        if (verb == "hide") {
            hide();
            return "ok";
        }
        if (verb == "unhide") {
            show();
            return "ok";
        }
        if (verb == "move") {
            int x = 0, y = 0;
            if (!(in >> x >> y)) return "error usage: move X Y";
            move(x, y);
            return "ok";
        }
        if (verb == "resize") {
            int w = 0, h = 0;
            if (!(in >> w >> h) || w < 100 || h < 100) return "error usage: resize W H (at least 100)";
            setFixedSize(w, h);
            present(++renderGeneration_);
            return "ok";
        }
        if (verb == "set") {
            std::string name;
            in >> name;
            if (name == "momentum") return onOff(momentum_);
            if (name == "rubberband") return onOff(rubberBand_);
            if (name == "railend") {
                std::string reply = onOff(railEndText_);
                changed();
                return reply;
            }
            int value = 0;
            if (!(in >> value) || value < 0) return "error usage: set " + name + " N";
            if (name == "latency") latencyMs_ = value;
            else if (name == "loadingdelay") loadingDelayMs_ = value;
            else if (name == "ignoreclicks") ignoreClicks_ = value;
            else return "error unknown switch " + name;
            return "ok";
        }
        if (verb == "goto") {
            std::string what;
            double value = 0;
            if (!(in >> what >> value)) return "error usage: goto primary|list|rail|chips N";
            screen_ = Screen::store;
            if (what == "primary") {
                if (value < 0 || value >= catalogue_.primaries.size()) return "error no such primary";
                selectPrimary(static_cast<int>(value));
            } else if (what == "list") {
                listOffset_ = value;
            } else if (what == "rail") {
                railOffset_ = value;
            } else if (what == "chips") {
                chipOffset_ = value;
            } else {
                return "error unknown target " + what;
            }
            clampOffsets();
            updateChipFromScroll();
            changed();
            return "ok";
        }
        if (verb == "groundtruth" || verb == "eventlog" || verb == "render") {
            std::string path;
            std::getline(in >> std::ws, path);
            if (path.empty()) return "error usage: " + verb + " PATH";
            if (verb == "groundtruth") writeGroundTruth(path);
            else if (verb == "eventlog") writeEventLog(path);
            else if (!shown_.save(QString::fromStdString(path), "PNG")) return "error cannot write " + path;
            return "ok";
        }
        if (verb == "clearlog") {
            eventLog_.clear();
            return "ok";
        }
        if (verb == "quit") {
            QTimer::singleShot(0, QCoreApplication::instance(), &QCoreApplication::quit);
            return "ok";
        }
    } catch (const std::exception& error) {
        return std::string("error ") + error.what();
    }
    return "error unknown command " + verb;
}

}  // namespace mirrorsim
