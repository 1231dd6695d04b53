#include "platform/DnnWorkerPool.hpp"

#include <malloc.h>

#include <opencv2/core.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "platform/DnnTextRecognizer.hpp"
#include "platform/OCRRequestPerforming.hpp"
#include "support/Task.hpp"

namespace zintaro {

namespace {
// Text detection frees megabytes of working memory per call, much of it in blocks below the
// mapping threshold; glibc keeps such freed memory resident on the heap of each thread that
// freed it, so a long run's resident size climbs well above what it uses (about 120 MiB on a
// 300-product list). Handing the free pages back at most once a second costs no measurable speed.
constexpr std::chrono::milliseconds kFreedPagesReturnInterval{1000};

void returnFreedPagesNowAndThen() {
    static std::atomic<int64_t> lastReturn{0};
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    int64_t seen = lastReturn.load(std::memory_order_relaxed);
    if (now - seen < kFreedPagesReturnInterval.count()) return;
    if (lastReturn.compare_exchange_strong(seen, now)) malloc_trim(0);
}
}  // namespace

DnnWorkerPool::DnnWorkerPool(int workers, int detectionWorkers)
    : workerCount_(std::max(1, workers)), detectionWorkers_(std::clamp(detectionWorkers, 1, std::max(1, workers))) {}

DnnWorkerPool::~DnnWorkerPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    for (auto& w : workers_) w.join();
}

void DnnWorkerPool::start() {
    if (!workers_.empty()) return;
    for (int i = 0; i < workerCount_; ++i) workers_.emplace_back([this, i] { workerLoop(i < detectionWorkers_); });
}

DnnWorkerPool::Queue* DnnWorkerPool::nextQueue(bool detects) {
    for (auto& byKind : queues_) {
        if (detects && !byKind[static_cast<int>(JobKind::detection)].empty()) return &byKind[static_cast<int>(JobKind::detection)];
        if (!byKind[static_cast<int>(JobKind::recognition)].empty()) return &byKind[static_cast<int>(JobKind::recognition)];
    }
    return nullptr;
}

void DnnWorkerPool::workerLoop(bool detects) {
    while (true) {
        std::shared_ptr<Job> job;
        {
            std::unique_lock lock(mutex_);
            Queue* queue = nullptr;
            changed_.wait(lock, [&] { return stopping_ || (queue = nextQueue(detects)) != nullptr; });
            if (stopping_) return;
            job = std::move(queue->front());
            queue->pop_front();
        }
        try {
            if (job->token.stop_requested()) throw CancellationError();
            job->body();
            job->done.set_value();
            if (detects) returnFreedPagesNowAndThen();
        } catch (const cv::Exception& e) {
            job->done.set_exception(
                std::make_exception_ptr(DnnTextRecognizerError(DnnTextRecognizerError::Case::inferenceFailed, e.what())));
        } catch (...) {
            job->done.set_exception(std::current_exception());
        }
    }
}

std::future<void> DnnWorkerPool::submit(JobKind kind, std::function<void()> body) {
    auto job = std::make_shared<Job>();
    job->body = std::move(body);
    job->token = Task::currentStopToken();
    auto future = job->done.get_future();
    {
        std::lock_guard lock(mutex_);
        start();
        queues_[static_cast<int>(currentOCRExecutionQoS())][static_cast<int>(kind)].push_back(std::move(job));
    }
    changed_.notify_all();
    return future;
}

}  // namespace zintaro
