#pragma once
// A stream of values from a producer to one consumer that may end with an error. The
// buffer keeps only the newest `bufferLimit` unread values, so a slow consumer never makes
// it grow. The termination handler runs exactly once: when the producer finishes the
// stream, or when the consumer stops (cancel(), the stream is destroyed, or its task is
// cancelled while reading).

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "support/Task.hpp"

namespace zintaro {

template <class T>
class AsyncThrowingStream {
    struct State {
        std::mutex mutex;
        std::condition_variable_any changed;
        std::deque<T> buffer;
        size_t bufferLimit = 0;  // 0: unbounded
        bool finished = false;
        std::exception_ptr error;
        bool terminated = false;
        std::function<void()> onTermination;

        // Marks the stream terminated (mutex held) and hands out the handler to run.
        std::function<void()> terminateLocked() {
            if (terminated) return {};
            terminated = true;
            finished = true;
            changed.notify_all();
            return std::exchange(onTermination, {});
        }
    };

public:
    class Continuation {
    public:
        Continuation() = default;
        // Delivers one value; false when the stream has ended (the value is dropped).
        bool yield(T value) const {
            if (!state_) return false;
            std::lock_guard lock(state_->mutex);
            if (state_->finished) return false;
            state_->buffer.push_back(std::move(value));
            if (state_->bufferLimit > 0)
                while (state_->buffer.size() > state_->bufferLimit) state_->buffer.pop_front();
            state_->changed.notify_all();
            return true;
        }
        // Ends the stream; the consumer reads what is buffered, then the error (if any).
        void finish(std::exception_ptr error = nullptr) const {
            if (!state_) return;
            std::function<void()> handler;
            {
                std::lock_guard lock(state_->mutex);
                if (state_->finished) return;
                state_->error = error;
                handler = state_->terminateLocked();
            }
            if (handler) handler();
        }
        // Installs the termination handler; when the stream has already ended it runs now.
        void onTermination(std::function<void()> handler) const {
            if (!state_) return;
            {
                std::lock_guard lock(state_->mutex);
                if (!state_->terminated) {
                    state_->onTermination = std::move(handler);
                    return;
                }
            }
            if (handler) handler();
        }
        bool isTerminated() const {
            if (!state_) return true;
            std::lock_guard lock(state_->mutex);
            return state_->terminated;
        }

    private:
        friend class AsyncThrowingStream;
        explicit Continuation(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    AsyncThrowingStream() = default;
    AsyncThrowingStream(AsyncThrowingStream&&) noexcept = default;
    AsyncThrowingStream& operator=(AsyncThrowingStream&& other) noexcept {
        if (this != &other) {
            cancel();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~AsyncThrowingStream() { cancel(); }

    // A stream and the continuation that feeds it.
    static std::pair<AsyncThrowingStream, Continuation> make(size_t bufferLimit) {
        auto state = std::make_shared<State>();
        state->bufferLimit = bufferLimit;
        return {AsyncThrowingStream(state), Continuation(state)};
    }

    // The next value; absent when the stream ended normally or the calling task was
    // cancelled (which ends the stream). Throws the producer's error after the buffered
    // values have been read.
    std::optional<T> next() {
        if (!state_) return std::nullopt;
        std::stop_token token = Task::currentStopToken();
        std::unique_lock lock(state_->mutex);
        state_->changed.wait(lock, token, [&] { return !state_->buffer.empty() || state_->finished; });
        if (token.stop_requested()) {
            auto handler = state_->terminateLocked();
            state_->buffer.clear();
            lock.unlock();
            if (handler) handler();
            return std::nullopt;
        }
        if (!state_->buffer.empty()) {
            T value = std::move(state_->buffer.front());
            state_->buffer.pop_front();
            return value;
        }
        if (state_->error) {
            auto error = std::exchange(state_->error, nullptr);
            std::rethrow_exception(error);
        }
        return std::nullopt;
    }

    // The consumer stops reading: the stream ends and its termination handler runs.
    void cancel() {
        if (!state_) return;
        std::function<void()> handler;
        {
            std::lock_guard lock(state_->mutex);
            handler = state_->terminateLocked();
            state_->buffer.clear();
        }
        if (handler) handler();
    }

    bool valid() const { return static_cast<bool>(state_); }

private:
    explicit AsyncThrowingStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace zintaro
