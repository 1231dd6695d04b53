// Calibration editing: the still frame, the draft and its validity, saving and cancelling.
#include <cmath>
#include <system_error>

#include "support/Text.hpp"
#include "viewmodel/AppViewModel.hpp"
#include "viewmodel/ErrorClassification.hpp"

namespace zintaro {

namespace {
bool isKind(const CollectionState& s, CollectionState::Kind k) { return s.kind == k; }

void waitFinished(const std::shared_ptr<Task>& task) {
    if (!task) return;
    while (!task->waitFor(3600)) {
    }
}
}  // namespace

void AppViewModel::doBeginCalibration() {
    uint64_t g;
    std::shared_ptr<Task> task;
    {
        Lock lock(mutex_);
        if (tearingDown_ || published_.historyContinuingRunID || isKind(published_.state, CollectionState::Kind::running) ||
            operationTask_ || runTask_)
            return;
        stateBeforeCalibration_ =
            isKind(published_.state, CollectionState::Kind::idle) ? CollectionState::preparing() : published_.state;
        g = ++generation_;
        task = makeTask([this, g] { performCalibration(g, std::nullopt); });
        operationTask_ = task;
    }
    waitFinished(task);
    Lock lock(mutex_);
    if (generation_ == g && operationTask_ == task) retire(operationTask_);
}

void AppViewModel::performCalibration(uint64_t g, std::optional<WindowDescriptor> window) {
    try {
        {
            Lock lock(mutex_);
            if (!currentLocked(g)) return;
            published_.state = CollectionState::preparing();
            published_.banner.reset();
        }
        notifyChanged();
        const auto permissions = ports_.permissions->permissionSnapshot();
        {
            Lock lock(mutex_);
            published_.permissions = permissions;
            if (!permissions.screenRecordingGranted || !permissions.accessibilityGranted) {
                published_.banner = CollectorBanner::permissionRequired(permissions.screenRecordingGranted
                                                                            ? PermissionRequirement::accessibility
                                                                            : PermissionRequirement::screenRecording);
                lock.unlock();
                notifyChanged();
                return;
            }
            if (!window) window = currentWindow_;
        }
        notifyChanged();
        if (!window) {
            window = ports_.permissions->discoverIPhoneMirroringWindow();
            bool missing;
            {
                Lock lock(mutex_);
                if (!currentLocked(g)) return;
                missing = !window;
                if (missing) {
                    published_.state = CollectionState::waitingForMirror();
                    published_.mirrorStatus = MirrorStatus::disconnected();
                    published_.banner = CollectorBanner::mirrorRequired();
                }
            }
            if (missing) {
                notifyChanged();
                ensureAutomaticMirrorReconnect();
                return;
            }
        }
        {
            Lock lock(mutex_);
            currentWindow_ = window;
            published_.mirrorStatus = MirrorStatus::connected(window->title);
        }
        notifyChanged();
        auto frame = ports_.stillFrameCapturer->capture(*window);
        {
            Lock lock(mutex_);
            if (!currentLocked(g)) return;
            published_.calibrationPreview = frame.image;
        }
        notifyChanged();
        auto draft = ports_.calibration->load();
        if (!draft) {
            draft = CalibrationProfile{NormalizedRect{0.01, 0.375, 0.22, 0.515}, NormalizedRect{0.235, 0.375, 0.745, 0.515}};
        }
        {
            Lock lock(mutex_);
            if (!currentLocked(g)) return;
            published_.calibrationDraft = draft;
        }
        updateCalibrationValidity();
        {
            Lock lock(mutex_);
            if (!currentLocked(g)) return;
            published_.state = CollectionState::calibrating();
        }
        notifyChanged();
    } catch (...) {
        auto error = std::current_exception();
        if (isCancellation(error)) return;
        const auto description = operatorDescription(error);
        {
            Lock lock(mutex_);
            if (!currentLocked(g)) return;
            published_.state = CollectionState::failed("calibration capture failed");
            published_.banner = CollectorBanner::failure("无法获取校准画面：" + description);
        }
        notifyChanged();
    }
}

void AppViewModel::updateCalibrationDraft(const CalibrationProfile& profile) {
    {
        Lock lock(mutex_);
        if (!isKind(published_.state, CollectionState::Kind::calibrating)) return;
        published_.calibrationDraft = profile;
    }
    updateCalibrationValidity();
}

void AppViewModel::updateCalibrationValidity() {
    std::optional<CalibrationProfile> draft;
    {
        Lock lock(mutex_);
        draft = published_.calibrationDraft;
    }
    bool valid = false;
    if (draft) {
        try {
            ports_.calibration->validate(*draft);
            valid = true;
        } catch (...) {
        }
    }
    {
        Lock lock(mutex_);
        if (published_.calibrationDraft != draft) return;  // a newer draft decides
        published_.canSaveCalibration = valid;
    }
    notifyChanged();
}

void AppViewModel::doSaveCalibration(bool continuePreparation) {
    std::optional<CalibrationProfile> draft;
    {
        Lock lock(mutex_);
        if (!isKind(published_.state, CollectionState::Kind::calibrating) || !published_.canSaveCalibration ||
            !published_.calibrationDraft)
            return;
        draft = published_.calibrationDraft;
    }
    try {
        ports_.calibration->save(*draft);
    } catch (...) {
        const auto description = operatorDescription(std::current_exception());
        {
            Lock lock(mutex_);
            published_.banner = CollectorBanner::failure("校准保存失败：" + description);
        }
        notifyChanged();
        return;
    }
    {
        Lock lock(mutex_);
        published_.calibrationPreview.reset();
        published_.calibrationDraft.reset();
        published_.canSaveCalibration = false;
        published_.state = CollectionState::preparing();
    }
    notifyChanged();
    if (continuePreparation) startPreparationOperation();
}

void AppViewModel::cancelCalibration() {
    {
        Lock lock(mutex_);
        if (!isKind(published_.state, CollectionState::Kind::calibrating)) return;
        published_.calibrationPreview.reset();
        published_.calibrationDraft.reset();
        published_.canSaveCalibration = false;
        published_.state = isKind(stateBeforeCalibration_, CollectionState::Kind::idle) ? CollectionState::preparing()
                                                                                          : stateBeforeCalibration_;
        // Nothing goes on in this preparing state until the operator acts: say what can be done.
        if (isKind(published_.state, CollectionState::Kind::preparing)) {
            published_.banner = CollectorBanner::message("已取消校准。点击“校准区域”重新框选，或点击“结束采集”返回待开始");
        }
    }
    notifyChanged();
}

}  // namespace zintaro
