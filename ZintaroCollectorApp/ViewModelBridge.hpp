#pragma once
// Carries the view model's change notifications, which arrive on worker threads, to the UI
// thread: each notification queues one refresh (bursts are coalesced), and the refresh copies
// the published snapshot and hands it to the widgets.

#include <QObject>

#include <atomic>
#include <memory>
#include <mutex>

#include "viewmodel/AppViewModel.hpp"

namespace zintaro::shell {

class ViewModelBridge : public QObject {
    Q_OBJECT
public:
    explicit ViewModelBridge(std::shared_ptr<AppViewModel> viewModel, QObject* parent = nullptr);
    ~ViewModelBridge() override;

    AppViewModel& viewModel() const { return *viewModel_; }
    const std::shared_ptr<AppViewModel>& sharedViewModel() const { return viewModel_; }
    const AppViewModelSnapshot& snapshot() const { return snapshot_; }

public slots:
    // Copies the snapshot now and tells the widgets (UI thread only).
    void refresh();

signals:
    void changed(const zintaro::AppViewModelSnapshot& snapshot);

private:
    struct Relay {
        std::mutex mutex;
        ViewModelBridge* target = nullptr;
        std::atomic<bool> pending{false};
    };

    std::shared_ptr<AppViewModel> viewModel_;
    std::shared_ptr<Relay> relay_;
    AppViewModelSnapshot snapshot_;
};

}  // namespace zintaro::shell
