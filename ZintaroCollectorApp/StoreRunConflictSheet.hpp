#pragma once
// Asks the operator what to do with an unfinished run of another store: continue it, start a
// new run for the store now shown, or decide nothing. The sheet only calls its three actions;
// it closes when the view model clears the pending conflict.

#include <QDialog>

#include <functional>

#include "viewmodel/ViewModelRecords.hpp"

class QLabel;

namespace zintaro::shell {

class StoreRunConflictSheet : public QDialog {
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> continuePrevious;
        std::function<void()> startNew;
        std::function<void()> cancel;
    };
    StoreRunConflictSheet(Actions actions, QWidget* parent = nullptr);
    void present(const StoreRunConflict& conflict);

public slots:
    void reject() override;  // any other dismissal counts as cancel

private:
    Actions actions_;
    QLabel* previousStore_ = nullptr;
    QLabel* currentStore_ = nullptr;
    QLabel* productCount_ = nullptr;
    QLabel* lastCollected_ = nullptr;
};

}  // namespace zintaro::shell
