#include "RenderedScreens.hpp"

#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>

#include <cstring>
#include <random>

namespace zintaro::bench {

const char* caseName(TruthKind kind) {
    switch (kind) {
        case TruthKind::title: return "title";
        case TruthKind::tab: return "tab";
        case TruthKind::category: return "category";
        case TruthKind::chip: return "chip";
        case TruthKind::heading: return "heading";
        case TruthKind::name: return "name";
        case TruthKind::prominentPrice: return "prominentPrice";
        case TruthKind::struckPrice: return "struckPrice";
        case TruthKind::sales: return "sales";
        case TruthKind::promotion: return "promotion";
        case TruthKind::pageWord: return "pageWord";
        case TruthKind::other: return "other";
    }
    return "other";
}

const char* caseName(ScreenKind kind) {
    switch (kind) {
        case ScreenKind::storePage: return "storePage";
        case ScreenKind::list: return "list";
        case ScreenKind::detail: return "detail";
        case ScreenKind::risk: return "risk";
        case ScreenKind::loading: return "loading";
        case ScreenKind::disconnected: return "disconnected";
    }
    return "list";
}

namespace {

constexpr int kW = 540, kH = 1170;
constexpr int kRailWidth = 130;
constexpr int kListTop = 351;     // below the chip band
constexpr int kChipTop = 281;
constexpr int kCardPitch = 204;
constexpr int kTextLeft = kRailWidth + 161;
constexpr int kTextWidth = 232;

const char* kBrands[] = {"农夫山泉", "伊利", "蒙牛", "康师傅", "统一", "良品铺子", "三只松鼠", "百草味", "旺旺", "海天",
                         "金龙鱼", "维达", "清风", "雀巢", "可口可乐", "百事", "元气森林", "洽洽", "奥利奥", "德芙",
                         "青岛啤酒", "雪花", "六个核桃", "东鹏特饮", "李锦记", "太太乐", "五芳斋", "思念", "湾仔码头", "光明"};
const char* kItems[] = {"饮用天然水", "纯牛奶", "酸奶", "红烧牛肉面", "老坛酸菜面", "每日坚果", "夏威夷果", "猪肉脯",
                        "雪饼", "生抽酱油", "调和油", "抽纸", "卷纸", "速溶咖啡", "汽水", "无糖苏打气泡水", "香瓜子",
                        "夹心饼干", "丝滑牛奶巧克力", "纯生啤酒", "核桃乳", "维生素功能饮料", "蚝油", "鸡精", "鲜肉粽子",
                        "猪肉白菜水饺", "虾仁馄饨", "鲜牛奶", "苹果", "香蕉", "草莓", "五常大米", "挂面", "鸡蛋"};
const char* kSpecs[] = {"550ml", "250ml×24盒", "1.5L", "5袋装", "500g", "200g", "4层×10卷", "3包", "330ml×6罐",
                        "1kg", "2.5kg", "12枚", "", "", "", "家庭装", "尝鲜装", "整箱", "100g×3袋", "1.8L"};
const char* kPromotions[] = {"满30减5", "限时特价", "第二件半价", "新人专享", "买一送一", "会员价"};
const char* kPrimaries[] = {"推荐", "新鲜水果", "休闲零食", "酒水饮料", "乳品烘焙", "粮油调味", "方便速食", "个人护理",
                            "日用百货", "冷冻食品", "神价专区", "活动特惠", "预售"};
const char* kSecondaryPool[] = {"热销", "饮料", "零食", "坚果", "饼干", "乳饮", "面点", "纸品", "调味", "速冻", "新品", "预售"};

QFont font(int pixelSize, bool bold = false, bool struck = false) {
    QFont f("Noto Sans CJK SC");
    f.setPixelSize(pixelSize);
    f.setBold(bold);
    f.setStrikeOut(struck);
    return f;
}

std::string price(std::mt19937& rng, double low, double high) {
    std::uniform_real_distribution<double> d(low, high);
    const double v = d(rng);
    const int cents = static_cast<int>(v * 100);
    char buffer[32];
    switch (rng() % 3) {
        case 0: std::snprintf(buffer, sizeof buffer, "%d", cents / 100); break;
        case 1: std::snprintf(buffer, sizeof buffer, "%d.%d", cents / 100, (cents / 10) % 10); break;
        default: std::snprintf(buffer, sizeof buffer, "%d.%02d", cents / 100, cents % 100); break;
    }
    return buffer;
}

std::string sales(std::mt19937& rng) {
    char buffer[48];
    switch (rng() % 5) {
        case 0: std::snprintf(buffer, sizeof buffer, "月售%u", static_cast<unsigned>(rng() % 3000)); break;
        case 1: std::snprintf(buffer, sizeof buffer, "已售%u.%u万+", static_cast<unsigned>(1 + rng() % 9), static_cast<unsigned>(rng() % 10)); break;
        case 2: std::snprintf(buffer, sizeof buffer, "销量%u", static_cast<unsigned>(rng() % 999)); break;
        case 3: std::snprintf(buffer, sizeof buffer, "%u人想买", static_cast<unsigned>(1 + rng() % 99)); break;
        default: std::snprintf(buffer, sizeof buffer, "已售%u", static_cast<unsigned>(rng() % 5000)); break;
    }
    return buffer;
}

std::vector<std::string> wrap(const std::string& text, const QFont& f, int width) {
    QFontMetrics m(f);
    const QString all = QString::fromUtf8(text.c_str());
    std::vector<std::string> lines;
    // Break between characters, but never inside a run of Latin letters and digits.
    std::vector<QString> pieces;
    for (const QChar ch : all) {
        const bool latin = ch.unicode() < 0x80 && ch.isLetterOrNumber();
        if (latin && !pieces.empty() && pieces.back().back().unicode() < 0x80 && pieces.back().back().isLetterOrNumber()) {
            pieces.back() += ch;
        } else {
            pieces.push_back(QString(ch));
        }
    }
    QString current;
    for (const QString& piece : pieces) {
        if (m.horizontalAdvance(current + piece) > width && !current.isEmpty()) {
            lines.push_back(current.toStdString());
            current.clear();
        }
        current += piece;
    }
    if (!current.isEmpty()) lines.push_back(current.toStdString());
    if (lines.size() > 2) lines.resize(2);  // the card shows two lines at most
    return lines;
}

struct Painter {
    QImage image{kW, kH, QImage::Format_ARGB32};
    QPainter p;
    Screen screen;

    explicit Painter(ScreenKind kind) {
        image.fill(QColor(255, 255, 255));
        p.begin(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::TextAntialiasing);
        screen.kind = kind;
    }

    // Draws text with its baseline at y and records the tight box.
    QRect text(const std::string& s, int x, int baseline, const QFont& f, QColor colour, TruthKind kind, int product = -1,
               bool record = true) {
        p.setFont(f);
        p.setPen(colour);
        const QString q = QString::fromUtf8(s.c_str());
        p.drawText(x, baseline, q);
        QRect r = QFontMetrics(f).tightBoundingRect(q).translated(x, baseline);
        if (record) {
            screen.truth.push_back(TruthLine{s, kind,
                                             NormalizedRect{double(r.x()) / kW, double(r.y()) / kH, double(r.width()) / kW,
                                                            double(r.height()) / kH},
                                             product, true});
        }
        return r;
    }

    int width(const std::string& s, const QFont& f) { return QFontMetrics(f).horizontalAdvance(QString::fromUtf8(s.c_str())); }

    Screen finish() {
        p.end();
        std::vector<uint8_t> pixels(static_cast<size_t>(kW) * kH * 4);
        for (int y = 0; y < kH; ++y) std::memcpy(&pixels[static_cast<size_t>(y) * kW * 4], image.constScanLine(y), kW * 4);
        screen.image = BgraImage(kW, kH, kW * 4, std::move(pixels));
        return std::move(screen);
    }
};

void drawChrome(Painter& pt, const Catalogue& c) {
    pt.text("9:41", 28, 30, font(16, true), QColor(0, 0, 0), TruthKind::other, -1, false);
    pt.text("100%", 470, 30, font(14), QColor(0, 0, 0), TruthKind::other, -1, false);
    const QFont title = font(26, true);
    pt.text(c.storeName, (kW - pt.width(c.storeName, title)) / 2, 120, title, QColor(20, 20, 20), TruthKind::title);
    const QFont tab = font(20);
    pt.text("首页", 50, 244, tab, QColor(90, 90, 90), TruthKind::tab);
    QRect all = pt.text("全部商品", 210, 244, font(20, true), QColor(20, 20, 20), TruthKind::tab);
    pt.text("评价99", 400, 244, tab, QColor(90, 90, 90), TruthKind::tab);
    const int barWidth = all.width() * 2 / 5;
    pt.p.fillRect(all.center().x() - barWidth / 2, all.bottom() + 6, barWidth, 4, QColor(255, 150, 0));
}

void drawPicture(QPainter& p, QRect r, int seed) {
    QLinearGradient g(r.topLeft(), r.bottomRight());
    g.setColorAt(0, QColor::fromHsv((seed * 47) % 360, 90, 230));
    g.setColorAt(1, QColor::fromHsv((seed * 47 + 60) % 360, 160, 180));
    p.fillRect(r, g);
    p.setBrush(QColor::fromHsv((seed * 91) % 360, 120, 250, 200));
    p.setPen(Qt::NoPen);
    p.drawEllipse(r.center(), r.width() / 4 + seed % 17, r.height() / 5 + seed % 13);
}

}  // namespace

Catalogue generateCatalogue(int productCount, unsigned seed) {
    static QGuiApplication* app = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "ocr_accuracy";
        static char* argv[] = {name, nullptr};
        return new QGuiApplication(argc, argv);
    }();
    (void)app;
    std::mt19937 rng(seed);
    Catalogue c;
    c.storeName = "青禾生鲜超市（望京店）";
    for (const char* p : kPrimaries) c.primaries.push_back(p);
    for (size_t i = 0; i < c.primaries.size(); ++i) {
        std::vector<std::string> chips{"全部"};
        const int count = 2 + static_cast<int>(rng() % 3);
        for (int k = 0; k < count; ++k) chips.push_back(kSecondaryPool[(i * 3 + k) % std::size(kSecondaryPool)]);
        c.secondaries.push_back(chips);
    }
    const QFont nameFont = font(20);
    for (int i = 0; i < productCount; ++i) {
        Product p;
        std::string name = std::string(kBrands[rng() % std::size(kBrands)]) + kItems[rng() % std::size(kItems)] +
                           kSpecs[rng() % std::size(kSpecs)];
        p.nameLines = wrap(name, nameFont, kTextWidth);
        const bool discounted = rng() % 5 < 2;
        p.prominentPrice = "¥" + price(rng, 1.5, 199.9);
        if (discounted) p.struckPrice = "¥" + price(rng, 200, 399.9);
        p.sales = sales(rng);
        if (rng() % 3 == 0) p.promotion = kPromotions[rng() % std::size(kPromotions)];
        p.primary = static_cast<int>(i % c.primaries.size());
        p.secondary = 1 + static_cast<int>(rng() % (c.secondaries[p.primary].size() - 1));
        c.products.push_back(std::move(p));
    }
    return c;
}

namespace {

struct Item {
    enum Kind { heading, card, end } kind;
    int index;  // product or secondary
    int top;    // content y
    int height;
};

std::vector<Item> layoutPrimary(const Catalogue& c, int primary) {
    std::vector<Item> items;
    int y = 0;
    for (size_t s = 1; s < c.secondaries[primary].size(); ++s) {
        bool any = false;
        for (size_t i = 0; i < c.products.size(); ++i) {
            const auto& p = c.products[i];
            if (p.primary != primary || p.secondary != static_cast<int>(s)) continue;
            if (!any) {
                items.push_back({Item::heading, static_cast<int>(s), y, 44});
                y += 44;
                any = true;
            }
            items.push_back({Item::card, static_cast<int>(i), y, kCardPitch});
            y += kCardPitch;
        }
    }
    items.push_back({Item::end, 0, y, 60});
    return items;
}

void drawListScreen(Painter& pt, const Catalogue& c, int primary, int offset, const std::vector<Item>& items) {
    drawChrome(pt, c);
    // Primary rail.
    pt.p.fillRect(0, kChipTop, kRailWidth, kH - kChipTop, QColor(244, 244, 244));
    int rowTop = kChipTop;
    for (size_t i = 0; i < c.primaries.size() && rowTop + 64 <= kH; ++i, rowTop += 64) {
        if (static_cast<int>(i) == primary) pt.p.fillRect(0, rowTop, kRailWidth, 64, QColor(255, 255, 255));
        pt.text(c.primaries[i], 16, rowTop + 40, font(18, static_cast<int>(i) == primary),
                static_cast<int>(i) == primary ? QColor(20, 20, 20) : QColor(80, 80, 80), TruthKind::category);
    }
    if (rowTop + 64 <= kH) pt.text("分类到底了", 16, rowTop + 40, font(15), QColor(150, 150, 150), TruthKind::category);

    // Content first, clipped to the list viewport; then the chip band over it.
    pt.p.save();
    pt.p.setClipRect(kRailWidth, kListTop, kW - kRailWidth, kH - kListTop);
    const size_t truthBefore = pt.screen.truth.size();
    for (const auto& item : items) {
        const int top = kListTop + item.top - offset;
        if (top + item.height < kListTop || top > kH) continue;
        const size_t first = pt.screen.truth.size();
        if (item.kind == Item::heading) {
            pt.text(c.secondaries[primary][item.index], kRailWidth + 12, top + 32, font(18, true), QColor(20, 20, 20), TruthKind::heading);
        } else if (item.kind == Item::end) {
            pt.text("已经到底了", kRailWidth + 150, top + 36, font(15), QColor(150, 150, 150), TruthKind::other);
        } else {
            const Product& p = c.products[item.index];
            drawPicture(pt.p, QRect(kRailWidth + 4, top + 5, 147, 189), item.index);
            int baseline = top + 30;
            for (const auto& line : p.nameLines) {
                pt.text(line, kTextLeft, baseline, font(20), QColor(30, 30, 30), TruthKind::name, item.index);
                baseline += 28;
            }
            pt.text(p.sales, kTextLeft, top + 100, font(15), QColor(150, 150, 150), TruthKind::sales, item.index);
            if (!p.promotion.empty()) {
                QRect r = pt.text(p.promotion, kTextLeft + 6, top + 132, font(14), QColor(255, 90, 0), TruthKind::promotion, item.index);
                pt.p.setPen(QColor(255, 160, 110));
                pt.p.setBrush(Qt::NoBrush);
                pt.p.drawRoundedRect(r.adjusted(-6, -5, 6, 5), 3, 3);
            }
            QRect prominent = pt.text(p.prominentPrice, kTextLeft, top + 182, font(24, true), QColor(255, 60, 20),
                                      TruthKind::prominentPrice, item.index);
            if (!p.struckPrice.empty()) {
                pt.text(p.struckPrice, prominent.right() + 22, top + 182, font(15, false, true), QColor(160, 160, 160),
                        TruthKind::struckPrice, item.index);
            }
        }
        const bool whole = top >= kListTop && top + item.height <= kH;
        for (size_t k = first; k < pt.screen.truth.size(); ++k) {
            auto& t = pt.screen.truth[k];
            const double y0 = t.box.y * kH, y1 = (t.box.y + t.box.height) * kH;
            t.fullyVisible = whole && y0 >= kListTop && y1 <= kH;
        }
    }
    (void)truthBefore;
    pt.p.restore();

    pt.p.fillRect(kRailWidth, kChipTop, kW - kRailWidth, kListTop - kChipTop, QColor(255, 255, 255));
    int x = kRailWidth + 10;
    const QFont chipFont = font(15);
    for (size_t s = 0; s < c.secondaries[primary].size(); ++s) {
        const std::string& label = c.secondaries[primary][s];
        const int w = pt.width(label, chipFont) + 24;
        if (x + w > kW - 34) break;
        const bool selected = s == 0;
        pt.p.setPen(Qt::NoPen);
        pt.p.setBrush(selected ? QColor(255, 235, 215) : QColor(242, 242, 242));
        pt.p.drawRoundedRect(QRect(x, kChipTop + 18, w, 34), 17, 17);
        pt.text(label, x + 12, kChipTop + 41, chipFont, selected ? QColor(255, 100, 0) : QColor(60, 60, 60), TruthKind::chip);
        x += w + 12;
    }
    pt.p.setPen(QPen(QColor(120, 120, 120), 2));
    pt.p.drawLine(kW - 22, kChipTop + 30, kW - 16, kChipTop + 37);
    pt.p.drawLine(kW - 16, kChipTop + 37, kW - 10, kChipTop + 30);
}

}  // namespace

std::vector<Screen> renderScreens(Catalogue& c) {
    std::vector<Screen> screens;
    const int viewport = kH - kListTop;
    const int step = viewport * 3 / 4;
    for (size_t primary = 0; primary < c.primaries.size(); ++primary) {
        const auto items = layoutPrimary(c, static_cast<int>(primary));
        const int contentHeight = items.back().top + items.back().height;
        if (items.size() <= 1) continue;
        for (int offset = 0;; offset += step) {
            offset = std::min(offset, std::max(0, contentHeight - viewport));
            Painter pt(ScreenKind::list);
            drawListScreen(pt, c, static_cast<int>(primary), offset, items);
            screens.push_back(pt.finish());
            if (offset >= contentHeight - viewport) break;
        }
    }

    {  // A product's detail page.
        Painter pt(ScreenKind::detail);
        const Product& p = c.products[0];
        pt.text("‹", 36, 176, font(40), QColor(40, 40, 40), TruthKind::other, -1, false);
        drawPicture(pt.p, QRect(0, 200, kW, 420), 0);
        std::string name;
        for (const auto& l : p.nameLines) name += l;
        pt.text(name, 24, 680, font(24, true), QColor(20, 20, 20), TruthKind::name, 0);
        pt.text(p.prominentPrice, 24, 730, font(28, true), QColor(255, 60, 20), TruthKind::prominentPrice, 0);
        pt.text("商品详情", 24, 800, font(20, true), QColor(20, 20, 20), TruthKind::pageWord);
        pt.text("规格", 24, 850, font(18), QColor(90, 90, 90), TruthKind::pageWord);
        pt.p.fillRect(QRect(int(0.64 * kW), int(0.9 * kH), int(0.34 * kW), int(0.08 * kH)), QColor(255, 140, 0));
        pt.text("加入购物车", int(0.64 * kW) + 40, int(0.9 * kH) + 58, font(22, true), QColor(255, 255, 255), TruthKind::pageWord);
        pt.screen.pageWords = {"商品详情", "加入购物车"};
        screens.push_back(pt.finish());
    }
    {
        Painter pt(ScreenKind::risk);
        pt.p.fillRect(QRect(0, 0, kW, kH), QColor(245, 245, 245));
        pt.text("安全验证", 200, 300, font(28, true), QColor(20, 20, 20), TruthKind::pageWord);
        pt.text("请拖动下方滑块完成拼图", 110, 360, font(20), QColor(80, 80, 80), TruthKind::pageWord);
        drawPicture(pt.p, QRect(70, 400, 400, 240), 7);
        pt.p.fillRect(QRect(70, 680, 400, 50), QColor(225, 225, 225));
        pt.p.fillRect(QRect(70, 680, 60, 50), QColor(255, 255, 255));
        pt.screen.pageWords = {"安全验证", "滑块"};
        screens.push_back(pt.finish());
    }
    {
        Painter pt(ScreenKind::loading);
        drawChrome(pt, c);
        pt.p.setPen(QPen(QColor(200, 200, 200), 4));
        pt.p.drawArc(QRect(305, 600, 40, 40), 0, 270 * 16);
        pt.text("加载中", 290, 680, font(18), QColor(120, 120, 120), TruthKind::pageWord);
        pt.screen.pageWords = {"加载中"};
        screens.push_back(pt.finish());
    }
    {
        Painter pt(ScreenKind::disconnected);
        pt.p.fillRect(QRect(0, 0, kW, kH), QColor(236, 236, 240));
        pt.text("iPhone已断开连接", 150, 560, font(26, true), QColor(30, 30, 30), TruthKind::pageWord);
        pt.text("请确认iPhone在附近并已解锁", 120, 610, font(18), QColor(110, 110, 110), TruthKind::other);
        pt.p.setPen(Qt::NoPen);
        pt.p.setBrush(QColor(0, 122, 255));
        pt.p.drawRoundedRect(QRect(200, 660, 140, 48), 10, 10);
        pt.text("连接", 250, 693, font(20, true), QColor(255, 255, 255), TruthKind::other);
        pt.screen.pageWords = {"iPhone已断开连接"};
        screens.push_back(pt.finish());
    }
    return screens;
}

}  // namespace zintaro::bench
