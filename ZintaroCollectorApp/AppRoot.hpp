#pragma once
// The single window: a progress view while the services are composed, a red text when start-up
// failed, or the dashboard. The lock and the composition run on a worker thread; their outcome
// comes back to the UI thread as a queued call.

#include <QWidget>

#include <memory>
#include <string>

class QStackedWidget;
class QLabel;

namespace zintaro {
class AppViewModel;
}

namespace zintaro::shell {

class ViewModelBridge;
class DashboardWindow;

class AppRoot : public QWidget {
    Q_OBJECT
public:
    struct Options {
        // A relaunched instance waits for the old instance's lock instead of giving up.
        bool awaitInstanceLock = false;
        double lockWaitSeconds = 60;
    };
    explicit AppRoot(Options options, QWidget* parent = nullptr);
    ~AppRoot() override;

    // Starts the lock and the composition (once).
    void startUp();
    DashboardWindow* dashboard() const { return dashboard_; }

    static constexpr const char* kResumePendingKey = "automaticWatchdogResumePending";
    // Starts our own executable again, detached, and quits this instance.
    static void relaunch();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void showStartupError(const QString& text);
    void showDashboard(std::shared_ptr<AppViewModel> viewModel);

    Options options_;
    bool started_ = false;
    std::shared_ptr<void> lease_;
    QStackedWidget* stack_ = nullptr;
    QLabel* error_ = nullptr;
    ViewModelBridge* bridge_ = nullptr;
    DashboardWindow* dashboard_ = nullptr;
};

}  // namespace zintaro::shell
