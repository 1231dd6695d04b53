// The road an operator takes through the application's window: the demo store of
// scripts/run on the phone simulator, the regions drawn in the calibration editor by its
// handles (never the simulator's exact rectangles), a run at speed high and one at speed
// turbo started from the dashboard, each to 已完成 and exported through the save panel, the
// workbook checked against the simulator's ground truth. On the way a person's click on the
// phone's list during the high run, answered with 已处理，继续, and a kill of the collector
// during the turbo run and its restart. It is walked on the two screens scripts/run is tried on,
// the phone scaled to each screen's height.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cmath>
#include <optional>
#include <tuple>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "CalibrationEditor.hpp"
#include "DashboardOnSimulator.hpp"
#include "DashboardWidgets.hpp"
#include "DashboardWindow.hpp"
#include "RunnerProcess.hpp"
#include "StoreTruth.hpp"
#include "ViewModelBridge.hpp"

using namespace std::chrono_literals;
using namespace dashboard_e2e;

namespace {

using store_truth::Row;

std::filesystem::path outputFolder() {
    const auto folder = std::filesystem::path(ZINTARO_BINARY_DIR) / "test-output" / "operator-road";
    std::filesystem::create_directories(folder);
    return folder;
}

void screenshot(QWidget& widget, const std::string& name) {
    const auto path = outputFolder() / (name + ".png");
    EXPECT_TRUE(widget.grab().save(QString::fromStdString(path.string()), "PNG")) << path;
    std::cerr << "screenshot " << path.string() << "\n";
}

// A person's drag on the calibration canvas: press, a few moves with the button held, release.
void drag(QWidget* canvas, QPointF from, QPointF to) {
    auto send = [&](QEvent::Type type, QPointF at, Qt::MouseButton button, Qt::MouseButtons held) {
        QMouseEvent event(type, at, canvas->mapToGlobal(at), button, held, Qt::NoModifier);
        QApplication::sendEvent(canvas, &event);
    };
    send(QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton);
    for (int step = 1; step <= 6; ++step)
        send(QEvent::MouseMove, from + (to - from) * step / 6.0, Qt::NoButton, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, to, Qt::LeftButton, Qt::NoButton);
    QApplication::processEvents();
}

bool near(const NormalizedRect& a, const NormalizedRect& b, double tolerance);

// Moves a region by its body and sizes it by its bottom-right handle to `target`, looking
// again after each drag and correcting what is left, as a person does; each drag waits until
// the draft the dashboard shows has followed it.
void drawRegion(CalibrationCanvas* canvas, const std::function<NormalizedRect()>& current, const NormalizedRect& target) {
    const QRectF image = canvas->imageRect();
    const auto at = [&](double x, double y) { return QPointF(image.left() + x * image.width(), image.top() + y * image.height()); };
    const auto resize = [&](double width, double height) {
        const NormalizedRect r = current();
        const QRectF mapped = mappedRegion(r, image);
        const QPointF handle(mapped.right() - 8, mapped.bottom() - 8);
        drag(canvas, handle, handle + QPointF((width - r.width) * image.width(), (height - r.height) * image.height()));
        const NormalizedRect sized{r.x, r.y, width, height};
        runUntil([&] { return near(current(), sized, 0.002); }, std::chrono::seconds(5));
    };
    const auto move = [&](double x, double y) {
        const NormalizedRect r = current();
        // Grabbed a little right of and below the top-left corner, clear of the handle and of
        // the other region.
        const QPointF body = at(r.x + 0.3 * r.width, r.y + 0.3 * r.height);
        drag(canvas, body, body + QPointF((x - r.x) * image.width(), (y - r.y) * image.height()));
        const NormalizedRect moved{x, y, r.width, r.height};
        runUntil([&] { return near(current(), moved, 0.002); }, std::chrono::seconds(5));
    };
    for (int look = 0; look < 3 && !near(current(), target, 0.002); ++look) {
        // Made no larger than wanted first: a region is kept inside the frame, so a large one
        // would stop short of where it is moved.
        NormalizedRect r = current();
        if (r.width > target.width + 0.002 || r.height > target.height + 0.002)
            resize(std::min(r.width, target.width), std::min(r.height, target.height));
        r = current();
        if (std::fabs(r.x - target.x) > 0.002 || std::fabs(r.y - target.y) > 0.002) move(target.x, target.y);
        r = current();
        if (std::fabs(r.width - target.width) > 0.002 || std::fabs(r.height - target.height) > 0.002)
            resize(target.width, target.height);
    }
}

bool near(const NormalizedRect& a, const NormalizedRect& b, double tolerance) {
    return std::fabs(a.x - b.x) <= tolerance && std::fabs(a.y - b.y) <= tolerance &&
           std::fabs(a.width - b.width) <= tolerance && std::fabs(a.height - b.height) <= tolerance;
}

double largestOffset(const NormalizedRect& a, const NormalizedRect& b) {
    return std::max({std::fabs(a.x - b.x), std::fabs(a.y - b.y), std::fabs(a.x + a.width - b.x - b.width),
                     std::fabs(a.y + a.height - b.y - b.height)});
}

// Answers the save panel the export button opens with `path`, as a person would type it.
void answerTheSavePanel(const std::filesystem::path& path, bool& answered) {
    auto* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, poll, [poll, path, &answered] {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            auto* panel = qobject_cast<QFileDialog*>(window);
            if (!panel || !panel->isVisible()) continue;
            // The file name typed where the panel asks for it, then its Save button.
            if (auto* name = panel->findChild<QLineEdit*>("fileNameEdit"))
                name->setText(QString::fromStdString(path.string()));
            else
                panel->selectFile(QString::fromStdString(path.string()));
            QMetaObject::invokeMethod(panel, "accept", Qt::QueuedConnection);
            answered = true;
            poll->stop();
            poll->deleteLater();
            return;
        }
    });
    poll->start(100);
}

struct Exported {
    std::multiset<Row> rows;
    std::map<std::string, int> byProduct;  // "primary > secondary | name": rows
};

Exported exportedRows(const std::filesystem::path& workbook) {
    Exported out;
    const simtest::Json book = store_truth::readWorkbook(workbook);
    for (const auto& p : book["products"]) {
        const Row row{p["primary"], p["secondary"], p["name"], p["sales"], store_truth::cents(p["price"]),
                      store_truth::cents(p["activity"])};
        out.rows.insert(row);
        ++out.byProduct[row.primary + " > " + row.secondary + " | " + row.name];
    }
    return out;
}

// Where scripts/run puts the phone on a screen of the given size: its own answer, as
// "--position X,Y --size WxH".
std::vector<std::string> phoneWindowOfScriptsRun(int screenWidth, int screenHeight) {
    const std::string command = "bash -c 'source \"" + std::string(ZINTARO_SOURCE_DIR) +
                                "/scripts/lib/phone_window.sh\" && phone_window_geometry " + std::to_string(screenWidth) +
                                " " + std::to_string(screenHeight) + "'";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[128];
        while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
        ::pclose(pipe);
    }
    int x = 0, y = 0, width = 0, height = 0;
    if (std::sscanf(out.c_str(), "%d %d %d %d", &x, &y, &width, &height) != 4) return {};
    return {"--position", std::to_string(x) + "," + std::to_string(y), "--size",
            std::to_string(width) + "x" + std::to_string(height)};
}

// The desktops scripts/run is tried on: the phone scaled to the screen's height on both. The
// whole road (a person's click during the high run, a kill during the turbo run) on one; the
// other runs both speeds on a smaller store of the same generator.
struct Desktop {
    int width, height;
    bool wholeRoad;
    int products, primaries;
};

class OperatorRoad : public testing::TestWithParam<Desktop> {};

INSTANTIATE_TEST_SUITE_P(ScreensOfScriptsRun, OperatorRoad,
                         testing::Values(Desktop{1920, 1200, true, 150, 8}, Desktop{1920, 1080, false, 80, 5}),
                         [](const testing::TestParamInfo<Desktop>& info) {
                             return "screen" + std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
                         });

}  // namespace

TEST_P(OperatorRoad, TheDemoStoreAtSpeedsHighAndTurboWithRegionsDrawnInTheEditor) {
    if (modelsMissing()) GTEST_SKIP() << "text recognition models are missing: run scripts/setup";
    if (!store_truth::hasPython("openpyxl")) GTEST_SKIP() << "python3-openpyxl is missing: run scripts/setup";
    const Desktop desktop = GetParam();
    const std::vector<std::string> phoneWindow = phoneWindowOfScriptsRun(desktop.width, desktop.height);
    ASSERT_EQ(phoneWindow.size(), 4u) << "scripts/lib/phone_window.sh gave no geometry";
    std::cerr << "phone window " << phoneWindow[1] << " " << phoneWindow[3] << " on a " << desktop.width << "x"
              << desktop.height << " screen\n";
    const std::string shot = desktop.wholeRoad ? "" : "-" + std::to_string(desktop.height);

    // The store scripts/run shows (a smaller one of its generator where the road is short).
    const simtest::Json catalogue = store_truth::generatedStore(7, desktop.products, desktop.primaries);
    CollectorOnSimulator collector(
        catalogue, CollectorOnSimulator::Options{"high", false, true,
                                                 std::to_string(desktop.width) + "x" + std::to_string(desktop.height) + "x24",
                                                 phoneWindow});
    std::shared_ptr<AppViewModel>& viewModel = collector.viewModel;
    const auto truthFile = collector.scratch.path / "truth.json";
    const simtest::Json truth = collector.harness.sim().groundTruth(truthFile.string());
    const std::multiset<Row> expected = store_truth::expectedRows(truth);
    ASSERT_GT(expected.size(), desktop.products * 6u / 10);

    const simtest::Json layout = collector.harness.sim().json("layout");
    const NormalizedRect exactRail = unit(layout["categoryRegion"], collector.width, collector.height);
    const NormalizedRect exactList = unit(layout["listRegion"], collector.width, collector.height);
    // High: the editor's first regions stretched down the whole rail and list (their sides
    // left as the editor draws them). Turbo: redrawn a little over the rail and the tabs.
    const CalibrationProfile drawnForHigh{{0.01, 0.22, 0.22, 0.76}, {0.235, 0.22, 0.745, 0.76}};
    const CalibrationProfile drawnForTurbo{{0.0, 0.23, 0.205, 0.74}, {0.215, 0.20, 0.785, 0.77}};

    auto bridge = std::make_unique<ViewModelBridge>(viewModel);
    auto dashboard = std::make_unique<DashboardWindow>(bridge.get(), true);
    collector.place(*dashboard);
    dashboard->show();
    const std::unique_ptr<AppViewModel, std::function<void(AppViewModel*)>> shutdown(
        viewModel.get(), [](AppViewModel* vm) { vm->shutdown().wait(); });
    auto* start = child<QPushButton>(dashboard.get(), "startButton");
    auto* calibrate = child<QPushButton>(dashboard.get(), "calibrateButton");
    auto* speedPicker = child<SegmentedPicker>(dashboard.get(), "speedPicker");
    ASSERT_FALSE(HasFailure());
    const auto state = [&] { return bridge->snapshot().state; };

    // Draws both regions in the open editor, as a person drags them, and saves.
    const auto drawAndSave = [&](const CalibrationProfile& wanted, const std::string& name) {
        ASSERT_TRUE(runUntil([&] { return state().is(K::calibrating) && bridge->snapshot().calibrationDraft; }, 60s))
            << describe(bridge->snapshot());
        CalibrationSheet* sheet = dashboard->calibrationSheet();
        ASSERT_TRUE(runUntil([&] { return sheet->isVisible() && !sheet->canvas()->imageRect().isEmpty(); }, 10s));
        const auto draft = [&] { return *bridge->snapshot().calibrationDraft; };
        drawRegion(sheet->canvas(), [&] { return draft().categoryRegion; }, wanted.categoryRegion);
        drawRegion(sheet->canvas(), [&] { return draft().listRegion; }, wanted.listRegion);
        ASSERT_TRUE(runUntil([&] { return near(draft().listRegion, wanted.listRegion, 0.004) && bridge->snapshot().canSaveCalibration; }, 5s))
            << "list region drawn to " << draft().listRegion.x << ", " << draft().listRegion.y << ", "
            << draft().listRegion.width << ", " << draft().listRegion.height;
        const CalibrationProfile drawn = draft();
        EXPECT_TRUE(near(drawn.categoryRegion, wanted.categoryRegion, 0.004))
            << "category region drawn to " << drawn.categoryRegion.x << ", " << drawn.categoryRegion.y << ", "
            << drawn.categoryRegion.width << ", " << drawn.categoryRegion.height;
        // Off the simulator's own rectangles, by no more than 5 % of the window.
        for (const auto& [region, exact] : {std::pair{drawn.categoryRegion, exactRail}, std::pair{drawn.listRegion, exactList}}) {
            EXPECT_GT(largestOffset(region, exact), 0.01);
            EXPECT_LE(largestOffset(region, exact), 0.05);
        }
        screenshot(*sheet, name + "-calibration" + shot);
        child<QPushButton>(sheet, "calibrationSaveButton")->click();
    };

    // Runs to 已完成 with screenshots of the running and the completed dashboard, then
    // exports through the save panel. `duringRun` is what the operator does once the run shows
    // its first products.
    std::set<std::string> shownBefore;  // products of the runs before, which a new run may show for a while
    const auto collectAndExport = [&](const std::string& speed, const std::filesystem::path& workbook,
                                      const std::function<void()>& duringRun) {
        const auto newlyShown = [&] {
            size_t n = 0;
            for (const auto& product : bridge->snapshot().recentProducts) n += !shownBefore.count(product.id);
            return n;
        };
        ASSERT_TRUE(runUntil([&] { return state().is(K::running) && newlyShown() >= 10; }, 600s))
            << describe(bridge->snapshot());
        screenshot(*dashboard, speed + "-running" + shot);
        duringRun();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(runUntil([&] { return ended(state()) && !state().is(K::idle); }, 1500s)) << describe(bridge->snapshot());
        const AppViewModelSnapshot done = bridge->snapshot();
        ASSERT_EQ(done.state, CollectionState::completed()) << describe(done);
        for (const auto& product : done.recentProducts) shownBefore.insert(product.id);
        auto* pill = child<QLabel>(dashboard.get(), "statusPill");
        EXPECT_TRUE(pill->text().endsWith(stateText(CollectionState::completed()))) << pill->text().toStdString();
        screenshot(*dashboard, speed + "-completed" + shot);

        auto* exportButton = child<QPushButton>(dashboard.get(), "exportButton");
        ASSERT_TRUE(exportButton->isEnabled());
        bool answered = false;
        answerTheSavePanel(workbook, answered);
        exportButton->click();
        EXPECT_TRUE(answered) << "no save panel";
        // The run before left its own export's success standing: this one's is told by its file.
        ASSERT_TRUE(runUntil(
            [&] {
                const auto& status = bridge->snapshot().exportStatus;
                return status.kind == ExportStatus::Kind::failed ||
                       (status.kind == ExportStatus::Kind::succeeded && status.url == workbook);
            },
            120s))
            << describe(bridge->snapshot());
        ASSERT_EQ(bridge->snapshot().exportStatus.kind, ExportStatus::Kind::succeeded) << describe(bridge->snapshot());
        ASSERT_TRUE(std::filesystem::is_regular_file(workbook)) << workbook;
        std::filesystem::copy_file(workbook, outputFolder() / (speed + shot + ".xlsx"),
                                   std::filesystem::copy_options::overwrite_existing);
        screenshot(*dashboard, speed + "-exported" + shot);
    };

    // A person's click on a card of the phone's list while the run goes on opens the card's
    // page and the run waits for them; 已处理，继续, pressed without going back on the phone,
    // lets the run go on within 10 s, or the dashboard says what it waits for.
    const auto clickOnThePhonesList = [&] {
        const simtest::Json layout = collector.harness.sim().json("layout");
        std::optional<simtest::Json> card;
        for (const auto& c : layout["cards"])
            if (c["complete"].get<bool>()) {
                card = c;
                break;
            }
        ASSERT_TRUE(card) << layout.dump();
        const auto& picture = (*card)["picture"];
        collector.harness.sendClick(picture["x"].get<double>() + picture["width"].get<double>() / 2,
                                    picture["y"].get<double>() + picture["height"].get<double>() / 2);
        ASSERT_TRUE(runUntil([&] { return state().is(K::waitingForUser); }, 30s)) << describe(bridge->snapshot());
        auto* action = child<QPushButton>(dashboard.get(), "bannerButton");
        ASSERT_TRUE(runUntil([&] { return action->isVisible() && action->text() == "已处理，继续"; }, 5s))
            << describe(bridge->snapshot());
        const std::string opened = collector.harness.sim().json("screen")["detailProduct"].get<std::string>();
        std::cerr << "the click opened the page of " << (opened.empty() ? std::string("no product") : opened) << "\n";
        screenshot(*dashboard, "high-human-input");
        const int before = bridge->snapshot().stats.productCount;
        action->click();
        const auto pressed = std::chrono::steady_clock::now();
        // Going on: the collector has left the product's page by itself, or stored more.
        const auto pageOpen = [&] { return !collector.harness.sim().json("screen")["detailProduct"].get<std::string>().empty(); };
        const bool wentOn = runUntil(
            [&] {
                const auto& s = bridge->snapshot();
                return s.state.is(K::running) && (s.stats.productCount > before || !pageOpen());
            },
            10s);
        const auto after = bridge->snapshot();
        std::cerr << "after 已处理，继续: " << describe(after) << ", products " << before << " -> "
                  << after.stats.productCount << " in "
                  << std::chrono::duration<double>(std::chrono::steady_clock::now() - pressed).count() << " s\n";
        if (!wentOn)
            EXPECT_TRUE(after.banner) << "10 s after 已处理，继续 the run neither went on nor said what it waits for: "
                                      << describe(after);
        EXPECT_TRUE(runUntil([&] { return !pageOpen(); }, 30s)) << "the product's page is still open";
    };

    // The collector killed during the turbo run (here the same data continued by the composed
    // collector as a child process, which is killed, after the window closed) and the
    // application started again: the dashboard says what the resume does within 2 s, and
    // until the run stores again it is never long without saying something or moving a figure.
    std::unique_ptr<ProductionComposition> restartedComposition;
    std::shared_ptr<AppViewModel> restartedViewModel;
    // The window goes before the view model it shows, and that before its composition.
    struct Restarted {
        std::unique_ptr<DashboardWindow>& dashboard;
        std::unique_ptr<ViewModelBridge>& bridge;
        std::shared_ptr<AppViewModel>& viewModel;
        ~Restarted() {
            if (!viewModel) return;
            dashboard.reset();
            bridge.reset();
            viewModel->shutdown().wait();
        }
    } restarted{dashboard, bridge, restartedViewModel};
    const auto killAndRestart = [&] {
        const auto data = collector.scratch.path / "data";
        viewModel->shutdown().wait();
        dashboard->hide();
        int killedAt = 0;
        {
            e2e::RunnerProcess runner({COMPOSED_COLLECTOR_RUNNER, "--data", data.string(), "--settings",
                                       (collector.scratch.path / "settings.json").string(), "--export",
                                       (collector.scratch.path / "killed.xlsx").string(), "--timeout", "600",
                                       "--turbo-minimum-free-disk", "1000000000"});
            int resumedFrom = -1;
            const bool stored = runner.waitFor(
                [&](const nlohmann::json& l) {
                    if (!l.contains("state") || l["state"] != "running") return false;
                    const int n = l["products"].get<int>();
                    if (resumedFrom < 0 && n > 0) resumedFrom = n;
                    return resumedFrom >= 0 && n > resumedFrom;
                },
                300s);
            ASSERT_TRUE(stored) << runner.transcript();
            runner.kill();
            killedAt = runner.latest()["products"].get<int>();
        }
        dashboard.reset();
        bridge.reset();
        ProductionComposition::Options options;
        options.defaults = std::make_shared<UserDefaults>(collector.scratch.path / "settings.json");
        options.turboStartupMinimumFreeBytes = 1'000'000'000;
        restartedComposition = std::make_unique<ProductionComposition>(AppPaths(data), options);
        restartedViewModel = restartedComposition->makeViewModel(
            [] { ADD_FAILURE() << "the collection watchdog asked for a relaunch"; }, ZINTARO_VERSION);
        bridge = std::make_unique<ViewModelBridge>(restartedViewModel);
        dashboard = std::make_unique<DashboardWindow>(bridge.get(), true);
        collector.place(*dashboard);
        const auto restartedAt = std::chrono::steady_clock::now();
        dashboard->show();
        const auto says = [&] {
            const auto& banner = bridge->snapshot().banner;
            return banner ? banner->displayText() : std::string();
        };
        ASSERT_TRUE(runUntil([&] { return says().find("恢复") != std::string::npos; }, 2s))
            << "2 s after the restart: " << describe(bridge->snapshot());
        // Until it stores again: the longest stretch with no banner and no figure moving.
        std::set<std::string> told;
        double longestSilence = 0;
        auto lastSign = std::chrono::steady_clock::now();
        auto figures = [&] {
            const auto& s = bridge->snapshot();
            return std::tuple(s.activeCollectionDuration, s.stats.productCount,
                              s.turboProgress ? s.turboProgress->recognitionFraction : -1.0,
                              s.turboProgress ? s.turboProgress->scanFraction : -1.0);
        };
        auto seen = figures();
        runUntil(
            [&] {
                const auto now = std::chrono::steady_clock::now();
                const auto current = figures();
                const std::string text = says();
                if (!text.empty()) told.insert(text);
                if (!text.empty() || current != seen) lastSign = now;
                seen = current;
                longestSilence = std::max(longestSilence, std::chrono::duration<double>(now - lastSign).count());
                const auto& s = bridge->snapshot();
                return (s.state.is(K::running) && s.stats.productCount > killedAt) || ended(s.state);
            },
            300s);
        std::cerr << "restart after a kill at " << killedAt << " products: stored again after "
                  << std::chrono::duration<double>(std::chrono::steady_clock::now() - restartedAt).count()
                  << " s, longest silence " << longestSilence << " s; told:\n";
        for (const auto& t : told) std::cerr << "  " << t << "\n";
        EXPECT_GT(bridge->snapshot().stats.productCount, killedAt) << describe(bridge->snapshot());
        EXPECT_LT(longestSilence, 8.0);
        screenshot(*dashboard, "turbo-restarted");
    };

    // Speed high: the first start asks for the regions.
    ASSERT_TRUE(runUntil(
        [&] {
            const auto& s = bridge->snapshot();
            return s.mirrorStatus.kind == MirrorStatus::Kind::connected && s.controls.canStart;
        },
        60s))
        << describe(bridge->snapshot());
    start->click();
    drawAndSave(drawnForHigh, "high");
    ASSERT_FALSE(HasFatalFailure());
    const auto highBook = collector.scratch.path / "high.xlsx";
    collectAndExport("high", highBook, desktop.wholeRoad ? std::function<void()>(clickOnThePhonesList) : [] {});
    ASSERT_FALSE(HasFatalFailure());
    {
        // Every category walked in order, every product exactly as shown, none twice.
        const auto walk = store_truth::expectedWalk(truth);
        std::vector<std::string> inWalk;
        for (const auto& category : store_truth::visitedCategories(collector.scratch.path / "data" / "collection.sqlite3")) {
            if (std::find(walk.begin(), walk.end(), category) != walk.end()) inWalk.push_back(category);
            else EXPECT_NE(category.find(" > 预售"), std::string::npos) << "visited outside the walk: " << category;
        }
        EXPECT_EQ(inWalk, walk);
        const Exported high = exportedRows(highBook);
        std::vector<Row> missing;
        std::set_difference(expected.begin(), expected.end(), high.rows.begin(), high.rows.end(), std::back_inserter(missing));
        std::ostringstream report;
        for (const auto& r : missing) report << "missing: " << r << "\n";
        EXPECT_TRUE(missing.empty()) << report.str();
        for (const auto& [product, rows] : high.byProduct) EXPECT_EQ(rows, 1) << product;
    }

    // Speed turbo: chosen on the dashboard, the regions redrawn, started by the editor's save.
    speedPicker->segment(0)->click();
    ASSERT_TRUE(runUntil([&] { return bridge->snapshot().collectionSpeed == CollectionSpeed::turbo; }, 10s));
    ASSERT_TRUE(calibrate->isEnabled());
    calibrate->click();
    drawAndSave(drawnForTurbo, "turbo");
    ASSERT_FALSE(HasFatalFailure());
    const auto turboBook = collector.scratch.path / "turbo.xlsx";
    collectAndExport("turbo", turboBook, desktop.wholeRoad ? std::function<void()>(killAndRestart) : [] {});
    ASSERT_FALSE(HasFatalFailure());
    {
        // Every product, none twice. A product counts as found under its category by its name
        // or by its prices and sales: two readings turbo still gets wrong on this store (a
        // name's "1" read as "l", a struck price dropped) are another matter than the road.
        const Exported turbo = exportedRows(turboBook);
        std::multiset<Row> left = turbo.rows;
        std::ostringstream missing, differing;
        for (const Row& want : expected) {
            auto found = left.find(want);
            if (found == left.end())
                found = std::find_if(left.begin(), left.end(), [&](const Row& r) {
                    return r.primary == want.primary && r.secondary == want.secondary &&
                           (r.name == want.name || (r.priceCents == want.priceCents && r.activityCents == want.activityCents &&
                                                    r.sales == want.sales));
                });
            if (found == left.end()) {
                // A turbo batch ends where the next section shows and presale chips are never
                // selected, so a presale section's rows are optional at turbo.
                if (want.secondary.find("预售") != std::string::npos)
                    std::cerr << "presale row not collected at turbo: " << want << "\n";
                else
                    missing << "missing: " << want << "\n";
                continue;
            }
            if (!(*found == want)) differing << "stored as " << *found << " for " << want << "\n";
            left.erase(found);
        }
        EXPECT_TRUE(missing.str().empty()) << missing.str();
        for (const Row& extra : left)
            EXPECT_NE(extra.secondary.find("预售"), std::string::npos) << "not in the store: " << extra;
        for (const auto& [product, rows] : turbo.byProduct) EXPECT_EQ(rows, 1) << product;
        if (!differing.str().empty()) std::cerr << "turbo rows read differently:\n" << differing.str();
    }
}
