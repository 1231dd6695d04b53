#include "SimulatorText.hpp"

#include <QFontMetricsF>

#include <cmath>

namespace mirrorsim {

QFont uiFont(double pixelSize, bool bold) {
    QFont font(QStringLiteral("Noto Sans CJK SC"));
    font.setPixelSize(static_cast<int>(pixelSize));
    font.setWeight(bold ? QFont::Bold : QFont::Normal);
    font.setStyleStrategy(QFont::PreferAntialias);
    return font;
}

double drawText(QPainter& painter, double x, double centreY, const QString& text, const QFont& font,
                const QColor& colour) {
    QFontMetricsF metrics(font);
    painter.setFont(font);
    painter.setPen(colour);
    const double baseline = centreY + (metrics.ascent() - metrics.descent()) / 2.0;
    painter.drawText(QPointF(x, std::round(baseline)), text);
    return metrics.horizontalAdvance(text);
}

double textWidth(const QString& text, const QFont& font) {
    return QFontMetricsF(font).horizontalAdvance(text);
}

double drawCentredText(QPainter& painter, double centreX, double centreY, const QString& text,
                       const QFont& font, const QColor& colour) {
    const double width = textWidth(text, font);
    drawText(painter, std::round(centreX - width / 2), centreY, text, font, colour);
    return width;
}

QStringList wrapName(const QString& name, const QFont& font, double width) {
    auto joins = [](QChar c) { return c.unicode() < 128 || c == QChar(0x00D7); };
    int quantityStart = name.size();
    for (int i = 0; i < name.size(); ++i) {
        if (name[i].isDigit() || name[i] == QChar(0x00D7)) {
            quantityStart = (i > 0 && name[i - 1] == QChar(0x7EA6)) ? i - 1 : i;  // 约
            break;
        }
    }
    QStringList lines;
    int start = 0;
    while (start < name.size()) {
        int end = start + 1;
        while (end < name.size() && textWidth(name.mid(start, end + 1 - start), font) <= width) ++end;
        if (end < name.size()) {
            if (quantityStart > start && quantityStart < end) {
                end = quantityStart;
            } else if (joins(name[end]) && joins(name[end - 1])) {
                int cut = end;
                while (cut > start && joins(name[cut - 1])) --cut;
                if (cut > start) end = cut;
            }
        }
        lines << name.mid(start, end - start);
        start = end;
    }
    if (lines.size() > 2) {
        QString second = lines[1];
        for (int i = 2; i < lines.size(); ++i) second += lines[i];
        QFontMetricsF metrics(font);
        lines = QStringList{lines[0], metrics.elidedText(second, Qt::ElideRight, width)};
    }
    return lines;
}

QString q(const std::string& text) { return QString::fromStdString(text); }

QRectF textBox(double x, double centreY, const QString& text, const QFont& font) {
    QFontMetricsF metrics(font);
    const double baseline = std::round(centreY + (metrics.ascent() - metrics.descent()) / 2.0);
    return QRectF(x, baseline - metrics.ascent(), metrics.horizontalAdvance(text), metrics.ascent() + metrics.descent());
}

}  // namespace mirrorsim
