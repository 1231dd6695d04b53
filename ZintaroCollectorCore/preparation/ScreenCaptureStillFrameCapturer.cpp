#include "preparation/ScreenCaptureStillFrameCapturer.hpp"

#include <thread>

#include "preparation/ProductionCompositionError.hpp"

namespace zintaro {

StillFrameCaptureRace::Result StillFrameCaptureRace::wait(const Start& start) {
    {
        std::unique_lock lock(lock_);
        if (resolved_) return *resolvedResult_;
        waiting_ = true;
    }
    auto tasks = start(*this);  // outside the lock: a task may resolve at once
    bool resolvedMeanwhile = false;
    {
        std::lock_guard lock(lock_);
        resolvedMeanwhile = resolved_;
        if (!resolvedMeanwhile) tasks_ = tasks;
    }
    if (resolvedMeanwhile)
        for (auto& task : tasks) task.request_stop();
    std::unique_lock lock(lock_);
    resumed_.wait(lock, [&] { return resolved_; });
    waiting_ = false;
    return *resolvedResult_;
}

void StillFrameCaptureRace::resolve(Result result) {
    std::vector<std::stop_source> tasks;
    {
        std::lock_guard lock(lock_);
        if (resolved_) return;
        resolved_ = true;
        resolvedResult_ = std::move(result);
        tasks = std::exchange(tasks_, {});
    }
    for (auto& task : tasks) task.request_stop();
    resumed_.notify_all();
}

bool StillFrameCaptureRace::isResolved() const {
    std::lock_guard lock(lock_);
    return resolved_;
}

ScreenCaptureStillFrameCapturer::ScreenCaptureStillFrameCapturer(std::shared_ptr<FrameSource> source,
                                                                 double frameWaitTimeout, std::shared_ptr<Clock> clock)
    : source_(std::move(source)), frameWaitTimeout_(frameWaitTimeout), clock_(std::move(clock)) {}

CapturedFrame ScreenCaptureStillFrameCapturer::capture(const WindowDescriptor& window) {
    auto stream = std::make_shared<FrameStream>(source_->frames(window.windowID));
    auto race = std::make_shared<StillFrameCaptureRace>();
    auto fail = [](auto error) { return StillFrameCaptureRace::Result{std::nullopt, std::make_exception_ptr(error)}; };
    std::stop_callback onCancel(Task::currentStopToken(), [race, fail] { race->resolve(fail(CancellationError())); });

    const double timeout = frameWaitTimeout_;
    auto clock = clock_;
    std::vector<std::thread> threads;
    auto result = race->wait([&](StillFrameCaptureRace&) {
        std::stop_source frameTask, timerTask;
        threads.emplace_back([race, stream, fail, token = frameTask.get_token()]() mutable {
            Task::withStopToken(token, [&] {
                try {
                    auto frame = stream->next();
                    if (frame)
                        race->resolve({std::move(frame), nullptr});
                    else if (!token.stop_requested())
                        race->resolve(fail(ProductionCompositionError(ProductionCompositionError::Case::noCapturedFrame)));
                } catch (...) {
                    race->resolve({std::nullopt, std::current_exception()});
                }
            });
            stream->cancel();  // the stream's end stops its capture
        });
        threads.emplace_back([race, clock, timeout, fail, token = timerTask.get_token()] {
            Task::withStopToken(token, [&] {
                try {
                    clock->sleep(timeout);
                    race->resolve(fail(ProductionCompositionError(ProductionCompositionError::Case::stillFrameTimedOut)));
                } catch (const CancellationError&) {
                }
            });
        });
        return std::vector<std::stop_source>{frameTask, timerTask};
    });
    // Both tasks were cancelled by the winning result; once they have ended, the capture
    // has stopped.
    for (auto& thread : threads) thread.join();
    stream.reset();
    if (result.error) std::rethrow_exception(result.error);
    return std::move(*result.frame);
}

}  // namespace zintaro
