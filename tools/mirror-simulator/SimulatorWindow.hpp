#pragma once
// The phone window: the store page and the screens around it, driven by X11 input and by
// line commands from tests.

#include "Catalogue.hpp"

#include <QElapsedTimer>
#include <QHash>
#include <QImage>
#include <QRect>
#include <QTimer>
#include <QWidget>

#include <string>
#include <vector>

namespace mirrorsim {

enum class Screen { store, detail, merchant, review, loading, risk, disconnected, switcher };

const char* screenName(Screen screen);

// One laid-out block of a primary's product list, in list-content coordinates.
struct ListItem {
    enum Kind { heading, card, end } kind;
    int top = 0;
    int height = 0;
    int section = -1;  // secondary index, -1 for a flat list
    const Product* product = nullptr;
};

class SimulatorWindow : public QWidget {
    Q_OBJECT
public:
    explicit SimulatorWindow(Catalogue catalogue, QWidget* parent = nullptr);

    // Runs one control line; the reply is "ok", "ok <json>" or "error <text>".
    std::string handleCommand(const std::string& line);

    // The pixels currently shown (what a screenshot of the client area holds).
    const QImage& shownImage() const { return shown_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // State changes.
    void selectPrimary(int index);
    void selectChip(int chip);
    void scrollList(double pixels);
    void scrollRail(double pixels);
    void scrollChips(double pixels);
    void clampOffsets();
    void updateChipFromScroll();
    void click(QPointF point);
    void changed();
    void present(long long generation);
    void animationTick();

    // Layout.
    const Primary& primary() const { return catalogue_.primaries[primaryIndex_]; }
    int chipCount() const;  // "全部" plus the secondaries, 0 for a flat primary
    QString chipLabel(int chip) const;
    std::vector<QRectF> chipRects() const;  // window coordinates, scrolled
    std::vector<QRectF> panelRects() const;
    QRectF panelCollapseRect() const;
    QRectF panelRect() const;
    const std::vector<ListItem>& listItems() const;
    int listContentHeight() const;
    int maxListOffset() const;
    int maxRailOffset() const;
    int maxChipOffset() const;
    QRectF titleRect() const;
    QRectF tabRect(int tab) const;

    // Rendering.
    QImage render() const;
    void paintStatusBar(QPainter& painter, bool dark) const;
    void paintStoreHeader(QPainter& painter, int selectedTab) const;
    void paintRail(QPainter& painter) const;
    void paintChips(QPainter& painter) const;
    void paintList(QPainter& painter) const;
    void paintCard(QPainter& painter, const Product& product, double top) const;
    void paintPanel(QPainter& painter) const;
    void paintDetail(QPainter& painter) const;
    void paintMerchant(QPainter& painter) const;
    void paintReview(QPainter& painter) const;
    void paintLoadingList(QPainter& painter) const;
    void paintRisk(QPainter& painter) const;
    void paintDisconnected(QPainter& painter) const;
    void paintSwitcher(QPainter& painter) const;
    void paintToolbar(QPainter& painter) const;
    QRectF switcherButtonRect() const;
    const QImage& picture(const Product& product, int width, int height) const;

    // Control helpers.
    std::string screenReport() const;
    std::string layoutReport() const;
    void writeGroundTruth(const std::string& path) const;
    void writeEventLog(const std::string& path) const;
    void logEvent(const char* kind, QPointF position, int button, QPoint steps, bool handled);
    QPointF toDesign(QPointF windowPoint) const;
    QRectF toWindow(QRectF designRect) const;

    Catalogue catalogue_;
    Screen screen_ = Screen::store;
    int primaryIndex_ = 0;
    int selectedChip_ = 0;
    double listOffset_ = 0;
    double railOffset_ = 0;
    double chipOffset_ = 0;
    bool panelOpen_ = false;
    const Product* detailProduct_ = nullptr;
    bool listLoading_ = false;
    bool toolbarVisible_ = false;  // the window's own toolbar, shown while the pointer is at the top edge
    std::string riskVariant_ = "slider";            // slider, frequent
    std::string mirrorVariant_ = "disconnected";    // disconnected, unavailable, inuse, locked

    // Switches set by tests.
    bool frozen_ = false;
    bool momentum_ = false;
    bool rubberBand_ = false;
    bool railEndText_ = true;
    int latencyMs_ = 0;
    int loadingDelayMs_ = 0;
    int ignoreClicks_ = 0;

    double listVelocity_ = 0;
    long long lastListScrollMs_ = 0;
    bool leftPressed_ = false;
    QPoint wheelRemainder_;
    QTimer animation_;
    QTimer loadingTimer_;
    QImage shown_;
    QElapsedTimer clock_;
    long long renderGeneration_ = 0;
    bool painted_ = false;
    long long renderedGeneration_ = 0;
    long long shownGeneration_ = 0;
    long long paintedGeneration_ = -1;
    std::string eventLog_;  // JSON lines
    long long eventCount_ = 0;
    mutable std::vector<std::vector<ListItem>> itemsByPrimary_;
    mutable QHash<QString, QImage> pictures_;
};

}  // namespace mirrorsim
