#pragma once
// The application's dashboard on the phone simulator's private display: the production
// composition over the simulator, the Qt application set up as main() does, and the waits
// and look-ups the dashboard tests share.

#include <gtest/gtest.h>

#include <QApplication>
#include <QEventLoop>
#include <QFont>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DashboardTexts.hpp"
#include "DashboardWidgets.hpp"
#include "ShellLanguage.hpp"
#include "SimulatorHarness.hpp"
#include "composition/ProductionComposition.hpp"
#include "platform/DnnTextRecognizer.hpp"

namespace dashboard_e2e {

using namespace zintaro;
using namespace zintaro::shell;
using simtest::Harness;

namespace fs = std::filesystem;
using K = CollectionState::Kind;

inline NormalizedRect unit(const simtest::Json& r, double w, double h) {
    return {r["x"].get<double>() / w, r["y"].get<double>() / h, r["width"].get<double>() / w,
            r["height"].get<double>() / h};
}

inline std::string describe(const AppViewModelSnapshot& s) {
    return std::string("state ") + caseName(s.state.kind) + " " + s.state.message +
           "; banner: " + (s.banner ? s.banner->displayText() : std::string("none"));
}

inline bool ended(const CollectionState& state) {
    return state.is(K::completed) || state.is(K::failed) || state.is(K::waitingForUser) || state.is(K::idle);
}

// Runs the Qt event loop until `done` holds or `limit` has passed. The widgets change only
// inside the loop, so afterwards they show exactly the bridge's snapshot.
inline bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    if (done()) return true;
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done()) loop.quit();
    });
    QTimer::singleShot(limit, &loop, &QEventLoop::quit);
    poll.start(50);
    loop.exec();
    return done();
}

template <class T>
T* child(QWidget* root, const char* name) {
    auto* found = root->findChild<T*>(name);
    EXPECT_NE(found, nullptr) << name;
    return found;
}

// The product rows the products tab shows, by product id.
inline ProductRow* shownRow(QWidget* root, const RecentProduct& product) {
    auto* row = root->findChild<ProductRow*>(qs(product.id));
    return row && row->isVisibleTo(root) ? row : nullptr;
}

inline bool rowShowsName(ProductRow* row, const RecentProduct& product) {
    for (auto* label : row->findChildren<ElidingLabel*>())
        if (label->fullText() == qs(product.name)) return true;
    return false;
}

inline bool rowDescribes(ProductRow* row, const RecentProduct& product) {
    for (auto* widget : row->findChildren<QWidget*>())
        if (widget->accessibleName() == ProductRow::accessibilityText(product)) return true;
    return false;
}

struct ScratchFolder {
    fs::path path = fs::temp_directory_path() / ("shell-e2e-" + Uuid::random().uppercaseString());
    ~ScratchFolder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

// The production composition over the phone simulator showing `store`, calibrated to its
// layout, and the Qt application set up as main() does on the simulator's private display.
struct CollectorOnSimulator {
    struct Options {
        const char* speed = "high";
        bool calibrated = true;  // false: the operator draws the regions in the editor
        bool homeInScratch = false;  // the save panel opens in the home folder
        // The desktop's screen and where the phone window is put on it ("--position", "--size").
        std::string screen = "1280x1300x24";
        std::vector<std::string> phoneWindow;
    };
    explicit CollectorOnSimulator(const simtest::Json& store, const char* speed = "high")
        : CollectorOnSimulator(store, Options{speed}) {}
    CollectorOnSimulator(const simtest::Json& store, Options o) : harness(store, o.phoneWindow, o.screen) {
        const auto screen = harness.settle();
        mirror = screen["window"];
        width = mirror["width"].get<double>();
        height = mirror["height"].get<double>();
        const auto layout = harness.sim().json("layout");
        ProductionComposition::Options options;
        options.defaults = std::make_shared<UserDefaults>(scratch.path / "settings.json");
        options.defaults->set("ZintaroCollector.collectionInteractionMode", "automatic");
        options.defaults->set("ZintaroCollector.collectionSpeed", o.speed);
        options.turboStartupMinimumFreeBytes = 1'000'000'000;  // test machines may have little free disk
        composition = std::make_unique<ProductionComposition>(AppPaths(scratch.path / "data"), options);
        if (o.calibrated)
            composition->graph().calibration->save(CalibrationProfile{unit(layout["categoryRegion"], width, height),
                                                                      unit(layout["listRegion"], width, height)});
        viewModel = composition->makeViewModel([] { ADD_FAILURE() << "the collection watchdog asked for a relaunch"; },
                                               ZINTARO_VERSION);

        setenv("QT_QPA_PLATFORM", "xcb", 1);
        if (o.homeInScratch) setenv("HOME", scratch.path.c_str(), 1);
        // Qt's own file panel, which a test can fill in, whatever the desktop offers.
        QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
        application = std::make_unique<QApplication>(argc, argv);
        QApplication::setApplicationName("ZintaroCollector");
        QApplication::setApplicationDisplayName(kDisplayName);
        installChineseTranslations(*application);
        QFont font("Noto Sans CJK SC");
        font.setPixelSize(13);
        QApplication::setFont(font);
    }
    // Beside the mirror, so the collector's clicks never land on the dashboard.
    void place(QWidget& dashboard) const {
        dashboard.resize(1120, 720);
        dashboard.move(mirror["x"].get<int>() + static_cast<int>(width) + 24, mirror["y"].get<int>());
    }

    Harness harness;
    simtest::Json mirror;
    double width = 0, height = 0;
    const ScratchFolder scratch;
    std::unique_ptr<ProductionComposition> composition;
    std::shared_ptr<AppViewModel> viewModel;
    int argc = 1;
    char name[16] = "shell_e2e_tests";
    char* argv[2] = {name, nullptr};
    std::unique_ptr<QApplication> application;
};

inline bool modelsMissing() { return !fs::exists(fs::path(DnnTextRecognizer::defaultModelDirectory()) / "det.onnx"); }

}  // namespace dashboard_e2e
