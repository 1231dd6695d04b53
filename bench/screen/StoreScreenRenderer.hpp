#pragma once
// Draws store product pages of a small generated catalogue the way the phone app shows them
// (title, tab strip with the selection bar, primary rail, chip row, product cards), so that
// screen reading can be measured on real text recognition without a phone.

#include <QtGui/QColor>
#include <QtGui/QFont>
#include <QtGui/QImage>
#include <QtGui/QLinearGradient>
#include <QtGui/QPainter>

#include <cstring>
#include <string>
#include <vector>

#include "support/BgraImage.hpp"

namespace zintaro::bench {

struct RenderedProduct {
    std::string name;
    std::string price;        // "¥12.9"
    std::string struckPrice;  // empty when none
    std::string sales;
};

struct RenderedPage {
    std::vector<std::string> rail;
    int selectedRail = 0;
    std::vector<std::string> chips;  // empty: no chip row
    int selectedChip = 0;
    std::vector<RenderedProduct> products;
    bool bottomMarker = false;
};

class StoreScreenRenderer {
public:
    static constexpr int kWidth = 540, kHeight = 1170;

    static BgraImage render(const RenderedPage& page) {
        QImage image(kWidth, kHeight, QImage::Format_ARGB32);
        image.fill(QColor(255, 255, 255));
        QPainter p(&image);
        p.setRenderHint(QPainter::TextAntialiasing);
        text(p, "青禾生鲜超市（望京店）", kWidth / 2 - 150, 100, 30, true);
        text(p, "9:41", 20, 30, 20);
        // Tab strip and the selection bar under 全部商品.
        text(p, "首页", 40, 240, 24);
        const int tabX = 190;
        text(p, "全部商品", tabX, 240, 24);
        text(p, "评价99", 380, 240, 24);
        p.fillRect(tabX + 30, 250, 36, 5, QColor(255, 150, 0));

        const int railW = static_cast<int>(0.24 * kWidth), top = 290;
        p.fillRect(0, top, railW, kHeight - top, QColor(0xF4, 0xF4, 0xF4));
        for (size_t i = 0; i < page.rail.size(); ++i) {
            const int y = top + 8 + static_cast<int>(i) * 64;
            if (static_cast<int>(i) == page.selectedRail) p.fillRect(0, y - 8, railW, 64, QColor(255, 255, 255));
            text(p, page.rail[i], 24, y + 34, 22);
        }
        const int listX = railW + 4;
        int y = top + 10;
        if (!page.chips.empty()) {
            int x = listX + 10;
            for (size_t i = 0; i < page.chips.size(); ++i) {
                const QColor fill = static_cast<int>(i) == page.selectedChip ? QColor(255, 235, 215) : QColor(240, 240, 240);
                p.setPen(Qt::NoPen);
                p.setBrush(fill);
                p.drawRoundedRect(x - 10, y, 84, 44, 20, 20);
                text(p, page.chips[i], x + 8, y + 30, 20);
                x += 104;
            }
            y += 130;
        }
        for (size_t i = 0; i < page.products.size(); ++i) {
            const auto& product = page.products[i];
            const int cardTop = y + static_cast<int>(i) * 200;
            QLinearGradient g(listX, cardTop, listX + 150, cardTop + 150);
            g.setColorAt(0, QColor::fromHsv(static_cast<int>(i * 47 % 360), 120, 230));
            g.setColorAt(1, QColor::fromHsv(static_cast<int>((i * 47 + 120) % 360), 160, 160));
            p.fillRect(listX + 6, cardTop, 150, 150, g);
            const int textX = listX + 176;
            text(p, product.name, textX, cardTop + 28, 22);
            text(p, product.sales, textX, cardTop + 76, 18, false, QColor(140, 140, 140));
            text(p, product.price, textX, cardTop + 140, 26, true, QColor(255, 60, 40));
            if (!product.struckPrice.empty()) text(p, product.struckPrice, textX + 130, cardTop + 140, 18, false, QColor(150, 150, 150));
        }
        if (page.bottomMarker) text(p, "已经到底了", listX + 120, y + static_cast<int>(page.products.size()) * 200 + 20, 20, false, QColor(150, 150, 150));
        p.end();

        std::vector<uint8_t> pixels(static_cast<size_t>(kWidth) * kHeight * 4);
        for (int row = 0; row < kHeight; ++row)
            std::memcpy(&pixels[static_cast<size_t>(row) * kWidth * 4], image.constScanLine(row), static_cast<size_t>(kWidth) * 4);
        return BgraImage(kWidth, kHeight, static_cast<size_t>(kWidth) * 4, std::move(pixels));
    }

    // A page of four products of one category, numbered from `first`.
    static RenderedPage page(int first, int count = 4) {
        static const char* const names[] = {"可口可乐330ml", "百事可乐500ml", "雪碧柠檬味2L", "农夫山泉550ml", "元气森林白桃",
                                            "康师傅冰红茶", "王老吉凉茶", "东方树叶乌龙"};
        RenderedPage page;
        page.rail = {"热销", "饮料", "乳品", "零食", "水果"};
        page.selectedRail = 1;
        page.chips = {"全部", "可乐", "果汁", "茶饮"};
        page.selectedChip = 0;
        for (int i = 0; i < count; ++i) {
            const int n = first + i;
            RenderedProduct product;
            product.name = names[n % 8];
            const int cents = 300 + 137 * n;
            product.price = "¥" + std::to_string(cents / 100) + "." + std::to_string(cents % 100 / 10);
            if (n % 2 == 0) product.struckPrice = "¥" + std::to_string(cents / 100 + 2) + ".9";
            product.sales = "月售" + std::to_string(12 + 31 * n);
            page.products.push_back(product);
        }
        return page;
    }

private:
    static void text(QPainter& p, const std::string& s, int x, int baseline, int pixelSize, bool bold = false,
                     QColor colour = QColor(30, 30, 30)) {
        QFont font("Noto Sans CJK SC");
        font.setPixelSize(pixelSize);
        font.setBold(bold);
        p.setFont(font);
        p.setPen(colour);
        p.drawText(x, baseline, QString::fromStdString(s));
    }
};

}  // namespace zintaro::bench
