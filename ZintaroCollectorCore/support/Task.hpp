#pragma once
// Tasks: a std::jthread whose stop token is reachable from the code it runs, cancellable
// sleeps, task groups whose children share one stop source, and first-result races.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <vector>

namespace zintaro {

class CancellationError : public std::exception {
public:
    const char* what() const noexcept override { return "cancelled"; }
};

class Task {
public:
    Task() = default;
    // Starts `body` on a new thread. An exception never escapes the thread: it is kept
    // and can be read with error() once the task has finished.
    explicit Task(std::function<void()> body, std::stop_token parent = {});
    Task(Task&&) noexcept = default;
    Task& operator=(Task&&) noexcept;
    ~Task();  // requests stop and joins

    void cancel();
    void join();
    bool isFinished() const;
    bool valid() const { return static_cast<bool>(state_); }
    std::exception_ptr error() const;
    // Waits up to `seconds` for the task to finish; answers whether it did.
    bool waitFor(double seconds) const;

    // The running code's view of its own task.
    static std::stop_token currentStopToken();
    static bool isCancelled();
    static void checkCancellation();                // throws CancellationError
    static void sleep(double seconds);              // cancellable; throws CancellationError
    // Runs `body` with `token` as the current stop token of this thread (used by workers
    // that are not Tasks themselves, and by tests).
    static void withStopToken(std::stop_token token, const std::function<void()>& body);

private:
    struct State {
        mutable std::mutex mutex;
        mutable std::condition_variable finishedChanged;
        bool finished = false;
        std::exception_ptr error;
    };
    std::shared_ptr<State> state_;
    std::unique_ptr<std::stop_callback<std::function<void()>>> parentLink_;
    std::jthread thread_;
};

// Children share one stop source; cancelling the group (or the parent task, when the group
// is made inside one) cancels them all. The destructor cancels and joins every child.
class TaskGroup {
public:
    TaskGroup();
    explicit TaskGroup(std::stop_token parent);
    ~TaskGroup();
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    void spawn(std::function<void()> body);
    void cancelAll();
    void joinAll();
    // The first error any child raised (CancellationError of cancelled children excluded).
    std::exception_ptr firstError() const;
    std::stop_token stopToken() const { return source_.get_token(); }

private:
    std::stop_source source_;
    std::unique_ptr<std::stop_callback<std::function<void()>>> parentLink_;
    std::vector<std::unique_ptr<Task>> children_;
};

// Runs `work` on its own thread and waits at most `seconds` for it. The first result wins:
// when the limit passes first, the work is cancelled and left to finish on its own (it is
// never waited for), and `onTimeout` decides the answer (usually by throwing).
// Cancellation of the calling task cancels the work and throws CancellationError.
template <class T>
T raceWithTimeout(double seconds, std::function<T()> work, std::function<T()> onTimeout);

namespace detail {
struct RaceShared {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::exception_ptr error;
    std::stop_source source;
};
void waitRace(RaceShared& shared, double seconds, bool& finished, bool& cancelled);
}  // namespace detail

template <class T>
T raceWithTimeout(double seconds, std::function<T()> work, std::function<T()> onTimeout) {
    struct Shared : detail::RaceShared {
        std::optional<T> value;
    };
    auto shared = std::make_shared<Shared>();
    std::thread([shared, work = std::move(work)]() mutable {
        Task::withStopToken(shared->source.get_token(), [&] {
            try {
                T v = work();
                std::lock_guard lock(shared->mutex);
                shared->value.emplace(std::move(v));
            } catch (...) {
                std::lock_guard lock(shared->mutex);
                shared->error = std::current_exception();
            }
        });
        std::lock_guard lock(shared->mutex);
        shared->finished = true;
        shared->done.notify_all();
    }).detach();

    bool finished = false, cancelled = false;
    detail::waitRace(*shared, seconds, finished, cancelled);
    if (cancelled) {
        shared->source.request_stop();
        throw CancellationError();
    }
    if (!finished) {
        shared->source.request_stop();
        return onTimeout();
    }
    std::lock_guard lock(shared->mutex);
    if (shared->error) std::rethrow_exception(shared->error);
    return std::move(*shared->value);
}

}  // namespace zintaro
