#pragma once
// A store page drawn on a canvas and read as canned lines, for the list screen's tests.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ScreenFixtures.hpp"

namespace zintaro::testing {

// Rails need three rows or more: of two rows the darker one is the distinct one.
// A store page without the tab strip: the calibrated regions are used, the list region is
// (0.24, 0.24, 0.76, 0.76) and its chip band reaches down to 0.35.
struct StorePage {
    Canvas canvas{400, 800};
    std::vector<RecognizedLine> lines;
    std::vector<std::pair<RecognizedLine, CannedScreen::Levels>> levelled;

    void railRow(const std::string& label, double y, bool selected) {
        const uint8_t g = selected ? 255 : 244;
        canvas.fillUnit({0, y - 0.02, 0.24, 0.06}, g, g, g);
        lines.push_back(line(label, 0.07, y, 0.08, 0.02));
    }
    void rail(const std::vector<std::string>& labels, const std::string& selected) {
        for (size_t i = 0; i < labels.size(); ++i) railRow(labels[i], 0.30 + 0.06 * i, labels[i] == selected);
    }
    void chips(const std::vector<std::string>& labels, const std::string& warm) {
        for (size_t i = 0; i < labels.size(); ++i) {
            const double x = 0.30 + 0.15 * i;
            if (labels[i] == warm)
                canvas.fillUnit({x - 0.02, 0.25, 0.12, 0.045}, 255, 235, 215);
            else
                canvas.fillUnit({x - 0.02, 0.25, 0.12, 0.045}, 240, 240, 240);
            lines.push_back(line(labels[i], x, 0.26, 0.08, 0.025));
        }
    }
    void card(const std::string& name, double top, CannedScreen::Levels levels = CannedScreen::Levels::both) {
        for (const auto& l : cardLines(name, top)) levelled.push_back({l, levels});
    }
    void text(const std::string& t, double x, double y, double w = 0.2) { lines.push_back(line(t, x, y, w, 0.02)); }

    std::unique_ptr<Rig> rig() const {
        auto r = std::make_unique<Rig>(canvas.image());
        r->screen->add(lines);
        for (const auto& [l, levels] : levelled) r->screen->add(l, levels);
        return r;
    }
};

// Two whole cards under the chip row of the selected rail row 饮料.
inline StorePage colaPage() {
    StorePage page;
    page.rail({"饮料", "乳品", "零食"}, "饮料");
    page.chips({"全部", "可乐", "雪碧"}, "");
    page.card("可口可乐330ml", 0.40);
    page.card("百事可乐500ml", 0.55);
    return page;
}

// The section 可乐 ends and the heading of 雪碧 stands above its two cards.
inline StorePage spritePage() {
    StorePage page;
    page.rail({"饮料", "乳品", "零食"}, "饮料");
    page.chips({"全部", "可乐", "雪碧"}, "雪碧");
    page.card("可口可乐330ml", 0.40);
    page.text("雪碧", 0.26, 0.525, 0.08);
    page.card("雪碧500ml", 0.55);
    page.card("雪碧2L", 0.70);
    return page;
}

inline std::vector<std::string> names(const RecognizedScreen& s) {
    std::vector<std::string> out;
    for (const auto& p : s.products) out.push_back(p.rawName);
    return out;
}
inline std::vector<std::string> categories(const RecognizedScreen& s) {
    std::vector<std::string> out;
    for (const auto& p : s.products) out.push_back(p.category);
    return out;
}

}  // namespace zintaro::testing
