#include "support/Task.hpp"

namespace zintaro {

namespace {
thread_local std::stop_token currentToken;
}

Task::Task(std::function<void()> body, std::stop_token parent) : state_(std::make_shared<State>()) {
    auto state = state_;
    thread_ = std::jthread([state, body = std::move(body)](std::stop_token token) {
        currentToken = token;
        try {
            body();
        } catch (...) {
            std::lock_guard lock(state->mutex);
            state->error = std::current_exception();
        }
        std::lock_guard lock(state->mutex);
        state->finished = true;
        state->finishedChanged.notify_all();
    });
    if (parent.stop_possible()) {
        auto source = thread_.get_stop_source();
        parentLink_ = std::make_unique<std::stop_callback<std::function<void()>>>(
            parent, std::function<void()>([source]() mutable { source.request_stop(); }));
    }
}

Task& Task::operator=(Task&& other) noexcept {
    if (this != &other) {
        if (thread_.joinable()) {
            thread_.request_stop();
            thread_.join();
        }
        parentLink_.reset();
        state_ = std::move(other.state_);
        parentLink_ = std::move(other.parentLink_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

Task::~Task() {
    parentLink_.reset();
    if (thread_.joinable()) {
        thread_.request_stop();
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();  // a task that drops its own handle finishes on its own
        } else {
            thread_.join();
        }
    }
}

void Task::cancel() {
    if (thread_.joinable()) thread_.request_stop();
}

void Task::join() {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool Task::isFinished() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->finished;
}

bool Task::waitFor(double seconds) const {
    if (!state_) return true;
    std::unique_lock lock(state_->mutex);
    return state_->finishedChanged.wait_for(lock, std::chrono::duration<double>(seconds),
                                            [&] { return state_->finished; });
}

std::exception_ptr Task::error() const {
    if (!state_) return nullptr;
    std::lock_guard lock(state_->mutex);
    return state_->error;
}

std::stop_token Task::currentStopToken() { return currentToken; }

bool Task::isCancelled() { return currentToken.stop_requested(); }

void Task::checkCancellation() {
    if (currentToken.stop_requested()) throw CancellationError();
}

void Task::sleep(double seconds) {
    checkCancellation();
    if (seconds <= 0) return;
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    auto token = currentToken;
    cv.wait_for(lock, token, std::chrono::duration<double>(seconds), [] { return false; });
    checkCancellation();
}

void Task::withStopToken(std::stop_token token, const std::function<void()>& body) {
    auto saved = currentToken;
    currentToken = std::move(token);
    try {
        body();
    } catch (...) {
        currentToken = saved;
        throw;
    }
    currentToken = saved;
}

TaskGroup::TaskGroup() : TaskGroup(Task::currentStopToken()) {}

TaskGroup::TaskGroup(std::stop_token parent) {
    if (parent.stop_possible()) {
        auto source = source_;
        parentLink_ = std::make_unique<std::stop_callback<std::function<void()>>>(
            parent, std::function<void()>([source]() mutable { source.request_stop(); }));
    }
}

TaskGroup::~TaskGroup() {
    parentLink_.reset();
    cancelAll();
    joinAll();
}

void TaskGroup::spawn(std::function<void()> body) {
    children_.push_back(std::make_unique<Task>(std::move(body), source_.get_token()));
}

void TaskGroup::cancelAll() {
    source_.request_stop();
    for (auto& child : children_) child->cancel();
}

void TaskGroup::joinAll() {
    for (auto& child : children_) child->join();
}

std::exception_ptr TaskGroup::firstError() const {
    for (const auto& child : children_) {
        auto error = child->error();
        if (!error) continue;
        try {
            std::rethrow_exception(error);
        } catch (const CancellationError&) {
            continue;
        } catch (...) {
            return error;
        }
    }
    return nullptr;
}

namespace detail {
void waitRace(RaceShared& shared, double seconds, bool& finished, bool& cancelled) {
    auto token = Task::currentStopToken();
    std::unique_lock lock(shared.mutex);
    std::condition_variable_any cv;
    // condition_variable_any with a stop token wakes on cancellation of the caller.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                          std::chrono::duration<double>(seconds < 0 ? 0 : seconds));
    while (!shared.finished) {
        if (token.stop_requested()) {
            cancelled = true;
            return;
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        auto slice = std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(20));
        shared.done.wait_for(lock, slice);
    }
    finished = shared.finished;
}
}  // namespace detail

}  // namespace zintaro
