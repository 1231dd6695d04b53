#include "turbo/intake/TurboCaptureService.hpp"

#include <atomic>
#include <map>
#include <optional>
#include <vector>

#include "capture/CaptureService.hpp"

namespace zintaro {

void TurboCaptureBackpressureRecorder::record() {
    std::lock_guard lock(mutex_);
    if (count_ < INT64_MAX) ++count_;
}

int64_t TurboCaptureBackpressureRecorder::count() const {
    std::lock_guard lock(mutex_);
    return count_;
}

// ---------------------------------------------------------------------------------------
// X11 driver: the standard stream's window reader, its frames renumbered and handed over.

namespace {

class TurboX11CaptureDriver final : public TurboCaptureDriving {
public:
    TurboX11CaptureDriver(uint32_t windowID, std::shared_ptr<TurboCaptureBackpressureRecorder> recorder,
                          std::shared_ptr<TurboCaptureSequence> sequence, double frameInterval)
        : windowID_(windowID), recorder_(std::move(recorder)), sequence_(std::move(sequence)),
          frameInterval_(frameInterval) {}

    void start(FrameHandler frameHandler, StopHandler unexpectedStopHandler) override {
        auto driver = std::make_shared<X11CaptureDriver>(windowID_, frameInterval_);
        {
            std::lock_guard lock(mutex_);
            driver_ = driver;
        }
        auto next = std::make_shared<int64_t>(0);  // touched only on the capture thread
        auto recorder = recorder_;
        auto sequence = sequence_;
        driver->start(
            [=](CapturedFrame captured) {
                TurboCapturedFrame frame;
                frame.id = captured.id;
                frame.sequence = sequence ? sequence->next() : (*next)++;
                frame.pixelBuffer = std::move(captured.image);
                frame.capturedAt = captured.capturedAt;
                frame.windowFrame = captured.windowFrame;
                frame.contentRect = captured.contentRect;
                frame.scaleFactor = captured.scaleFactor;
                frame.screenRect = captured.screenRect;
                if (!frameHandler(frame) && recorder) recorder->record();
            },
            unexpectedStopHandler);
    }

    void stop() override {
        std::shared_ptr<X11CaptureDriver> driver;
        {
            std::lock_guard lock(mutex_);
            driver = std::move(driver_);
        }
        if (!driver) return;
        try {
            driver->stop();
        } catch (...) {
        }
    }

private:
    uint32_t windowID_;
    std::shared_ptr<TurboCaptureBackpressureRecorder> recorder_;
    std::shared_ptr<TurboCaptureSequence> sequence_;
    double frameInterval_;
    std::mutex mutex_;
    std::shared_ptr<X11CaptureDriver> driver_;
};

// The driver's stop is issued once when asked, and once more when a start that was in
// progress finishes, so a stream that came up after the first stop is stopped too.
class DriverLease {
public:
    explicit DriverLease(std::shared_ptr<TurboCaptureDriving> driver) : driver(std::move(driver)) {}

    void requestStop() {
        {
            std::lock_guard lock(mutex_);
            if (stopRequested_) return;
            stopRequested_ = true;
            if (startFinished_) postStartStopPerformed_ = true;
        }
        driver->stop();
    }

    void markStartFinished() {
        {
            std::lock_guard lock(mutex_);
            startFinished_ = true;
            if (!stopRequested_ || postStartStopPerformed_) return;
            postStartStopPerformed_ = true;
        }
        driver->stop();
    }

    const std::shared_ptr<TurboCaptureDriving> driver;

private:
    std::mutex mutex_;
    bool startFinished_ = false;
    bool stopRequested_ = false;
    bool postStartStopPerformed_ = false;
};

}  // namespace

class TurboScreenCaptureFrameSource::Session : public std::enable_shared_from_this<Session> {
public:
    Session(LifecycleErrorHandler handler, DriverFactory factory)
        : lifecycleErrorHandler_(std::move(handler)), driverFactory_(std::move(factory)) {}

    void start(uint32_t windowID, TurboFrameCallback onFrame) {
        uint64_t generation;
        std::shared_ptr<DriverLease> lease;
        std::map<uint64_t, std::shared_ptr<DriverLease>> older;
        {
            std::lock_guard lock(mutex_);
            generation = ++nextGeneration_;
            {
                std::lock_guard gate(gateMutex_);
                activeGeneration_ = generation;
            }
            older.swap(leases_);
            lease = std::make_shared<DriverLease>(driverFactory_(windowID));
            leases_[generation] = lease;
        }
        for (auto& [g, l] : older) l->requestStop();
        if (!isCurrent(generation, lease)) {
            lease->requestStop();
            return;
        }
        std::weak_ptr<Session> weak = weak_from_this();
        auto callback = std::make_shared<TurboFrameCallback>(std::move(onFrame));
        std::exception_ptr failure;
        try {
            lease->driver->start(
                [this, generation, callback](const TurboCapturedFrame& frame) {
                    // The check and the call under one lock: once the gate changes, no
                    // frame of an older generation reaches the callback.
                    std::lock_guard gate(gateMutex_);
                    if (activeGeneration_ != generation) return true;
                    return (*callback)(frame);
                },
                [weak, generation](std::exception_ptr error) {
                    if (auto session = weak.lock()) session->handleUnexpectedStop(generation, error);
                });
        } catch (...) {
            failure = std::current_exception();
        }
        lease->markStartFinished();
        if (failure) {
            {
                std::lock_guard lock(mutex_);
                auto it = leases_.find(generation);
                if (it != leases_.end() && it->second == lease) leases_.erase(it);
                std::lock_guard gate(gateMutex_);
                if (activeGeneration_ == generation) activeGeneration_.reset();
            }
            lease->requestStop();
            std::rethrow_exception(failure);
        }
        if (!isCurrent(generation, lease)) lease->requestStop();
    }

    void stop() {
        std::map<uint64_t, std::shared_ptr<DriverLease>> taken;
        {
            std::lock_guard lock(mutex_);
            {
                std::lock_guard gate(gateMutex_);
                activeGeneration_.reset();
            }
            taken.swap(leases_);
        }
        for (auto& [g, l] : taken) l->requestStop();
    }

private:
    bool isCurrent(uint64_t generation, const std::shared_ptr<DriverLease>& lease) {
        std::lock_guard lock(mutex_);
        std::lock_guard gate(gateMutex_);
        auto it = leases_.find(generation);
        return activeGeneration_ == generation && it != leases_.end() && it->second == lease;
    }

    void handleUnexpectedStop(uint64_t generation, std::exception_ptr error) {
        std::shared_ptr<DriverLease> lease;
        {
            std::lock_guard lock(mutex_);
            {
                std::lock_guard gate(gateMutex_);
                if (activeGeneration_ != generation) return;
                activeGeneration_.reset();
            }
            auto it = leases_.find(generation);
            if (it != leases_.end()) {
                lease = it->second;
                leases_.erase(it);
            }
        }
        if (!lease) return;
        lease->requestStop();
        if (lifecycleErrorHandler_) lifecycleErrorHandler_(error);
    }

    LifecycleErrorHandler lifecycleErrorHandler_;
    DriverFactory driverFactory_;
    std::mutex mutex_;  // generations and leases; never held across a driver call
    uint64_t nextGeneration_ = 0;
    std::map<uint64_t, std::shared_ptr<DriverLease>> leases_;
    std::mutex gateMutex_;  // held while a frame is handed to the callback
    std::optional<uint64_t> activeGeneration_;
};

std::shared_ptr<TurboCaptureDriving> TurboScreenCaptureFrameSource::x11Driver(
    uint32_t windowID, std::shared_ptr<TurboCaptureBackpressureRecorder> recorder,
    std::shared_ptr<TurboCaptureSequence> sequence, double frameInterval) {
    return std::make_shared<TurboX11CaptureDriver>(windowID, std::move(recorder), std::move(sequence), frameInterval);
}

TurboScreenCaptureFrameSource::TurboScreenCaptureFrameSource(LifecycleErrorHandler lifecycleErrorHandler,
                                                             std::shared_ptr<TurboCaptureSequence> sequence)
    : recorder_(std::make_shared<TurboCaptureBackpressureRecorder>()) {
    auto recorder = recorder_;
    session_ = std::make_shared<Session>(std::move(lifecycleErrorHandler), [recorder, sequence](uint32_t windowID) {
        return x11Driver(windowID, recorder, sequence);
    });
}

TurboScreenCaptureFrameSource::TurboScreenCaptureFrameSource(LifecycleErrorHandler lifecycleErrorHandler,
                                                             DriverFactory driverFactory)
    : recorder_(std::make_shared<TurboCaptureBackpressureRecorder>()),
      session_(std::make_shared<Session>(std::move(lifecycleErrorHandler), std::move(driverFactory))) {}

TurboScreenCaptureFrameSource::~TurboScreenCaptureFrameSource() { session_->stop(); }

void TurboScreenCaptureFrameSource::start(uint32_t windowID, TurboFrameCallback onFrame) {
    session_->start(windowID, std::move(onFrame));
}

void TurboScreenCaptureFrameSource::stop() { session_->stop(); }

int64_t TurboScreenCaptureFrameSource::backpressureEventCount() const { return recorder_->count(); }

}  // namespace zintaro
