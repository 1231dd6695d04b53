#include "AppRoot.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <chrono>
#include <thread>

#include "DashboardTexts.hpp"
#include "DashboardWidgets.hpp"
#include "DashboardWindow.hpp"
#include "InstanceActivation.hpp"
#include "StartupWiring.hpp"
#include "ViewModelBridge.hpp"
#include "platform/ProcessLauncher.hpp"
#include "support/UserDefaults.hpp"
#include "viewmodel/ErrorClassification.hpp"

namespace zintaro::shell {

AppRoot::AppRoot(Options options, QWidget* parent) : QWidget(parent), options_(options) {
    setWindowTitle(kDisplayName);
    resize(1120, 720);
    setMinimumSize(980, 640);
    stack_ = new QStackedWidget(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(stack_);

    auto* preparing = new QWidget;
    auto* column = new QVBoxLayout(preparing);
    column->addStretch(1);
    auto* spinner = new QProgressBar;
    spinner->setRange(0, 0);
    spinner->setFixedWidth(160);
    spinner->setTextVisible(false);
    column->addWidget(spinner, 0, Qt::AlignHCenter);
    auto* label = new QLabel("正在准备采集服务…");
    label->setObjectName("preparingLabel");
    label->setAlignment(Qt::AlignCenter);
    column->addWidget(label);
    column->addStretch(1);
    stack_->addWidget(preparing);

    error_ = new QLabel;
    error_->setObjectName("startupError");
    error_->setTextFormat(Qt::PlainText);
    error_->setWordWrap(true);
    error_->setAlignment(Qt::AlignCenter);
    error_->setContentsMargins(16, 16, 16, 16);
    setLabelColour(error_, palette::red());
    stack_->addWidget(error_);
}

AppRoot::~AppRoot() = default;

void AppRoot::startUp() {
    if (started_) return;
    started_ = true;
    QPointer<AppRoot> self = this;
    const Options options = options_;
    // The class Qt gives our top-level windows: the application name, first letter upper case.
    QString name = QApplication::applicationName();
    if (!name.isEmpty()) name[0] = name[0].toUpper();
    const std::string windowClass = name.toStdString();
    std::thread([self, options, windowClass] {
        auto post = [self](auto function) {
            QMetaObject::invokeMethod(qApp, [self, function] {
                if (self) function(self.data());
            }, Qt::QueuedConnection);
        };
        InstanceLockOutcome lock = acquireInstanceLock();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(options.lockWaitSeconds);
        while (options.awaitInstanceLock && lock.kind == InstanceLockOutcome::Kind::heldElsewhere &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            lock = acquireInstanceLock();
        }
        if (lock.kind == InstanceLockOutcome::Kind::failed) {
            const QString text = "启动失败：" + qs(operatorText(lock.error));
            post([text](AppRoot* root) { root->showStartupError(text); });
            return;
        }
        if (lock.kind == InstanceLockOutcome::Kind::heldElsewhere) {
            activateOtherInstance(windowClass);
            post([](AppRoot* root) {
                root->showStartupError(QString(kDisplayName) + "已在运行");
                QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
            });
            return;
        }
        std::shared_ptr<void> lease = lock.lease;
        try {
            auto viewModel = composeViewModel([] { AppRoot::relaunch(); }, ZINTARO_VERSION);
            try {
                UserDefaults defaults(UserDefaults::standardFile());
                if (defaults.boolean(kResumePendingKey).value_or(false)) defaults.remove(kResumePendingKey);
            } catch (...) {
            }
            post([viewModel, lease](AppRoot* root) {
                root->lease_ = lease;
                root->showDashboard(viewModel);
            });
        } catch (...) {
            const QString text = "启动采集服务失败：" + qs(operatorDescription(std::current_exception()));
            post([text, lease](AppRoot* root) {
                root->lease_ = lease;
                root->showStartupError(text);
            });
        }
    }).detach();
}

void AppRoot::showStartupError(const QString& text) {
    error_->setText(text);
    stack_->setCurrentWidget(error_);
}

void AppRoot::showDashboard(std::shared_ptr<AppViewModel> viewModel) {
    bridge_ = new ViewModelBridge(std::move(viewModel), this);
    dashboard_ = new DashboardWindow(bridge_, true);
    stack_->addWidget(dashboard_);
    stack_->setCurrentWidget(dashboard_);
}

void AppRoot::closeEvent(QCloseEvent* event) {
    if (dashboard_) dashboard_->disappear();
    QWidget::closeEvent(event);
}

void AppRoot::relaunch() {
    // Runs on the watchdog's worker thread.
    try {
        UserDefaults defaults(UserDefaults::standardFile());
        defaults.set(kResumePendingKey, true);
    } catch (...) {
    }
    const std::string directory = ownExecutableDirectory();
    if (!directory.empty())
        launchDetached({directory + "/ZintaroCollectorApp", {"--await-instance-lock"}});
    QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
}

}  // namespace zintaro::shell
