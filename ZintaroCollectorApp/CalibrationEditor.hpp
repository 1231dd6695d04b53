#pragma once
// The calibration editor: the still frame with the category region (blue) and the list region
// (orange); a region moves when its body is dragged and resizes from its bottom-right handle.
// Every drag step writes the whole profile through the given setter; validation is the view
// model's, the editor only keeps regions inside the frame and above a minimum size.

#include <QDialog>
#include <QImage>
#include <QWidget>

#include <functional>
#include <optional>

#include "storage/CalibrationService.hpp"
#include "support/BgraImage.hpp"

class QLabel;
class QPushButton;
class QStackedWidget;

namespace zintaro::shell {

enum class CalibrationRegion { category, list };

struct CalibrationInteraction {
    enum class Kind { move, resize };
    Kind kind = Kind::move;
    CalibrationRegion region = CalibrationRegion::category;

    // `delta` in unit coordinates of the frame; every step starts again from `profile`.
    CalibrationProfile updated(const CalibrationProfile& profile, double dx, double dy) const;
    bool operator==(const CalibrationInteraction&) const = default;
};

QImage toQImage(const BgraImage& image);
// Aspect fit of an image of `imageSize` pixels, centred in an area of `areaSize` points.
QRectF fittedImageRect(const QSizeF& areaSize, const QSize& imageSize);
QRectF mappedRegion(const NormalizedRect& region, const QRectF& imageRect);
// Category first: it wins where the two overlap, its body even over the list's handle.
std::optional<CalibrationInteraction> calibrationHitTest(const QPointF& point, const QRectF& imageRect,
                                                         const CalibrationProfile& profile);

class CalibrationCanvas : public QWidget {
    Q_OBJECT
public:
    CalibrationCanvas(std::function<CalibrationProfile()> profile, std::function<void(const CalibrationProfile&)> setProfile,
                      QWidget* parent = nullptr);
    void setImage(QImage image);
    QRectF imageRect() const;
    // Moves the regions' accessibility elements onto the regions of the current profile.
    void placeRegionElements();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void dragTo(const QPointF& point);

    std::function<CalibrationProfile()> profile_;
    std::function<void(const CalibrationProfile&)> setProfile_;
    QImage image_;
    // Per region (category, list): the region and its resize handle as accessibility elements;
    // they take no input, the canvas handles every drag.
    QWidget* regionElements_[2] = {};
    QWidget* handleElements_[2] = {};
    std::optional<CalibrationInteraction> interaction_;
    std::optional<CalibrationProfile> interactionOrigin_;
    QPointF dragStart_;
};

// The sheet that hosts the editor while the state is calibrating.
class CalibrationSheet : public QDialog {
    Q_OBJECT
public:
    struct Actions {
        std::function<void(const CalibrationProfile&)> update;
        std::function<void()> save;
        std::function<void()> cancel;
    };
    CalibrationSheet(Actions actions, QWidget* parent = nullptr);

    // Redraws from published values; without a preview or a draft it shows the waiting text.
    void present(const std::optional<BgraImage>& preview, const std::optional<CalibrationProfile>& draft, bool canSave);
    CalibrationCanvas* canvas() const { return canvas_; }

public slots:
    void reject() override;  // Escape and the window's close button cancel the calibration

private:
    Actions actions_;
    QStackedWidget* stack_ = nullptr;
    CalibrationCanvas* canvas_ = nullptr;
    QLabel* hint_ = nullptr;
    QPushButton* saveButton_ = nullptr;
    std::optional<CalibrationProfile> draft_;  // the last draft seen, for when it goes away
    const uint8_t* shownPixels_ = nullptr;
};

}  // namespace zintaro::shell
