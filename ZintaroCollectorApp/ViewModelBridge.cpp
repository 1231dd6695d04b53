#include "ViewModelBridge.hpp"

#include <QMetaObject>

namespace zintaro::shell {

ViewModelBridge::ViewModelBridge(std::shared_ptr<AppViewModel> viewModel, QObject* parent)
    : QObject(parent), viewModel_(std::move(viewModel)), relay_(std::make_shared<Relay>()) {
    relay_->target = this;
    std::weak_ptr<Relay> weakRelay = relay_;
    viewModel_->setChangeHandler([weakRelay] {
        auto relay = weakRelay.lock();
        if (!relay || relay->pending.exchange(true)) return;
        // The target is cleared under this mutex before the bridge goes away, so a posted
        // call always names a live object; Qt drops it if the object dies before delivery.
        std::lock_guard lock(relay->mutex);
        if (relay->target)
            QMetaObject::invokeMethod(relay->target, &ViewModelBridge::refresh, Qt::QueuedConnection);
        else
            relay->pending = false;
    });
    snapshot_ = viewModel_->snapshot();
}

ViewModelBridge::~ViewModelBridge() {
    viewModel_->setChangeHandler(nullptr);
    std::lock_guard lock(relay_->mutex);
    relay_->target = nullptr;
}

void ViewModelBridge::refresh() {
    relay_->pending = false;  // a change published from here on queues another refresh
    snapshot_ = viewModel_->snapshot();
    emit changed(snapshot_);
}

}  // namespace zintaro::shell
