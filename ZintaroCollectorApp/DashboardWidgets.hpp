#pragma once
// Small building blocks of the dashboard: cards, segmented pickers, empty states, the product
// and log rows and the history card.

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include <functional>
#include <vector>

#include "storage/CollectionRepositoryProtocol.hpp"
#include "viewmodel/ViewModelRecords.hpp"

class QVBoxLayout;
class QButtonGroup;
class QAbstractScrollArea;
class QMessageBox;

namespace zintaro::shell {

// The dashboard's text styles, as pixel sizes of the application font.
enum class TextStyle { body, callout, caption, caption2, subheadline, headline, title2, title3 };
QFont fontFor(TextStyle style, QFont::Weight weight = QFont::Normal, bool monospaced = false);
QLabel* makeLabel(const QString& text, TextStyle style, const QColor& colour = QColor(), QFont::Weight weight = QFont::Normal);
void setLabelColour(QLabel* label, const QColor& colour);
QFrame* makeDivider();
// The area's scroll bars lie over its content instead of taking width from it.
void overlayScrollIndicators(QAbstractScrollArea* area);
// Widens an alert so that the window manager shows its whole title.
void keepTitleVisible(QMessageBox* box);
// The bordered prominent button style.
const char* prominentButtonStyle();

// One line, cut at the end with an ellipsis at whatever width it gets; the full text is the tooltip.
class ElidingLabel : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;
    void setFullText(const QString& text, bool withToolTip = true);
    const QString& fullText() const { return full_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void elide();
    QString full_;
};

// A button labelled with a symbol and a title. Where the row leaves it too little width for
// both, it shows the title alone, so that the title is never cut.
class SymbolButton : public QPushButton {
    Q_OBJECT
public:
    SymbolButton(const QString& glyph, const QString& title, QWidget* parent = nullptr);
    void setTitle(const QString& title);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void fit();
    QString glyph_;
    QString title_;
};

// A card: rounded rectangle with an outline; `body()` is its vertical stack.
class Card : public QFrame {
    Q_OBJECT
public:
    Card(const QString& title, const QString& glyph, QWidget* parent = nullptr);
    QVBoxLayout* body() const { return body_; }

private:
    QVBoxLayout* body_ = nullptr;
};

// Segments that show a value held elsewhere: a click reports the chosen index and the
// selection stays where it was until setSelected() shows the published value.
class SegmentedPicker : public QWidget {
    Q_OBJECT
public:
    SegmentedPicker(const QStringList& titles, QWidget* parent = nullptr);
    void setSelected(int index);
    int selected() const { return selected_; }
    QPushButton* segment(int index) const { return buttons_.at(static_cast<size_t>(index)); }

signals:
    void chosen(int index);

private:
    std::vector<QPushButton*> buttons_;
    int selected_ = -1;
};

// The content-unavailable view: a glyph, a title, a description and an optional action.
class EmptyState : public QWidget {
    Q_OBJECT
public:
    EmptyState(const QString& glyph, const QString& title, const QString& description, const QString& action = {},
               QWidget* parent = nullptr);
    void setDescription(const QString& text);
    QPushButton* actionButton() const { return action_; }

private:
    QLabel* description_ = nullptr;
    QPushButton* action_ = nullptr;
};

class ProductRow : public QWidget {
    Q_OBJECT
public:
    ProductRow(const RecentProduct& product, std::function<void()> onDelete, QWidget* parent = nullptr);
    static QString accessibilityText(const RecentProduct& product);
};

class LogEntryRow : public QWidget {
    Q_OBJECT
public:
    explicit LogEntryRow(const CollectionLogEntry& entry, QWidget* parent = nullptr);
};

}  // namespace zintaro::shell
