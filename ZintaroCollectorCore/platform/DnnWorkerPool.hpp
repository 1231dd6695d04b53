#pragma once
// The text recogniser's worker threads. Jobs wait by the priority class of the request that
// made them (interactive first) and by kind: a request's reading waits for its detection, so
// detection goes first, and only the first few workers detect, which bounds how many large
// detection inputs are in memory at once.

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace zintaro {

class DnnWorkerPool {
public:
    enum class JobKind { detection, recognition };

    DnnWorkerPool(int workers, int detectionWorkers);
    ~DnnWorkerPool();
    DnnWorkerPool(const DnnWorkerPool&) = delete;
    DnnWorkerPool& operator=(const DnnWorkerPool&) = delete;

    // Runs at the calling thread's priority class; a job whose request was cancelled before
    // it started fails with CancellationError, an OpenCV error becomes inferenceFailed.
    std::future<void> submit(JobKind kind, std::function<void()> body);
    int size() const { return workerCount_; }

private:
    struct Job {
        std::function<void()> body;
        std::promise<void> done;
        std::stop_token token;
    };
    using Queue = std::deque<std::shared_ptr<Job>>;

    void start();
    Queue* nextQueue(bool detects);
    void workerLoop(bool detects);

    int workerCount_;
    int detectionWorkers_;
    std::mutex mutex_;
    std::condition_variable changed_;
    Queue queues_[2][2];  // [OCRExecutionQoS][JobKind]
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace zintaro
