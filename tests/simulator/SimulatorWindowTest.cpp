// The simulator window driven through real X11 input on a private display.

// GoogleTest first: the X11 headers define macros (None, Bool) that clash with it.
#include <gtest/gtest.h>

#include "SimulatorHarness.hpp"
#include "platform/CapturedFrame.hpp"
#include "platform/InputConstants.hpp"

#include <X11/Xatom.h>

#include <cmath>
#include <set>

namespace {

using simtest::Harness;
using simtest::Json;

constexpr int kStep = zintaro::kScrollPixelsPerWheelStep;

double meanGrey(const QImage& image, QRect rect) {
    double sum = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x) sum += qGray(image.pixel(x, y));
    return sum / (rect.width() * rect.height() * 255.0);
}

double warmth(const QImage& image, QRect rect) {
    double sum = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x) sum += qRed(image.pixel(x, y)) - qBlue(image.pixel(x, y));
    return sum / (rect.width() * rect.height() * 255.0);
}

QRect toRect(const Json& r) {
    return QRect(static_cast<int>(r["x"].get<double>()), static_cast<int>(r["y"].get<double>()),
                 static_cast<int>(r["width"].get<double>()), static_cast<int>(r["height"].get<double>()));
}

Json findByLabel(const Json& list, const std::string& label) {
    for (const Json& entry : list)
        if (entry["label"] == label) return entry;
    ADD_FAILURE() << "no entry " << label << " in " << list.dump();
    return Json::object();
}

QPointF railRow(int index) { return {65.0, 281.0 + index * 64 + 32}; }

TEST(SimulatorWindow, CarriesTheMirroringWindowIdentity) {
    Harness h;
    Window window = h.window();
    XClassHint hint;
    ASSERT_TRUE(XGetClassHint(h.x(), window, &hint));
    EXPECT_STREQ(hint.res_class, zintaro::kMirroringBundleIdentifier);
    XFree(hint.res_name);
    XFree(hint.res_class);
    char* title = nullptr;
    ASSERT_TRUE(XFetchName(h.x(), window, &title));
    EXPECT_FALSE(std::string(title).find_first_not_of(' ') == std::string::npos);
    XFree(title);
    XWindowAttributes attributes;
    XGetWindowAttributes(h.x(), window, &attributes);
    EXPECT_EQ(attributes.width, 540);
    EXPECT_EQ(attributes.height, 1170);
}

TEST(SimulatorWindow, BrokenCatalogueStopsTheProgramBeforeAnyWindow) {
    mirrorsim::PrivateDisplay display;
    const std::string broken = simtest::writeFixture("broken", Json{{"store", {{"name", "店"}}}});
    for (const std::string& path : {broken, std::string("/nonexistent/store.json")}) {
        mirrorsim::SimulatorClient::Options options;
        options.catalogue = path;
        options.startTimeoutMs = 10000;
        EXPECT_THROW(mirrorsim::SimulatorClient{options}, mirrorsim::SimulatorClientError) << path;
    }
    std::filesystem::remove(broken);
}

TEST(SimulatorWindow, EveryScreenLooksDifferentAndStoreCarriesTheTabBar) {
    Harness h;
    struct Case {
        const char* command;
        const char* screen;
    };
    const Case cases[] = {{"show store", "store"},   {"show loading", "loading"}, {"show risk", "risk"},
                          {"show disconnected", "disconnected"}, {"show switcher", "switcher"},
                          {"show review", "review"}, {"show merchant", "merchant"}, {"show risk frequent", "risk"},
                          {"show disconnected locked", "disconnected"}, {"show detail t1", "detail"}};
    std::vector<QImage> images;
    for (const Case& c : cases) {
        h.sim().command(c.command);
        Json state = h.settle();
        EXPECT_EQ(state["screen"], c.screen);
        images.push_back(h.captureAs(std::string("screen-") + c.screen));
    }
    for (size_t i = 0; i < images.size(); ++i)
        for (size_t j = i + 1; j < images.size(); ++j) EXPECT_NE(images[i], images[j]) << cases[i].screen << " vs " << cases[j].screen;

    // The selected-tab bar: warm pixels just below "全部商品", none below "首页".
    const QImage& store = images[0];
    auto warmBar = [&](int centreX) {
        int count = 0;
        for (int y = 245; y < 265; ++y)
            for (int x = centreX - 40; x < centreX + 40; ++x) {
                QRgb p = store.pixel(x, y);
                count += qRed(p) >= 160 && qGreen(p) >= 115 && qBlue(p) <= 150 && qRed(p) - qBlue(p) >= 55;
            }
        return count;
    };
    EXPECT_GT(warmBar(270), 40);
    EXPECT_EQ(warmBar(140), 0);

    // The detail page's orange bar covers well over 8 % of its region.
    const QImage& detail = images.back();
    const QRect bar(int(0.64 * 540), int(0.9 * 1170), int(0.34 * 540), int(0.08 * 1170));
    int orange = 0;
    for (int y = bar.top(); y <= bar.bottom(); ++y)
        for (int x = bar.left(); x <= bar.right(); ++x) orange += qRed(detail.pixel(x, y)) > 200 && qBlue(detail.pixel(x, y)) < 80;
    EXPECT_GT(orange, bar.width() * bar.height() * 0.3);
}

TEST(SimulatorWindow, ClicksMoveBetweenScreens) {
    Harness h;
    struct Case {
        const char* setup;  // control command run first, or nullptr
        double x, y;        // click, window pixels
        const char* screen; // expected afterwards
    };
    const Case cases[] = {
        {nullptr, 270, 111, "merchant"},                     // store title
        {nullptr, 0.92 * 540, 0.15 * 1170, "store"},        // merchant close
        {nullptr, 400, 237, "review"},                       // review tab
        {nullptr, 270, 237, "store"},                        // all-products tab
        {nullptr, 400, 500, "detail"},                       // a card
        {nullptr, 0.09 * 540, 0.14 * 1170, "store"},        // detail back
        {"show disconnected", 270, 668, "store"},            // 连接
        {"show switcher", 270, 150, "store"},                // app label
        {"show risk", 270, 600, "risk"},                     // the risk page waits for the operator
    };
    for (const Case& c : cases) {
        if (c.setup) {
            h.sim().command(c.setup);
            h.settle();
        }
        Json state = h.click(c.x, c.y);
        EXPECT_EQ(state["screen"], c.screen) << "click at " << c.x << "," << c.y;
    }
}

TEST(SimulatorWindow, ToolbarAtTheTopEdgeOpensTheAppSwitcher) {
    Harness h;
    const QImage plain = h.capture();
    EXPECT_TRUE(h.pointer(464, 3)["toolbarVisible"].get<bool>());
    h.captureAs("toolbar");
    Json state = h.clickRect(h.sim().json("layout")["switcherButton"]);
    EXPECT_EQ(state["screen"], "switcher");
    // Away from the edge the toolbar goes and the store page is as before.
    h.click(270, 150);
    EXPECT_FALSE(h.pointer(300, 700)["toolbarVisible"].get<bool>());
    EXPECT_EQ(h.capture(), plain);
}

TEST(SimulatorWindow, PrimaryClickHighlightsItsRowAndShowsItsListFromTheTop) {
    Harness h;
    const QImage before = h.capture();
    h.wheel(330, 700, 5, 2);
    Json state = h.click(railRow(2).x(), railRow(2).y());
    EXPECT_EQ(state["primary"], "蔬菜");
    EXPECT_EQ(state["listOffset"], 0.0);
    EXPECT_EQ(state["secondary"], "叶菜");
    const QImage after = h.captureAs("primary-click");
    EXPECT_NE(before.copy(129, 410, 411, 760), after.copy(129, 410, 411, 760));
    // Brightness in the sampling strips: the selected row stands out from every other.
    std::vector<double> left;
    for (int row = 0; row < 8; ++row) left.push_back(meanGrey(after, QRect(0, int(railRow(row).y()) - 20, 18, 40)));
    for (int row = 0; row < 8; ++row) {
        if (row != 2) {
            EXPECT_GE(left[2], left[row] + 0.015) << row;
        }
    }
}

TEST(SimulatorWindow, WheelStepsMoveTheListByTheSharedStepAndBack) {
    Harness h;
    h.click(railRow(1).x(), railRow(1).y());
    const QImage top = h.capture();
    Json state = h.wheel(330, 700, 5, 3);
    EXPECT_EQ(state["listOffset"], 3.0 * kStep);
    const QImage scrolled = h.captureAs("list-scrolled");
    // Content moved up by exactly three steps; the chips and rail stayed put.
    const int shift = 3 * kStep;
    EXPECT_EQ(scrolled.copy(129, 410, 411, 760 - shift), top.copy(129, 410 + shift, 411, 760 - shift));
    EXPECT_EQ(scrolled.copy(0, 0, 540, 410), top.copy(0, 0, 540, 410));
    EXPECT_EQ(scrolled.copy(0, 410, 129, 760), top.copy(0, 410, 129, 760));
    state = h.wheel(330, 700, 4, 3);
    EXPECT_EQ(state["listOffset"], 0.0);
    EXPECT_EQ(h.capture(), top);
    // Scrolling up at the top does not move anything.
    state = h.wheel(330, 700, 4, 2);
    EXPECT_EQ(state["listOffset"], 0.0);
}

TEST(SimulatorWindow, RailAndChipsScrollOnTheirOwn) {
    Harness h;
    h.click(railRow(1).x(), railRow(1).y());
    struct Case {
        double x, y;
        unsigned button;
        int steps;
        const char* field;
        double expected;
    };
    const Case cases[] = {
        {65, 700, 5, 2, "railOffset", 2.0 * kStep},  {65, 700, 4, 1, "railOffset", 1.0 * kStep},
        {300, 310, 7, 2, "chipOffset", 2.0 * kStep}, {300, 310, 6, 1, "chipOffset", 1.0 * kStep},
        {300, 310, 6, 3, "chipOffset", 0.0},
    };
    for (const Case& c : cases) {
        Json state = h.wheel(c.x, c.y, c.button, c.steps);
        EXPECT_EQ(state[c.field], c.expected) << c.field;
        EXPECT_EQ(state["listOffset"], 0.0);
    }
}

TEST(SimulatorWindow, ChipClicksAndScrollingMoveTheWarmChip) {
    Harness h;
    h.click(railRow(1).x(), railRow(1).y());
    Json layout = h.sim().json("layout");
    Json chip = findByLabel(layout["chips"], "葡萄提子");
    Json state = h.clickRect(chip["rect"]);
    EXPECT_EQ(state["secondary"], "葡萄提子");
    layout = h.sim().json("layout");
    ASSERT_FALSE(layout["headings"].empty());
    EXPECT_EQ(layout["headings"][0]["label"], "葡萄提子");
    EXPECT_EQ(layout["headings"][0]["rect"]["y"], 410.0);
    const QImage image = h.captureAs("chip-selected");
    const double selected = warmth(image, toRect(findByLabel(layout["chips"], "葡萄提子")["rect"]));
    for (const Json& other : layout["chips"]) {
        if (other["label"] == "葡萄提子" || !other["complete"].get<bool>()) continue;
        EXPECT_GE(selected, warmth(image, toRect(other["rect"])) + 0.025) << other["label"];
    }
    // Clicking the selected chip again keeps it; one step back shows the previous section.
    state = h.clickRect(findByLabel(layout["chips"], "葡萄提子")["rect"]);
    EXPECT_EQ(state["secondary"], "葡萄提子");
    state = h.wheel(330, 700, 4, 1);
    EXPECT_EQ(state["secondary"], "柑橘橙柚");
}

TEST(SimulatorWindow, PanelOpensSelectsAndCollapses) {
    Harness h;
    h.click(railRow(1).x(), railRow(1).y());
    Json state = h.clickRect(h.sim().json("layout")["disclosure"]);
    EXPECT_TRUE(state["panelOpen"].get<bool>());
    h.captureAs("panel-open");
    Json layout = h.sim().json("layout");
    state = h.clickRect(layout["panelCollapse"]);
    EXPECT_FALSE(state["panelOpen"].get<bool>());
    h.clickRect(h.sim().json("layout")["disclosure"]);
    state = h.clickRect(findByLabel(h.sim().json("layout")["panel"], "莓果")["rect"]);
    EXPECT_FALSE(state["panelOpen"].get<bool>());
    EXPECT_EQ(state["secondary"], "莓果");
    // A rail click while the panel is open closes it and opens the primary.
    h.clickRect(h.sim().json("layout")["disclosure"]);
    state = h.click(railRow(2).x(), railRow(2).y());
    EXPECT_FALSE(state["panelOpen"].get<bool>());
    EXPECT_EQ(state["primary"], "蔬菜");
}

TEST(SimulatorWindow, ListStopsAtTheEndWithTheEndText) {
    Harness h;
    h.click(railRow(1).x(), railRow(1).y());
    const int maxOffset = h.sim().json("screen")["maxListOffset"].get<int>();
    Json state = h.wheel(330, 700, 5, maxOffset / kStep + 5);
    EXPECT_EQ(state["listOffset"], double(maxOffset));
    EXPECT_TRUE(state["atListEnd"].get<bool>());
    const Json layout = h.sim().json("layout");
    EXPECT_FALSE(layout["endText"].is_null());
    EXPECT_EQ(layout["headings"].back()["label"], "预售");
    EXPECT_EQ(layout["cards"].back()["complete"], true);
    const QImage end = h.captureAs("list-end");
    h.wheel(330, 700, 5, 3);
    EXPECT_EQ(h.capture(), end);
}

TEST(SimulatorWindow, FrozenWindowKeepsItsPixelsAndLogsInput) {
    Harness h;
    h.sim().command("freeze on");
    const QImage frozen = h.capture();
    Json state = h.wheel(330, 700, 5, 2);
    EXPECT_EQ(state["listOffset"], 0.0);
    state = h.click(railRow(2).x(), railRow(2).y());
    EXPECT_EQ(state["primaryIndex"], 0);
    EXPECT_EQ(h.capture(), frozen);
    const auto log = h.sim().eventLog((simtest::outputDirectory() / "events.jsonl").string());
    ASSERT_EQ(log.size(), 4u);
    for (const Json& event : log) EXPECT_FALSE(event["handled"].get<bool>());
    EXPECT_EQ(log[0]["kind"], "wheel");
    EXPECT_EQ(log[0]["stepsY"], -1);
    EXPECT_EQ(log[3]["kind"], "release");
    EXPECT_EQ(log[3]["x"], railRow(2).x());
    EXPECT_LE(log[0]["monotonicMs"].get<long long>(), log[3]["monotonicMs"].get<long long>());
    h.sim().command("freeze off");
    state = h.click(railRow(2).x(), railRow(2).y());
    EXPECT_EQ(state["primary"], "蔬菜");
}

TEST(SimulatorWindow, StatusBarClickScrollsTheListToItsTop) {
    Harness h;
    h.click(railRow(1).x(), railRow(1).y());
    EXPECT_EQ(h.wheel(330, 700, 5, 12)["listOffset"], 12.0 * kStep);
    Json state = h.click(270, 16);
    EXPECT_EQ(state["listOffset"], 0.0);
    EXPECT_EQ(state["secondary"], "苹果梨");
}

TEST(SimulatorWindow, SwitchesForMomentumRubberBandLatencyLoadingAndIgnoredClicks) {
    {
        Harness h;
        h.click(railRow(1).x(), railRow(1).y());
        h.sim().command("set momentum on");
        EXPECT_GT(h.wheel(330, 700, 5, 1)["listOffset"].get<double>(), double(kStep));
    }
    {
        Harness h;
        h.sim().command("set rubberband on");
        // Beyond the top right after the steps, then back at it.
        EXPECT_LT(h.waitForEvents(h.sendWheel(330, 700, 4, 3))["listOffset"].get<double>(), 0.0);
        EXPECT_EQ(h.settle()["listOffset"], 0.0);
    }
    {
        Harness h;
        const QImage before = h.capture();
        h.sim().command("set latency 3000");
        Json state = h.waitForEvents(h.sendClick(railRow(2).x(), railRow(2).y()));
        EXPECT_EQ(state["primary"], "蔬菜");
        EXPECT_FALSE(state["settled"].get<bool>());
        EXPECT_EQ(h.capture(), before);
        h.settle();
        EXPECT_NE(h.capture(), before);
    }
    {
        Harness h;
        h.sim().command("set loadingdelay 3000");
        Json state = h.waitForEvents(h.sendClick(railRow(2).x(), railRow(2).y()));
        EXPECT_TRUE(state["listLoading"].get<bool>());
        EXPECT_FALSE(h.settle()["listLoading"].get<bool>());
    }
    {
        Harness h;
        // The rail's end text can be switched off; only the rail changes.
        EXPECT_EQ(h.wheel(65, 700, 5, 12)["railOffset"], h.sim().json("screen")["maxRailOffset"].get<double>());
        const QImage with = h.capture();
        h.sim().command("set railend off");
        h.settle();
        const QImage without = h.capture();
        EXPECT_NE(with.copy(0, 281, 129, 889), without.copy(0, 281, 129, 889));
        EXPECT_EQ(with.copy(129, 0, 411, 1170), without.copy(129, 0, 411, 1170));
    }
    {
        Harness h;
        h.sim().command("set ignoreclicks 1");
        EXPECT_EQ(h.click(railRow(2).x(), railRow(2).y())["primaryIndex"], 0);
        EXPECT_EQ(h.click(railRow(2).x(), railRow(2).y())["primaryIndex"], 2);
    }
}

TEST(SimulatorWindow, SameStateGivesIdenticalPixelsInAnotherProcess) {
    QImage first;
    for (int run = 0; run < 2; ++run) {
        Harness h;
        h.click(railRow(1).x(), railRow(1).y());
        h.wheel(330, 700, 5, 7);
        const QImage image = h.capture();
        // The control channel's rendering is the same picture as the window's.
        const std::string rendered = (simtest::outputDirectory() / "rendered.png").string();
        h.sim().command("render " + rendered);
        EXPECT_EQ(QImage(QString::fromStdString(rendered)).convertToFormat(QImage::Format_RGB32), image);
        if (run == 0) {
            first = image;
        } else {
            EXPECT_EQ(image, first);
        }
    }
}

TEST(SimulatorWindow, GroundTruthListsEveryProductWithItsPathInOrder) {
    Harness h;
    const Json truth = h.sim().groundTruth((simtest::outputDirectory() / "truth.json").string());
    const Json catalogue = simtest::fixtureCatalogue();
    std::vector<std::pair<std::string, Json>> expected;
    for (const Json& primary : catalogue["primaries"]) {
        if (primary.contains("products"))
            for (const Json& p : primary["products"]) expected.emplace_back(p["id"], Json::array({primary["name"]}));
        if (primary.contains("secondaries"))
            for (const Json& s : primary["secondaries"])
                for (const Json& p : s["products"]) expected.emplace_back(p["id"], Json::array({primary["name"], s["name"]}));
    }
    EXPECT_EQ(truth["store"], "青禾生鲜超市（望京店）");
    ASSERT_EQ(truth["products"].size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(truth["products"][i]["id"], expected[i].first);
        EXPECT_EQ(truth["products"][i]["categoryPath"], expected[i].second);
    }
    EXPECT_TRUE(truth["products"][0]["special"].get<bool>());
}

// A label's emoji is drawn as a picture in colour, as the phone shows it, whatever fonts the
// machine has: never an empty box.
TEST(SimulatorWindow, EmojiInALabelIsDrawnInColour) {
    auto products = [](const std::string& id) {
        return Json::array({simtest::product(id, "鲜切西瓜500g", 990, Json(), "月售12")});
    };
    const struct {
        const char* label;
        bool colour;
    } cases[] = {{"🍉夏日鲜果", true}, {"冰饮🥤", true}, {"冰饮", false}, {"👨‍👩‍👧家庭装", true}};
    Json primaries = Json::array();
    for (size_t i = 0; i < std::size(cases); ++i)
        primaries.push_back({{"name", cases[i].label}, {"products", products("e" + std::to_string(i))}});
    const Json catalogue = {{"store", {{"name", "青禾生鲜超市（望京店）"}, {"reviewCount", 9}}}, {"primaries", primaries}};
    Harness h(catalogue);
    const QImage image = h.captureAs("emoji-labels");
    const Json rail = h.sim().json("layout")["rail"];
    for (const auto& c : cases) {
        const QRect row = toRect(findByLabel(rail, c.label)["rect"]);
        int coloured = 0;
        for (int y = row.top(); y <= row.bottom(); ++y)
            for (int x = row.left(); x <= row.right(); ++x) {
                const QColor p = image.pixelColor(x, y);
                coloured += std::max({p.red(), p.green(), p.blue()}) - std::min({p.red(), p.green(), p.blue()}) > 80;
            }
        EXPECT_EQ(coloured > 60, c.colour) << c.label << ": " << coloured << " coloured pixels";
    }
}

TEST(SimulatorWindow, MoveAndResizeAreReported) {
    Harness h;
    h.sim().command("move 300 60");
    // The report and the X server agree once the window manager has placed the window.
    Json state;
    int rx = 0, ry = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        state = h.sim().json("screen");
        Window child;
        XTranslateCoordinates(h.x(), h.window(), DefaultRootWindow(h.x()), 0, 0, &rx, &ry, &child);
        if (rx >= 300 && rx == state["window"]["x"].get<int>() && ry == state["window"]["y"].get<int>()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GE(rx, 300);
    EXPECT_EQ(rx, state["window"]["x"].get<int>());
    EXPECT_EQ(ry, state["window"]["y"].get<int>());
    // Hidden, the window is unmapped; shown again, it is back.
    auto mapState = [&] {
        XWindowAttributes attributes;
        XGetWindowAttributes(h.x(), h.window(), &attributes);
        return attributes.map_state;
    };
    h.sim().command("hide");
    for (int attempt = 0; attempt < 100 && mapState() == IsViewable; ++attempt)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(mapState(), IsViewable);
    h.sim().command("unhide");
    for (int attempt = 0; attempt < 100 && mapState() != IsViewable; ++attempt)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(mapState(), IsViewable);
    h.sim().command("resize 390 845");
    state = h.sim().waitFor([](const Json& s) { return s["window"]["width"].get<int>() == 390; });
    EXPECT_EQ(state["window"]["height"], 845);
    h.settle();
    h.captureAs("resized");
    // Input still lands where the scaled layout shows it: the review tab.
    state = h.click(400 * 390 / 540.0, 237 * 845 / 1170.0);
    EXPECT_EQ(state["screen"], "review");
}

}  // namespace
