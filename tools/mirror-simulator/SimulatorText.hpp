#pragma once
// Drawing and measuring the window's text: its one font, lines placed by their visual centre,
// and product names wrapped as the app's cards wrap them.

#include <QColor>
#include <QFont>
#include <QPainter>
#include <QRectF>
#include <QString>
#include <QStringList>

#include <string>

namespace mirrorsim {

QFont uiFont(double pixelSize, bool bold = false);

// Draws text with its left edge at x and its visual centre at centreY; returns its width.
double drawText(QPainter& painter, double x, double centreY, const QString& text, const QFont& font,
                const QColor& colour);
double textWidth(const QString& text, const QFont& font);
double drawCentredText(QPainter& painter, double centreX, double centreY, const QString& text,
                       const QFont& font, const QColor& colour);

// Splits a product name into at most two lines of the given width. A line never ends inside
// the trailing quantity ("约400g", "5袋装", "550ml×12") or inside a run of Latin letters and
// digits, so a quantity is never cut in two.
QStringList wrapName(const QString& name, const QFont& font, double width);

QString q(const std::string& text);

// The line box of text drawn by drawText at (x, centreY).
QRectF textBox(double x, double centreY, const QString& text, const QFont& font);

}  // namespace mirrorsim
