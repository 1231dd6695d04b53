#include "SimulatorText.hpp"

#include <QFontMetricsF>

#include <cmath>
#include <string>
#include <vector>

namespace mirrorsim {

QFont uiFont(double pixelSize, bool bold) {
    QFont font(QStringLiteral("Noto Sans CJK SC"));
    font.setPixelSize(static_cast<int>(pixelSize));
    font.setWeight(bold ? QFont::Bold : QFont::Normal);
    font.setStyleStrategy(QFont::PreferAntialias);
    return font;
}

namespace {

// Pictographs (U+1F000 and above) and what joins them into one picture. No font of the
// machine is asked for them: a machine without a colour emoji font would show an empty box,
// and one with it other pixels than the next.
bool isPictograph(char32_t c) { return c >= 0x1F000; }
bool joinsPictograph(char32_t c) { return c == 0xFE0F || c == 0x200D; }

struct Piece {
    QString text;
    char32_t pictograph = 0;  // 0: text
};

std::vector<Piece> pieces(const QString& text) {
    std::vector<Piece> result;
    const std::u32string codes = text.toStdU32String();
    for (size_t i = 0; i < codes.size(); ++i) {
        if (isPictograph(codes[i])) {
            result.push_back({QString(), codes[i]});
            while (i + 1 < codes.size() && (joinsPictograph(codes[i + 1]) ||
                                            (codes[i] == 0x200D && isPictograph(codes[i + 1]))))
                ++i;
            continue;
        }
        if (result.empty() || result.back().pictograph != 0) result.push_back({});
        result.back().text += QString::fromStdU32String(std::u32string(1, codes[i]));
    }
    return result;
}

bool holdsPictograph(const QString& text) {
    for (const QChar c : text)
        if (c.isHighSurrogate()) return true;
    return false;
}

// As wide as a glyph and a little more, as colour emoji are set.
double pictographWidth(const QFont& font) { return std::round(font.pixelSize() * 1.15); }

// A round picture whose colours follow the code point: never text, always the same pixels.
void drawPictograph(QPainter& painter, double x, double centreY, char32_t code, const QFont& font) {
    const double size = font.pixelSize();
    const QRectF disc(x + (pictographWidth(font) - size) / 2, centreY - size / 2, size, size);
    const int hue = static_cast<int>((code * 47u) % 360u);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor::fromHsv(hue, 200, 225));
    painter.drawEllipse(disc);
    painter.setBrush(QColor::fromHsv((hue + 120) % 360, 220, 170));
    painter.drawPie(disc.adjusted(size * 0.12, size * 0.12, -size * 0.12, -size * 0.12), 200 * 16, 140 * 16);
    painter.setBrush(QColor(255, 255, 255, 200));
    painter.drawEllipse(QRectF(disc.left() + size * 0.22, disc.top() + size * 0.18, size * 0.22, size * 0.16));
    painter.restore();
}

}  // namespace

double drawText(QPainter& painter, double x, double centreY, const QString& text, const QFont& font,
                const QColor& colour) {
    QFontMetricsF metrics(font);
    painter.setFont(font);
    painter.setPen(colour);
    const double baseline = centreY + (metrics.ascent() - metrics.descent()) / 2.0;
    if (!holdsPictograph(text)) {
        painter.drawText(QPointF(x, std::round(baseline)), text);
        return metrics.horizontalAdvance(text);
    }
    double left = x;
    for (const Piece& piece : pieces(text)) {
        if (piece.pictograph != 0) {
            drawPictograph(painter, left, centreY, piece.pictograph, font);
            left += pictographWidth(font);
        } else {
            painter.drawText(QPointF(left, std::round(baseline)), piece.text);
            left += metrics.horizontalAdvance(piece.text);
        }
    }
    return left - x;
}

double textWidth(const QString& text, const QFont& font) {
    QFontMetricsF metrics(font);
    if (!holdsPictograph(text)) return metrics.horizontalAdvance(text);
    double width = 0;
    for (const Piece& piece : pieces(text))
        width += piece.pictograph != 0 ? pictographWidth(font) : metrics.horizontalAdvance(piece.text);
    return width;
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
    return QRectF(x, baseline - metrics.ascent(), textWidth(text, font), metrics.ascent() + metrics.descent());
}

}  // namespace mirrorsim
