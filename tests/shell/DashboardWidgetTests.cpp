// Widget tests under a display: enablement through the real widgets, and screenshots of the
// dashboard, the calibration editor and the conflict sheet saved beside the build.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <map>

#include "../viewmodel/ViewModelFakes.hpp"
#include "AppRoot.hpp"
#include "CalibrationEditor.hpp"
#include "DashboardWidgets.hpp"
#include "DashboardTexts.hpp"
#include "DashboardWindow.hpp"
#include "ShellLanguage.hpp"
#include "StoreRunConflictSheet.hpp"
#include "ViewModelBridge.hpp"
#include "support/UserDefaults.hpp"
#if __has_include("composition/SingleInstanceGuard.hpp")
#include "composition/SingleInstanceGuard.hpp"
#endif

using namespace zintaro;
using namespace zintaro::shell;

namespace {

QApplication& app() {
    static int argc = 1;
    static char name[] = "shell_widgets";
    static char* argv[] = {name, nullptr};
    static QApplication* instance = [] {
        // One home per test: ctest runs the tests as parallel processes, and the lock and the
        // user defaults live there.
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        const auto home = std::filesystem::path(ZINTARO_BINARY_DIR) / "shell-test-home" / (info ? info->name() : "any");
        std::filesystem::remove_all(home);
        std::filesystem::create_directories(home);
        // The placeholder view model reads the standard user defaults; keep them out of $HOME.
        setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "xcb", 1);
        auto* a = new QApplication(argc, argv);
        QApplication::setApplicationDisplayName(kDisplayName);
        installChineseTranslations(*a);
        QFont font("Noto Sans CJK SC");
        font.setPixelSize(13);
        QApplication::setFont(font);
        return a;
    }();
    return *instance;
}

QString screenshotPath(const char* name) {
    const auto dir = std::filesystem::path(ZINTARO_BINARY_DIR) / "screenshots";
    std::filesystem::create_directories(dir);
    return QString::fromStdString((dir / name).string());
}

void settle() {
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
}

template <class T>
T* child(QWidget* root, const char* name) {
    auto* found = root->findChild<T*>(name);
    EXPECT_NE(found, nullptr) << name;
    return found;
}

// Pumps the UI thread until `done` holds or a few seconds have passed.
template <class F>
bool pumpUntil(F done, int rounds = 400) {
    for (int i = 0; i < rounds && !done(); ++i) {
        QApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// A dashboard on the placeholder view model, shown at its usual size; only the snapshots a
// test sends through the bridge reach it.
struct ShownDashboard {
    ShownDashboard() {
        window.resize(1120, 720);
        window.show();
        viewModel->setChangeHandler(nullptr);
        settle();
    }
    std::pair<ViewModelBridge&, DashboardWindow&> parts() { return {bridge, window}; }

    bool ready = (app(), true);
    std::shared_ptr<AppViewModel> viewModel = std::make_shared<AppViewModel>(CollectionState::idle(), "1.2.3");
    ViewModelBridge bridge{viewModel};
    DashboardWindow window{&bridge, false};
};

RecentProduct someProduct() {
    RecentProduct p;
    p.id = "product-0";
    p.name = "海南香蕉1kg";
    p.primaryCategory = "水果";
    p.categoryDisplayName = "水果";
    p.regularPriceCents = 1290;
    p.confidence = 1;
    return p;
}

BgraImage phoneFrame() {
    // A plain phone-shaped frame: grey bar on top, white list below.
    const int w = 390, h = 844;
    std::vector<uint8_t> pixels(static_cast<size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &pixels[(static_cast<size_t>(y) * w + x) * 4];
            const uint8_t v = y < 160 ? 0xd0 : (x < 90 ? 0xf2 : 0xff);
            p[0] = p[1] = p[2] = v;
            p[3] = 255;
        }
    return BgraImage(w, h, static_cast<size_t>(w) * 4, std::move(pixels));
}

}  // namespace

TEST(DashboardWidgets, ButtonsAndSwitchesFollowEveryState) {
    app();
    using S = CollectionState;
    struct Row {
        CollectionState state;
        bool start, pause, resume, stop, calibrate, exportButton, modePicker, filters;
    };
    // Without a current run export stays off in every state.
    const Row rows[] = {
        {S::idle(), true, false, false, false, true, false, true, true},
        {S::preparing(), false, false, false, true, true, false, false, false},
        {S::calibrating(), false, false, false, true, false, false, true, false},
        {S::running(), false, true, false, true, false, false, true, false},
        {S::paused(), false, false, true, true, false, false, true, true},
        {S::waitingForMirror(), false, false, false, true, false, false, false, false},
        {S::waitingForUser(), false, false, true, true, false, false, true, true},
        {S::completed(), true, false, false, false, true, false, true, true},
        {S::failed("x"), true, false, false, false, true, false, true, true},
    };
    for (const auto& row : rows) {
        auto viewModel = std::make_shared<AppViewModel>(row.state, std::nullopt);
        ViewModelBridge bridge(viewModel);
        DashboardWindow window(&bridge, false);
        SCOPED_TRACE(caseName(row.state.kind));
        EXPECT_EQ(child<QPushButton>(&window, "startButton")->isEnabled(), row.start);
        EXPECT_EQ(child<QPushButton>(&window, "pauseButton")->isEnabled(), row.pause);
        EXPECT_EQ(child<QPushButton>(&window, "resumeButton")->isEnabled(), row.resume);
        EXPECT_EQ(child<QPushButton>(&window, "stopButton")->isEnabled(), row.stop);
        EXPECT_EQ(child<QPushButton>(&window, "calibrateButton")->isEnabled(), row.calibrate);
        EXPECT_EQ(child<QPushButton>(&window, "exportButton")->isEnabled(), row.exportButton);
        EXPECT_EQ(child<QWidget>(&window, "modePicker")->isEnabled(), row.modePicker);
        EXPECT_EQ(child<QCheckBox>(&window, "skipPresale")->isEnabled(), row.filters);
        EXPECT_TRUE(child<QWidget>(&window, "speedPicker")->isEnabled());
    }
}

TEST(DashboardWidgets, IdleDashboardScreenshot) {
    app();
    auto viewModel = std::make_shared<AppViewModel>(CollectionState::idle(), "1.2.3");
    ViewModelBridge bridge(viewModel);
    DashboardWindow window(&bridge, false);
    window.resize(1120, 720);
    window.show();
    settle();
    EXPECT_EQ(child<QLabel>(&window, "statusPill")->text().right(3), "待开始");
    EXPECT_EQ(child<QLabel>(&window, "progressValue0")->toolTip(), "当前门店");
    EXPECT_EQ(child<QLabel>(&window, "progressValue2")->toolTip(), "—");
    EXPECT_EQ(child<QLabel>(&window, "progressValue3")->toolTip(), "—");
    EXPECT_EQ(child<QLabel>(&window, "productCount")->text(), "0 条");
    EXPECT_FALSE(child<QPushButton>(&window, "deleteAllButton")->isEnabled());
    EXPECT_GE(window.minimumWidth(), 980);
    EXPECT_TRUE(window.grab().save(screenshotPath("idle-dashboard.png")));
    window.setRightPanelTab(RightPanelTab::history);
    settle();
    EXPECT_TRUE(window.grab().save(screenshotPath("history-tab.png")));
}

TEST(DashboardWidgets, CalibrationEditorDragsThroughTheDraft) {
    app();
    CalibrationProfile draft{{0.05, 0.1, 0.9, 0.08}, {0.25, 0.22, 0.7, 0.7}};
    std::vector<CalibrationProfile> written;
    CalibrationSheet sheet({[&](const CalibrationProfile& p) { written.push_back(p); }, [] {}, [] {}});
    sheet.resize(900, 760);
    sheet.present(phoneFrame(), draft, false);
    settle();
    EXPECT_TRUE(child<QLabel>(&sheet, "calibrationHint")->isVisible());
    EXPECT_FALSE(child<QPushButton>(&sheet, "calibrationSaveButton")->isEnabled());
    EXPECT_TRUE(sheet.grab().save(screenshotPath("calibration-editor.png")));

    // Drag the list region's body 1000 points to the right: it stops at the right edge.
    CalibrationCanvas* canvas = sheet.canvas();
    const QRectF image = canvas->imageRect();
    const QPointF start = mappedRegion(draft.listRegion, image).center();
    const QPointF end = start + QPointF(1000, 0);
    QMouseEvent press(QEvent::MouseButtonPress, start, canvas->mapToGlobal(start), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QMouseEvent move(QEvent::MouseMove, end, canvas->mapToGlobal(end), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, end, canvas->mapToGlobal(end), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(canvas, &press);
    QApplication::sendEvent(canvas, &move);
    QApplication::sendEvent(canvas, &release);
    ASSERT_EQ(written.size(), 2u);  // the press writes once through the clamps, then the move
    EXPECT_NEAR(written.back().listRegion.x, 0.3, 1e-9);
    EXPECT_NEAR(written.back().listRegion.width, 0.7, 1e-9);
    EXPECT_EQ(written.back().categoryRegion, draft.categoryRegion);

    // Each region and its handle are accessibility elements with the editor's texts, lying
    // where the region is drawn, also after the drag.
    QAccessibleInterface* access = QAccessible::queryAccessibleInterface(canvas);
    ASSERT_NE(access, nullptr);
    std::map<QString, QString> described;
    for (int i = 0; i < access->childCount(); ++i)
        described[access->child(i)->text(QAccessible::Name)] = access->child(i)->text(QAccessible::Description);
    EXPECT_EQ(described, (std::map<QString, QString>{{"分类区", "可拖动并通过右下角控制点缩放"},
                                                     {"商品列表区", "可拖动并通过右下角控制点缩放"},
                                                     {"缩放分类区", ""},
                                                     {"缩放商品列表区", ""}}));
    EXPECT_EQ(child<QWidget>(canvas, "listRegion")->geometry(),
              mappedRegion(written.back().listRegion, canvas->imageRect()).toAlignedRect());
    const QRectF category = mappedRegion(draft.categoryRegion, canvas->imageRect());
    EXPECT_TRUE(child<QWidget>(canvas, "categoryRegionHandle")->geometry().contains(
        QPointF(category.right() - 8, category.bottom() - 8).toPoint()));

    // A valid draft hides the hint and enables saving.
    sheet.present(phoneFrame(), written.back(), true);
    EXPECT_FALSE(child<QLabel>(&sheet, "calibrationHint")->isVisible());
    EXPECT_TRUE(child<QPushButton>(&sheet, "calibrationSaveButton")->isEnabled());
}

TEST(DashboardWidgets, ConflictSheetShowsBothStoresAndCallsItsActions) {
    app();
    StoreRunConflict conflict;
    conflict.resumable.storeName = "鲜果便利店（人民路店）";
    conflict.resumable.checkpoint.committedAt = 1765000000;
    conflict.currentStoreName = "城北生鲜超市";
    conflict.existingProductCount = 37;
    std::vector<std::string> calls;
    StoreRunConflictSheet sheet({[&] { calls.push_back("continue"); }, [&] { calls.push_back("new"); },
                                 [&] { calls.push_back("cancel"); }});
    sheet.present(conflict);
    settle();
    QStringList texts;
    for (auto* label : sheet.findChildren<QLabel*>()) texts << label->text();
    EXPECT_TRUE(texts.contains("鲜果便利店（人民路店）"));
    EXPECT_TRUE(texts.contains("城北生鲜超市"));
    EXPECT_TRUE(texts.contains("37 个"));
    EXPECT_EQ(sheet.width(), 480);
    EXPECT_TRUE(sheet.grab().save(screenshotPath("conflict-sheet.png")));
    child<QPushButton>(&sheet, "conflictContinueButton")->click();
    child<QPushButton>(&sheet, "conflictStartNewButton")->click();
    child<QPushButton>(&sheet, "conflictCancelButton")->click();
    sheet.reject();
    EXPECT_EQ(calls, (std::vector<std::string>{"continue", "new", "cancel", "cancel"}));
}

TEST(DashboardWidgets, RunningDashboardWithBannerProductsLogsAndHistory) {
    ShownDashboard shown;
    auto [bridge, window] = shown.parts();
    AppViewModelSnapshot s = bridge.snapshot();
    s.state = CollectionState::running();
    s.permissions = {true, true};
    s.mirrorStatus = MirrorStatus::connected("");
    s.banner = CollectorBanner::humanActionRequired("检测到弹窗，请在手机上关闭后继续。");
    s.storeName = "鲜果便利店（人民路店）";
    s.currentCategory = "水果 > 全部";
    s.activeCollectionDuration = 3725.9;
    s.stats = {12, 3, 0.853, 125, 123.46, 1572864};
    s.exportStatus = ExportStatus::exporting();
    s.exportProgress = 0.125;
    s.controls = CollectorControls::forState(s.state, true, s.exportStatus);
    s.canPrepareHistoryRunContinuation = false;
    for (int i = 0; i < 3; ++i) {
        RecentProduct p;
        p.id = "product-" + std::to_string(i);
        p.name = i == 0 ? "智利车厘子JJ级500g" : "海南香蕉1kg";
        p.primaryCategory = "水果";
        if (i > 0) p.secondaryCategory = "香蕉";
        p.categoryDisplayName = i == 0 ? "水果" : "水果 / 香蕉";
        p.regularPriceCents = 1290;
        if (i == 0) p.activityPriceCents = 990;
        if (i == 1) p.salesCount = 0;
        if (i == 2) p.salesRaw = "月售1万+";
        p.confidence = i == 2 ? 0.796 : 1.0;
        s.recentProducts.push_back(p);
    }
    s.recentProductSections = makeRecentProductSections(s.recentProducts);
    s.recentLogEntries = {{2, "warning", "翻页未变化，重试 [details={\"a\":\"1\"}]", 1765000000.25},
                          {1, "info", "开始采集 水果", 1765000000.0}};
    CollectionRunHistoryItem done;
    done.runID = Uuid::random();
    done.storeName = "";
    done.startedAt = 1764900000;
    done.updatedAt = 1764903600;
    done.displayState = CollectionRunDisplayState::completed;
    done.productCount = 80;
    done.categoryCount = 6;
    done.activeDuration = 360000;
    CollectionRunHistoryItem open = done;
    open.runID = Uuid::random();
    open.storeName = "鲜果便利店（人民路店）";
    open.displayState = CollectionRunDisplayState::inProgress;
    s.collectionHistory = {open, done};
    emit bridge.changed(s);
    settle();

    EXPECT_EQ(child<QLabel>(&window, "bannerText")->text(), "检测到弹窗，请在手机上关闭后继续。");
    EXPECT_EQ(child<QPushButton>(&window, "bannerButton")->text(), "已处理，继续");
    EXPECT_EQ(child<QLabel>(&window, "mirrorStatus")->text().right(3), "已连接");
    EXPECT_EQ(child<QLabel>(&window, "progressValue3")->toolTip(), "—");  // an all-like secondary
    EXPECT_EQ(child<QLabel>(&window, "progressValue4")->toolTip(), "01:02:05");
    EXPECT_EQ(child<QLabel>(&window, "statisticValue3")->text(), "2分5秒");
    EXPECT_EQ(child<QLabel>(&window, "statisticValue4")->text(), "123.5%");
    EXPECT_EQ(child<QLabel>(&window, "statisticValue5")->text(), "2 MB");
    EXPECT_EQ(child<QLabel>(&window, "exportProgressText")->text(), "正在生成 Excel… 13%");
    EXPECT_TRUE(child<QPushButton>(&window, "exportButton")->text().endsWith("正在导出…"));
    EXPECT_EQ(child<QLabel>(&window, "productCount")->text(), "3 条");
    EXPECT_TRUE(child<QPushButton>(&window, "deleteAllButton")->isEnabled());
    EXPECT_TRUE(window.grab().save(screenshotPath("running-dashboard.png")));

    window.setRightPanelTab(RightPanelTab::logs);
    settle();
    EXPECT_TRUE(window.grab().save(screenshotPath("logs-tab.png")));
    window.setRightPanelTab(RightPanelTab::history);
    settle();
    // The in-progress run offers continuation (refused while running) and cannot be deleted;
    // any running export disables every history export.
    const auto continueButtons = window.findChildren<QPushButton*>("historyContinueButton");
    ASSERT_EQ(continueButtons.size(), 1);
    EXPECT_FALSE(continueButtons[0]->isEnabled());
    EXPECT_EQ(continueButtons[0]->toolTip(), "当前采集状态不可切换任务");
    const auto deleteButtons = window.findChildren<QPushButton*>("historyDeleteButton");
    ASSERT_EQ(deleteButtons.size(), 2);
    EXPECT_FALSE(deleteButtons[0]->isEnabled());
    EXPECT_EQ(deleteButtons[0]->toolTip(), "进行中的任务需先结束采集");
    EXPECT_TRUE(deleteButtons[1]->isEnabled());
    for (auto* b : window.findChildren<QPushButton*>("historyExportButton")) EXPECT_FALSE(b->isEnabled());
    EXPECT_TRUE(window.grab().save(screenshotPath("history-cards.png")));
}

TEST(DashboardWidgets, StandardDialogsAndButtonsSpeakChinese) {
    app();
    QDialogButtonBox buttons(QDialogButtonBox::Save | QDialogButtonBox::Cancel);
    EXPECT_EQ(buttons.button(QDialogButtonBox::Save)->text(), "保存");
    EXPECT_EQ(buttons.button(QDialogButtonBox::Cancel)->text(), "取消");
    // The export save panel as the operator sees it (Qt's own dialog under Xvfb).
    QFileDialog panel(nullptr, "导出采集结果", QDir::homePath(), "Excel 工作簿 (*.xlsx)");
    panel.setOption(QFileDialog::DontUseNativeDialog);
    panel.setAcceptMode(QFileDialog::AcceptSave);
    panel.selectFile(defaultExportFileName());
    panel.show();
    settle();
    // Qt's catalogue keeps the keyboard mnemonics, as in 文件名称(&N)：
    EXPECT_TRUE(child<QLabel>(&panel, "lookInLabel")->text().startsWith("查找范围"));
    EXPECT_TRUE(child<QLabel>(&panel, "fileNameLabel")->text().startsWith("文件名称"));
    EXPECT_TRUE(panel.grab().save(screenshotPath("export-save-panel.png")));
}

TEST(DashboardWidgets, ColumnKeepsItsControlsInPlaceAndWholeWhenABannerAppears) {
    ShownDashboard shown;
    auto [bridge, window] = shown.parts();
    EXPECT_EQ(child<QWidget>(&window, "leftColumnScroll")->width(), 255);

    const char* buttons[] = {"startButton", "pauseButton", "resumeButton", "stopButton", "calibrateButton"};
    auto horizontalPlaces = [&] {
        std::vector<std::pair<int, int>> places;
        for (const char* name : buttons) {
            auto* button = child<QPushButton>(&window, name);
            places.emplace_back(button->mapTo(&window, QPoint(0, 0)).x(), button->width());
            // The whole title fits: nothing is cut at the ideal width.
            EXPECT_LE(button->fontMetrics().horizontalAdvance(button->text()), button->contentsRect().width() - 8) << name;
            EXPECT_TRUE(button->text().endsWith(button->accessibleName())) << name;
        }
        for (const char* name : {"skipRecommended", "skipShenjia", "skipActivity", "skipPresale"}) {
            auto* box = child<QCheckBox>(&window, name);
            EXPECT_LE(box->sizeHint().width(), box->width()) << name;
        }
        for (const char* name : {"modePicker", "speedPicker"})
            for (int i = 0; i < (name == std::string("modePicker") ? 2 : 3); ++i) {
                QPushButton* segment = child<SegmentedPicker>(&window, name)->segment(i);
                EXPECT_LE(segment->fontMetrics().horizontalAdvance(segment->text()), segment->width() - 2) << name << i;
            }
        return places;
    };
    const auto before = horizontalPlaces();

    // A long banner makes the column scroll; the cards keep their width and the buttons stay
    // where they were sideways (the banner is placed above them, so they move down).
    AppViewModelSnapshot s = bridge.snapshot();
    s.banner = CollectorBanner::failure(
        "准备采集失败：镜像连接正常，但页面恢复超时。请保持当前商品列表可见后重试。这段说明较长，会换成多行显示，"
        "直到左栏放不下全部卡片而需要滚动：滚动条出现时，卡片的宽度和按钮的位置都不应改变。");
    emit bridge.changed(s);
    settle();
    auto* column = child<QScrollArea>(&window, "leftColumnScroll");
    EXPECT_TRUE(column->verticalScrollBar()->maximum() > 0);  // the column now scrolls
    EXPECT_EQ(horizontalPlaces(), before);
    EXPECT_TRUE(window.grab().save(screenshotPath("banner-column.png")));
}

TEST(DashboardWidgets, AfterAStopAndASuccessfulExport) {
    ShownDashboard shown;
    auto [bridge, window] = shown.parts();

    // A stop returns to idle and leaves the run on screen and exportable; the log list is
    // emptied with the stop.
    AppViewModelSnapshot s = bridge.snapshot();
    s.state = CollectionState::idle();
    s.permissions = {true, true};
    s.mirrorStatus = MirrorStatus::connected("");
    s.storeName = "鲜果便利店（人民路店）";
    s.stats = {12, 3, 0.853, 125, 12.5, 1572864};
    s.activeCollectionDuration = 95;
    s.recentProducts = {someProduct()};
    s.recentProductSections = makeRecentProductSections(s.recentProducts);
    s.exportStatus = ExportStatus::failed("磁盘已满");
    s.banner = CollectorBanner::failure("导出失败：磁盘已满");
    s.controls = CollectorControls::forState(s.state, true, s.exportStatus);
    emit bridge.changed(s);
    settle();
    EXPECT_TRUE(child<QLabel>(&window, "statusPill")->text().endsWith("待开始"));
    EXPECT_TRUE(child<QPushButton>(&window, "startButton")->isEnabled());
    EXPECT_FALSE(child<QPushButton>(&window, "stopButton")->isEnabled());
    EXPECT_TRUE(child<QPushButton>(&window, "exportButton")->isEnabled());
    EXPECT_EQ(child<QLabel>(&window, "productCount")->text(), "1 条");
    EXPECT_TRUE(window.grab().save(screenshotPath("stopped-dashboard.png")));

    // A later export that succeeds: the button is free again and the progress block gone;
    // the banner is the view model's to change, and it leaves the earlier one in place.
    s.exportStatus = ExportStatus::succeeded("/tmp/result.xlsx");
    s.exportProgress = 1;
    s.controls = CollectorControls::forState(s.state, true, s.exportStatus);
    emit bridge.changed(s);
    settle();
    EXPECT_TRUE(child<QPushButton>(&window, "exportButton")->isEnabled());
    EXPECT_TRUE(child<QPushButton>(&window, "exportButton")->text().endsWith("导出 Excel"));
    EXPECT_FALSE(child<QWidget>(&window, "exportProgress")->isVisible());
    EXPECT_TRUE(window.grab().save(screenshotPath("export-succeeded.png")));
}

TEST(DashboardWidgets, DeleteAllConfirmationShowsItsWholeTitle) {
    ShownDashboard shown;
    auto [bridge, window] = shown.parts();
    window.move(40, 40);
    AppViewModelSnapshot s = bridge.snapshot();
    s.recentProducts = {someProduct()};
    s.recentProductSections = makeRecentProductSections(s.recentProducts);
    emit bridge.changed(s);
    settle();
    child<QPushButton>(&window, "deleteAllButton")->click();
    QMessageBox* box = nullptr;
    ASSERT_TRUE(pumpUntil([&] {
        box = window.findChild<QMessageBox*>("clearCurrentRunAlert");
        return box && box->isVisible();
    }));
    pumpUntil([] { return false; }, 30);
    EXPECT_EQ(box->windowTitle(), "删除当前采集的全部商品？");
    EXPECT_EQ(box->text(), "删除当前采集的全部商品？");
    // Wide enough for the title bar's text in a bold 14 px face and the title bar's buttons.
    QFont titleFont = box->font();
    titleFont.setPixelSize(14);
    titleFont.setBold(true);
    const QString shownTitle = box->windowTitle() + " \u2014 " + QGuiApplication::applicationDisplayName();
    EXPECT_GE(box->width(), QFontMetrics(titleFont).horizontalAdvance(shownTitle) + 100);
    // The alert with the window manager's frame, as it is on the screen.
    const QRect frame = box->frameGeometry();
    EXPECT_TRUE(box->screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height())
                    .save(screenshotPath("delete-all-confirmation.png")));
    box->reject();
}

TEST(AppRootStartup, ShowsPreparingThenTheDashboard) {
    app();
    AppRoot root({});
    root.show();
    EXPECT_EQ(root.windowTitle(), "PelvornVexa");
    EXPECT_EQ(child<QLabel>(&root, "preparingLabel")->text(), "正在准备采集服务…");
    EXPECT_EQ(root.size(), QSize(1120, 720));
    EXPECT_EQ(root.minimumSize(), QSize(980, 640));
    root.startUp();
    ASSERT_TRUE(pumpUntil([&] { return root.dashboard() != nullptr; }));
    EXPECT_TRUE(root.dashboard()->isVisible());
    // The footer shows the version the application was built as.
    EXPECT_EQ(child<QLabel>(root.dashboard(), "version")->text(), QString("v") + ZINTARO_VERSION);
    EXPECT_NE(QString(ZINTARO_VERSION), "");
}

TEST(AppRootStartup, StartAfterWatchdogRelaunchClearsThePendingMark) {
    app();
    {
        UserDefaults defaults(UserDefaults::standardFile());
        defaults.set(AppRoot::kResumePendingKey, true);
    }
    AppRoot root({});
    root.show();
    root.startUp();
    ASSERT_TRUE(pumpUntil([&] { return root.dashboard() != nullptr; }));
    EXPECT_FALSE(UserDefaults(UserDefaults::standardFile()).value(AppRoot::kResumePendingKey).has_value());
}

TEST(DashboardWidgets, ConnectionRowFollowsTheMirrorWindowWhileNothingRuns) {
    app();
    zintaro::testing::Harness harness;  // idle, the window present
    std::shared_ptr<AppViewModel> viewModel = std::move(harness.vm);
    ViewModelBridge bridge{viewModel};
    DashboardWindow window{&bridge, false};
    window.setConnectionRefreshInterval(20);
    window.resize(1120, 720);
    window.show();
    auto* mirror = child<QLabel>(&window, "mirrorStatus");
    EXPECT_TRUE(pumpUntil([&] { return mirror->text().contains("iPhone 镜像"); })) << mirror->text().toStdString();
    {
        std::lock_guard lock(harness.permissions->mutex);
        harness.permissions->window.reset();  // the phone window is closed
    }
    EXPECT_TRUE(pumpUntil([&] { return mirror->text().contains("未找到"); })) << mirror->text().toStdString();
    {
        std::lock_guard lock(harness.permissions->mutex);
        harness.permissions->window = zintaro::testing::mirrorWindow();
    }
    EXPECT_TRUE(pumpUntil([&] { return mirror->text().contains("iPhone 镜像"); })) << mirror->text().toStdString();
}

#if __has_include("composition/SingleInstanceGuard.hpp")
TEST(AppRootStartup, SecondInstanceShowsAlreadyRunning) {
    app();
    auto held = SingleInstanceGuard().acquire();
    ASSERT_NE(held, nullptr);
    AppRoot root({});
    root.show();
    root.startUp();
    auto* error = child<QLabel>(&root, "startupError");
    ASSERT_TRUE(pumpUntil([&] { return error->isVisible(); }));
    EXPECT_EQ(error->text(), "PelvornVexa已在运行");
    EXPECT_EQ(root.dashboard(), nullptr);
}

TEST(AppRootStartup, RelaunchedInstanceWaitsForTheOldLock) {
    app();
    auto held = SingleInstanceGuard().acquire();
    ASSERT_NE(held, nullptr);
    AppRoot root({true, 20});
    root.show();
    root.startUp();
    pumpUntil([] { return false; }, 80);  // a while with the lock held elsewhere
    EXPECT_EQ(root.dashboard(), nullptr);
    EXPECT_FALSE(child<QLabel>(&root, "startupError")->isVisible());
    held.reset();  // the old instance ends
    EXPECT_TRUE(pumpUntil([&] { return root.dashboard() != nullptr; }));
}
#endif
