// The application's dashboard window on a private display, started through its own button
// while the production composition collects a small store shown by the phone simulator.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEventLoop>
#include <QFont>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>

#include "DashboardOnSimulator.hpp"
#include "DashboardTexts.hpp"
#include "DashboardWidgets.hpp"
#include "DashboardWindow.hpp"
#include "ViewModelBridge.hpp"

using namespace std::chrono_literals;

using namespace dashboard_e2e;

TEST(RunningDashboard, ShowsTheCollectionStartedFromItsOwnButton) {
    if (modelsMissing()) GTEST_SKIP() << "text recognition models are missing: run scripts/setup";

    const simtest::Json store = simtest::smallStore();
    std::set<std::string> storeProducts;
    for (const auto& primary : store["primaries"])
        for (const auto& product : primary["products"]) storeProducts.insert(product["name"].get<std::string>());

    CollectorOnSimulator collector(store);
    std::shared_ptr<AppViewModel>& viewModel = collector.viewModel;
    const ScratchFolder& scratch = collector.scratch;

    {
        // As the application root wires it: the bridge, and a dashboard that launches on show.
        ViewModelBridge bridge(viewModel);
        DashboardWindow dashboard(&bridge, true);
        collector.place(dashboard);
        dashboard.show();

        auto* start = child<QPushButton>(&dashboard, "startButton");
        auto* pause = child<QPushButton>(&dashboard, "pauseButton");
        auto* resume = child<QPushButton>(&dashboard, "resumeButton");
        auto* stop = child<QPushButton>(&dashboard, "stopButton");
        auto* calibrate = child<QPushButton>(&dashboard, "calibrateButton");
        auto* pill = child<QLabel>(&dashboard, "statusPill");
        auto* storeValue = child<ElidingLabel>(&dashboard, "progressValue0");
        auto* stateValue = child<ElidingLabel>(&dashboard, "progressValue1");
        auto* productCount = child<QLabel>(&dashboard, "productCount");
        ASSERT_FALSE(HasFailure());

        // The launch on show finds the mirror first; the user starts once the dashboard shows it.
        ASSERT_TRUE(runUntil(
            [&] {
                const auto& s = bridge.snapshot();
                return s.mirrorStatus.kind == MirrorStatus::Kind::connected && s.controls.canStart;
            },
            30s))
            << describe(bridge.snapshot());
        ASSERT_TRUE(start->isEnabled());
        start->click();

        runUntil(
            [&] {
                const auto& s = bridge.snapshot();
                return (s.state.is(K::running) && !s.recentProducts.empty()) || (!s.state.is(K::idle) && ended(s.state));
            },
            90s);
        const AppViewModelSnapshot running = bridge.snapshot();
        ASSERT_TRUE(running.state.is(K::running) && !running.recentProducts.empty()) << describe(running);

        const fs::path shot = simtest::outputDirectory() / "collecting-dashboard.png";
        EXPECT_TRUE(dashboard.grab().save(QString::fromStdString(shot.string()), "PNG")) << shot;
        // The logs tab during the run: the run's own entries, newest first.
        dashboard.setRightPanelTab(RightPanelTab::logs);
        runUntil([&] { return !bridge.snapshot().recentLogEntries.empty(); }, 10s);
        const fs::path logsShot = simtest::outputDirectory() / "collecting-logs.png";
        EXPECT_TRUE(dashboard.grab().save(QString::fromStdString(logsShot.string()), "PNG")) << logsShot;
        dashboard.setRightPanelTab(RightPanelTab::products);

        const QString runningText = stateText(CollectionState::running());
        EXPECT_TRUE(pill->text().endsWith(runningText)) << pill->text().toStdString();
        EXPECT_EQ(stateValue->fullText(), runningText);
        EXPECT_EQ(storeValue->fullText(), qs(store["store"]["name"].get<std::string>()));

        // What the running state allows by the view model's own rule, shown by the buttons.
        const auto allowed = CollectorControls::forState(CollectionState::running(), true, running.exportStatus);
        ASSERT_TRUE(allowed.canPause && allowed.canStop && !allowed.canStart);
        EXPECT_EQ(start->isEnabled(), allowed.canStart);
        EXPECT_EQ(pause->isEnabled(), allowed.canPause);
        EXPECT_EQ(stop->isEnabled(), allowed.canStop);
        EXPECT_EQ(resume->isEnabled(), allowed.canResume);
        EXPECT_EQ(calibrate->isEnabled(), allowed.canCalibrate);

        // The products tab lists what has been collected so far, each a product of the store.
        EXPECT_EQ(dashboard.rightPanelTab(), RightPanelTab::products);
        EXPECT_EQ(productCount->text().section(' ', 0, 0), QString::number(running.recentProducts.size()));
        for (const auto& product : running.recentProducts) {
            EXPECT_TRUE(storeProducts.count(product.name)) << product.name;
            ProductRow* row = shownRow(&dashboard, product);
            ASSERT_NE(row, nullptr) << product.name;
            EXPECT_TRUE(rowShowsName(row, product)) << product.name;
            EXPECT_TRUE(rowDescribes(row, product)) << product.name;
        }

        // The run goes on to the end of the store with the dashboard open.
        ASSERT_TRUE(runUntil([&] { return ended(bridge.snapshot().state); }, 90s)) << describe(bridge.snapshot());
        const AppViewModelSnapshot done = bridge.snapshot();
        EXPECT_EQ(done.state, CollectionState::completed()) << describe(done);
        EXPECT_TRUE(pill->text().endsWith(stateText(CollectionState::completed()))) << pill->text().toStdString();
        const auto after = CollectorControls::forState(CollectionState::completed(), true, done.exportStatus);
        EXPECT_EQ(start->isEnabled(), after.canStart);
        EXPECT_EQ(stop->isEnabled(), after.canStop);
        std::set<std::string> listed;
        for (const auto& product : done.recentProducts)
            if (ProductRow* row = shownRow(&dashboard, product); row && rowShowsName(row, product)) listed.insert(product.name);
        EXPECT_EQ(listed, storeProducts);

        // Exporting the finished run, as the save panel's choice would.
        auto* exportButton = child<QPushButton>(&dashboard, "exportButton");
        ASSERT_TRUE(exportButton->isEnabled());
        const fs::path workbook = scratch.path / "导出结果.xlsx";
        viewModel->exportTo(workbook);
        ASSERT_TRUE(runUntil([&] { return bridge.snapshot().exportStatus.kind == ExportStatus::Kind::succeeded; }, 60s))
            << describe(bridge.snapshot());
        EXPECT_TRUE(fs::is_regular_file(workbook));
        EXPECT_TRUE(exportButton->isEnabled());
        EXPECT_FALSE(child<QWidget>(&dashboard, "exportProgress")->isVisible());
        const fs::path exportedShot = simtest::outputDirectory() / "exported-dashboard.png";
        EXPECT_TRUE(dashboard.grab().save(QString::fromStdString(exportedShot.string()), "PNG")) << exportedShot;

        // What closing the application's window does.
        viewModel->shutdown().wait();
    }
    viewModel.reset();
}

TEST(RunningDashboard, StopEndsTheRunWhichStaysShownAndIsListedAsStopped) {
    if (modelsMissing()) GTEST_SKIP() << "text recognition models are missing: run scripts/setup";

    CollectorOnSimulator collector(simtest::smallStore());
    std::shared_ptr<AppViewModel>& viewModel = collector.viewModel;
    {
        ViewModelBridge bridge(viewModel);
        DashboardWindow dashboard(&bridge, true);
        collector.place(dashboard);
        dashboard.show();
        auto* start = child<QPushButton>(&dashboard, "startButton");
        auto* stop = child<QPushButton>(&dashboard, "stopButton");
        auto* pill = child<QLabel>(&dashboard, "statusPill");
        ASSERT_FALSE(HasFailure());

        // Whatever ends the test, the run is stopped before the window goes.
        const std::unique_ptr<AppViewModel, std::function<void(AppViewModel*)>> shutdown(
            viewModel.get(), [](AppViewModel* vm) { vm->shutdown().wait(); });

        // As a user would: start once the launch has found the mirror.
        ASSERT_TRUE(runUntil(
            [&] {
                const auto& s = bridge.snapshot();
                return s.mirrorStatus.kind == MirrorStatus::Kind::connected && s.controls.canStart;
            },
            30s))
            << describe(bridge.snapshot());
        start->click();
        ASSERT_TRUE(runUntil(
            [&] {
                const auto& s = bridge.snapshot();
                return s.state.is(K::running) && !s.recentProducts.empty();
            },
            180s))
            << describe(bridge.snapshot());
        ASSERT_TRUE(stop->isEnabled());
        stop->click();

        // Stopped: the state returns to idle ("待开始"), the run stays on screen and exportable.
        ASSERT_TRUE(runUntil([&] { return bridge.snapshot().state.is(K::idle) && !bridge.snapshot().controls.canStop; }, 30s))
            << describe(bridge.snapshot());
        const AppViewModelSnapshot stopped = bridge.snapshot();
        EXPECT_TRUE(pill->text().endsWith("待开始")) << pill->text().toStdString();
        EXPECT_FALSE(stopped.recentProducts.empty());
        EXPECT_TRUE(stopped.controls.canExport);
        EXPECT_TRUE(child<QPushButton>(&dashboard, "exportButton")->isEnabled());
        EXPECT_TRUE(start->isEnabled());
        const fs::path shot = simtest::outputDirectory() / "stopped-collection.png";
        EXPECT_TRUE(dashboard.grab().save(QString::fromStdString(shot.string()), "PNG")) << shot;

        // The history tab, opened after the stop, lists the run as stopped without continuation.
        dashboard.setRightPanelTab(RightPanelTab::history);
        ASSERT_TRUE(runUntil(
            [&] {
                const auto& history = bridge.snapshot().collectionHistory;
                return !history.empty() && history.front().displayState == CollectionRunDisplayState::userStopped;
            },
            10s));
        runUntil([] { return false; }, 300ms);
        EXPECT_TRUE(dashboard.findChildren<QPushButton*>("historyContinueButton").isEmpty());
        bool badge = false;
        for (auto* label : dashboard.findChildren<QLabel*>())
            if (label->isVisibleTo(&dashboard) && label->text() == "已停止") badge = true;
        EXPECT_TRUE(badge);
        const fs::path historyShot = simtest::outputDirectory() / "stopped-history.png";
        EXPECT_TRUE(dashboard.grab().save(QString::fromStdString(historyShot.string()), "PNG")) << historyShot;
    }
    viewModel.reset();
}

TEST(RunningDashboard, ShowsTheTurboStageProgressAndDiagnosticsWhileTurboRuns) {
    if (modelsMissing()) GTEST_SKIP() << "text recognition models are missing: run scripts/setup";

    CollectorOnSimulator collector(simtest::smallStore(), "turbo");
    std::shared_ptr<AppViewModel>& viewModel = collector.viewModel;
    {
        ViewModelBridge bridge(viewModel);
        DashboardWindow dashboard(&bridge, true);
        collector.place(dashboard);
        dashboard.show();
        auto* start = child<QPushButton>(&dashboard, "startButton");
        ASSERT_FALSE(HasFailure());
        const std::unique_ptr<AppViewModel, std::function<void(AppViewModel*)>> shutdown(
            viewModel.get(), [](AppViewModel* vm) { vm->shutdown().wait(); });

        ASSERT_TRUE(runUntil(
            [&] {
                const auto& s = bridge.snapshot();
                return s.mirrorStatus.kind == MirrorStatus::Kind::connected && s.controls.canStart;
            },
            30s))
            << describe(bridge.snapshot());
        start->click();

        // The turbo engine's own figures reach the dashboard while it runs: its stage and
        // progress, and diagnostics with the mirror's frame rate.
        auto live = [&] {
            const auto& s = bridge.snapshot();
            return s.state.is(K::running) && s.turboProgress && s.turboDiagnostics &&
                   s.turboDiagnostics->qualifiedFrameRatio + s.turboDiagnostics->logicalMosaicHeight > 0;
        };
        runUntil([&] { return live() || (!bridge.snapshot().state.is(K::idle) && ended(bridge.snapshot().state)); }, 150s);
        const auto& seen = bridge.snapshot();
        ASSERT_TRUE(live()) << describe(seen) << "; progress " << seen.turboProgress.has_value() << ", diagnostics "
                            << (seen.turboDiagnostics ? seen.turboDiagnostics->toJson().dump() : std::string("none"));
        runUntil([] { return false; }, 300ms);
        const AppViewModelSnapshot running = bridge.snapshot();
        ASSERT_TRUE(running.turboProgress);
        const TurboFigures figures = turboFigures(running.turboProgress, running.state);
        std::set<QString> shown;
        for (auto* label : dashboard.findChildren<QLabel*>())
            if (label->isVisibleTo(&dashboard)) shown.insert(label->text());
        EXPECT_TRUE(shown.count(figures.stage)) << figures.stage.toStdString();
        EXPECT_TRUE(shown.count(figures.scan)) << figures.scan.toStdString();
        EXPECT_TRUE(shown.count(figures.recognition)) << figures.recognition.toStdString();
        const fs::path shot = simtest::outputDirectory() / "turbo-dashboard.png";
        EXPECT_TRUE(dashboard.grab().save(QString::fromStdString(shot.string()), "PNG")) << shot;
    }
    viewModel.reset();
}
