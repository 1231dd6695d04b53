#pragma once
// Shared pieces of the simulator tests: a small fixture store, a private display, XTest input
// and window screenshots.

#include "PrivateDisplay.hpp"
#include "SimulatorClient.hpp"

#include <QImage>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace simtest {

using Json = nlohmann::json;

inline Json product(const std::string& id, const std::string& name, int price, Json activity, const std::string& sales,
                    Json promotion = nullptr) {
    return {{"id", id}, {"name", name}, {"priceCents", price}, {"activityPriceCents", activity},
            {"sales", sales}, {"promotion", promotion}, {"pictureSeed", std::hash<std::string>{}(id) & 0xffffff}};
}

// Sixteen primaries (more than the rail shows), one with more chips than fit, flat and special rows.
inline Json fixtureCatalogue() {
    int next = 1;
    auto id = [&] { return "t" + std::to_string(next++); };
    auto products = [&](const std::string& stem, int count) {
        static const char* sales[] = {"月售123", "已售1.5万+", "销量12", "3人想买", "月售1000+"};
        static const char* quantities[] = {"500g", "1kg", "250ml×24", "×12", "5斤装"};
        Json list = Json::array();
        for (int i = 0; i < count; ++i) {
            const int n = next;
            list.push_back(product(id(), stem + quantities[n % 5], 990 + n * 137, n % 3 == 0 ? Json(690 + n * 50) : Json(),
                                   sales[n % 5], n % 4 == 0 ? Json("限时特价") : Json()));
        }
        return list;
    };
    Json primaries = Json::array();
    primaries.push_back({{"name", "推荐"}, {"special", true}, {"products", products("精选红富士苹果", 3)}});
    Json fruit = Json::array();
    const std::pair<const char*, int> fruitSections[] = {{"苹果梨", 3}, {"柑橘橙柚", 2}, {"葡萄提子", 2},
                                                         {"热带水果", 1}, {"莓果", 1}, {"预售", 1}};
    for (const auto& [name, count] : fruitSections)
        fruit.push_back({{"name", name}, {"products", products(std::string("新鲜") + name, count)}});
    primaries.push_back({{"name", "水果"}, {"secondaries", fruit}});
    primaries.push_back({{"name", "蔬菜"},
                         {"secondaries", Json::array({{{"name", "叶菜"}, {"products", products("有机上海青", 2)}},
                                                      {{"name", "根茎"}, {"products", products("山东土豆", 2)}}})}});
    primaries.push_back({{"name", "神价秒杀"}, {"special", true}, {"products", products("冰糖橙", 2)}});
    for (const char* name : {"乳品", "饮料", "零食", "粮油", "日用", "速食", "海鲜", "肉禽蛋", "活动专区", "预售",
                             "酒水", "冷冻"})
        primaries.push_back({{"name", name}, {"products", products(std::string(name) + "组合", 2)}});
    return {{"store", {{"name", "青禾生鲜超市（望京店）"}, {"reviewCount", 99}}}, {"primaries", primaries}};
}

// Two flat primaries of two products each: small enough to collect completely in a test.
inline Json smallStore() {
    auto plain = [](const std::string& id, const std::string& name, int cents, const char* sales) {
        return product(id, name, cents, Json(), sales);
    };
    Json primaries = Json::array({
        {{"name", "乳品"},
         {"products", Json::array({plain("m1", "鲜牛奶950ml", 1290, "月售123"), plain("m2", "原味酸奶200g×6", 1590, "月售500+")})}},
        {{"name", "饮料"},
         {"products", Json::array({plain("d1", "饮用天然水550ml×12", 1990, "销量12"), plain("d2", "无糖乌龙茶500ml", 590, "月售123")})}},
    });
    return {{"store", {{"name", "青禾生鲜超市（望京店）"}, {"reviewCount", 99}}}, {"primaries", primaries}};
}

inline std::filesystem::path outputDirectory() {
    std::filesystem::path dir = std::filesystem::path(ZINTARO_BINARY_DIR) / "test-output" / "simulator";
    std::filesystem::create_directories(dir);
    return dir;
}

inline std::string writeFixture(const std::string& name, const Json& catalogue) {
    const auto path = outputDirectory() / (name + "-" + std::to_string(::getpid()) + ".json");
    std::ofstream(path) << catalogue.dump(1);
    return path.string();
}

// One private display, one X connection for input and screenshots, one simulator.
class Harness {
public:
    // `screen`: the private display's size, as Xvfb takes it ("1920x1200x24").
    explicit Harness(const Json& catalogue = fixtureCatalogue(), std::vector<std::string> extra = {},
                     std::string screen = "1280x1300x24")
        : screen_(std::move(screen)) {
        catalogue_ = writeFixture("catalogue", catalogue);
        // A display that goes away during start-up (a busy machine) gets one more try.
        for (int attempt = 0;; ++attempt) {
            try {
                start(extra);
                return;
            } catch (const std::exception&) {
                stop();
                if (attempt == 1) throw;
            }
        }
    }
    ~Harness() {
        stop();
        std::filesystem::remove(catalogue_);
    }

    // The window manager frames and places the window shortly after it maps; input sent
    // before that would land beside its target.
    void waitForPlacement() {
        std::pair<int, int> last{-1, -1};
        for (int attempt = 0; attempt < 100; ++attempt) {
            const auto now = root(0, 0);
            const Json w = sim_->json("screen")["window"];
            if (now == last && now.first == w["x"].get<int>() && now.second == w["y"].get<int>()) return;
            last = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    void start(const std::vector<std::string>& extra) {
        display_ = std::make_unique<mirrorsim::PrivateDisplay>(screen_);
        x_ = XOpenDisplay(nullptr);
        if (!x_) throw std::runtime_error("cannot open " + display_->name());
        mirrorsim::SimulatorClient::Options options;
        options.catalogue = catalogue_;
        options.extraArguments = extra;
        sim_ = std::make_unique<mirrorsim::SimulatorClient>(std::move(options));
        settle();
        waitForPlacement();
    }

    void stop() {
        sim_.reset();
        if (x_) XCloseDisplay(x_);
        x_ = nullptr;
        display_.reset();
    }

    mirrorsim::SimulatorClient& sim() { return *sim_; }
    Display* x() { return x_; }
    Window window() { return static_cast<Window>(sim_->window().id); }

    // Waits until the simulator has handled `events` input events and shows its latest state.
    Json settle(long long events = -1) {
        Json state = sim_->waitFor([&](const Json& s) {
            return s["settled"].get<bool>() && s["window"]["mapped"].get<bool>() &&
                   (events < 0 || s["events"].get<long long>() >= events);
        }, 30000);
        XSync(x_, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        return sim_->json("screen");
    }

    long long events() { return sim_->json("screen")["events"].get<long long>(); }

    // Root coordinates of a window point.
    std::pair<int, int> root(double wx, double wy) {
        int rx = 0, ry = 0;
        Window child;
        XTranslateCoordinates(x_, window(), DefaultRootWindow(x_), static_cast<int>(wx), static_cast<int>(wy), &rx, &ry, &child);
        return {rx, ry};
    }

    // A left click (press and release) at a window point, through XTest; returns the
    // simulator's state once it has handled the click and shows the result.
    Json click(double wx, double wy) { return settle(sendClick(wx, wy)); }

    // Wheel steps at a window point: button 4 up, 5 down, 6 left, 7 right.
    Json wheel(double wx, double wy, unsigned button, int steps) { return settle(sendWheel(wx, wy, button, steps)); }

    // The same without waiting; returns the event count the simulator reaches once it has
    // received them.
    long long sendClick(double wx, double wy) {
        const long long before = events();
        auto [rx, ry] = root(wx, wy);
        XTestFakeMotionEvent(x_, -1, rx, ry, CurrentTime);
        XTestFakeButtonEvent(x_, 1, True, CurrentTime);
        XTestFakeButtonEvent(x_, 1, False, CurrentTime);
        XFlush(x_);
        return before + 2;
    }
    long long sendWheel(double wx, double wy, unsigned button, int steps) {
        const long long before = events();
        auto [rx, ry] = root(wx, wy);
        XTestFakeMotionEvent(x_, -1, rx, ry, CurrentTime);
        for (int i = 0; i < steps; ++i) {
            XTestFakeButtonEvent(x_, button, True, CurrentTime);
            XTestFakeButtonEvent(x_, button, False, CurrentTime);
        }
        XFlush(x_);
        return before + steps;
    }
    // Moves the pointer only (motion is not an input event the simulator logs).
    Json pointer(double wx, double wy) {
        auto [rx, ry] = root(wx, wy);
        XTestFakeMotionEvent(x_, -1, rx, ry, CurrentTime);
        XFlush(x_);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return settle();
    }
    Json waitForEvents(long long count) {
        return sim_->waitFor([&](const Json& s) { return s["events"].get<long long>() >= count; }, 30000);
    }

    Json clickRect(const Json& rect) {
        return click(rect["x"].get<double>() + rect["width"].get<double>() / 2,
                     rect["y"].get<double>() + rect["height"].get<double>() / 2);
    }

    // The window's client area as the X server holds it.
    QImage capture() {
        XWindowAttributes attributes;
        XGetWindowAttributes(x_, window(), &attributes);
        XImage* image = XGetImage(x_, window(), 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
        if (!image) throw std::runtime_error("XGetImage failed");
        QImage result(attributes.width, attributes.height, QImage::Format_RGB32);
        for (int y = 0; y < attributes.height; ++y) {
            auto* line = reinterpret_cast<QRgb*>(result.scanLine(y));
            for (int x = 0; x < attributes.width; ++x) line[x] = 0xff000000u | (XGetPixel(image, x, y) & 0xffffffu);
        }
        XDestroyImage(image);
        return result;
    }

    QImage captureAs(const std::string& name) {
        QImage image = capture();
        image.save(QString::fromStdString((outputDirectory() / (name + ".png")).string()), "PNG");
        return image;
    }

private:
    std::unique_ptr<mirrorsim::PrivateDisplay> display_;
    std::string screen_;
    std::string catalogue_;
    Display* x_ = nullptr;
    std::unique_ptr<mirrorsim::SimulatorClient> sim_;
};

}  // namespace simtest
