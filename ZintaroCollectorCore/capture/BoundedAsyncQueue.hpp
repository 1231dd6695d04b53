#pragma once
// A bounded first-in-first-out hand-over point between tasks. A full queue makes the sender
// wait instead of dropping its element. Every waiter waits on its own one-shot slot that
// exactly one operation fills; cancellation of the waiting task (its stop token) removes
// the waiter unless another operation served it first.

#include <cassert>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "support/Clock.hpp"
#include "support/Task.hpp"

namespace zintaro {

template <class Element>
class BoundedAsyncQueue {
public:
    // A capacity below 1 is a programming error.
    explicit BoundedAsyncQueue(int64_t capacity) : capacity_(capacity) {
        if (capacity < 1) std::abort();
    }
    BoundedAsyncQueue(const BoundedAsyncQueue&) = delete;
    BoundedAsyncQueue& operator=(const BoundedAsyncQueue&) = delete;
    ~BoundedAsyncQueue() { finish(); }

    int64_t capacity() const { return capacity_; }

    int64_t pendingSenderCount() const {
        std::lock_guard lock(mutex_);
        return static_cast<int64_t>(senders_.size());
    }

    // Suspended receivers (for observers and tests).
    int64_t pendingReceiverCount() const {
        std::lock_guard lock(mutex_);
        return static_cast<int64_t>(receivers_.size());
    }

    bool isBackpressured() const {
        std::lock_guard lock(mutex_);
        return static_cast<int64_t>(elements_.size()) >= capacity_;
    }

    // True: handed to a receiver, buffered, or accepted after waiting (or released by
    // discardBufferedAndPending). False: the queue is finished or the calling task was
    // cancelled; the element is not delivered.
    bool send(Element element) {
        std::stop_token token = Task::currentStopToken();
        std::unique_lock lock(mutex_);
        if (token.stop_requested() || finished_) return false;
        if (!receivers_.empty()) {
            auto receiver = receivers_.front();
            receivers_.pop_front();
            receiver->fill(std::optional<Element>(std::move(element)));
            return true;
        }
        if (static_cast<int64_t>(elements_.size()) < capacity_) {
            elements_.push_back(std::move(element));
            return true;
        }
        auto sender = std::make_shared<PendingSender>();
        sender->element = std::move(element);
        senders_.push_back(sender);
        sender->cv.wait(lock, token, [&] { return sender->resumed; });
        if (sender->resumed) return *sender->result;
        // Cancelled before anyone served it.
        senders_.remove(sender);
        return false;
    }

    // The oldest element; absent when the queue is finished and empty, or when the calling
    // task is cancelled (buffered elements are then left alone).
    std::optional<Element> next() {
        return receive([](std::unique_lock<std::mutex>& lock, PendingReceiver& receiver, std::stop_token token) {
            receiver.cv.wait(lock, token, [&] { return receiver.resumed; });
        });
    }

    struct TimedReceipt {
        std::optional<Element> element;
        bool timedOut = false;  // nothing came within the time; the queue goes on
    };
    // As next(), waiting at most `seconds` on `clock` for an element to arrive.
    TimedReceipt next(Clock& clock, double seconds) {
        bool timedOut = false;
        auto element = receive([&](std::unique_lock<std::mutex>& lock, PendingReceiver& receiver, std::stop_token token) {
            const bool served = clock.waitFor(lock, receiver.cv, seconds, [&] { return receiver.resumed; });
            timedOut = !served && !token.stop_requested();
        });
        return {std::move(element), timedOut};
    }

    // Ends the queue (idempotent): waiting senders get false and their elements are
    // dropped, waiting receivers get nothing; buffered elements stay readable.
    void finish() {
        std::lock_guard lock(mutex_);
        if (finished_) return;
        finished_ = true;
        auto senders = std::move(senders_);
        senders_ = {};
        for (auto& sender : senders) sender->fill(false);
        auto receivers = std::move(receivers_);
        receivers_ = {};
        for (auto& receiver : receivers) receiver->fill(std::optional<Element>());
    }

    // Drops everything buffered and releases every waiting sender with true (their
    // elements are never delivered). Does nothing once finished.
    void discardBufferedAndPending() {
        std::lock_guard lock(mutex_);
        if (finished_) return;
        elements_.clear();
        auto senders = std::move(senders_);
        senders_ = {};
        for (auto& sender : senders) sender->fill(true);
    }

private:
    template <class Result>
    struct Waiter {
        std::condition_variable_any cv;
        bool resumed = false;
        std::optional<Result> result;
        void fill(Result value) {
            assert(!resumed);
            result.emplace(std::move(value));
            resumed = true;
            cv.notify_all();
        }
    };
    struct PendingSender : Waiter<bool> {
        std::optional<Element> element;
    };
    using PendingReceiver = Waiter<std::optional<Element>>;

    // next() with the wait for a sender left to `wait`; a receiver it leaves unserved is
    // withdrawn.
    template <class Wait>
    std::optional<Element> receive(Wait wait) {
        std::stop_token token = Task::currentStopToken();
        std::unique_lock lock(mutex_);
        if (token.stop_requested()) return std::nullopt;
        if (!elements_.empty()) {
            Element element = std::move(elements_.front());
            elements_.pop_front();
            admitOneWaitingSender();
            return element;
        }
        if (!senders_.empty()) {
            auto sender = senders_.front();
            senders_.pop_front();
            std::optional<Element> element(std::move(sender->element));
            sender->fill(true);
            return element;
        }
        if (finished_) return std::nullopt;
        auto receiver = std::make_shared<PendingReceiver>();
        receivers_.push_back(receiver);
        wait(lock, *receiver, token);
        if (receiver->resumed) return std::move(*receiver->result);
        receivers_.remove(receiver);
        return std::nullopt;
    }

    // After an element left the buffer (mutex held).
    void admitOneWaitingSender() {
        if (finished_ || senders_.empty()) return;
        auto sender = senders_.front();
        senders_.pop_front();
        if (!receivers_.empty()) {
            auto receiver = receivers_.front();
            receivers_.pop_front();
            receiver->fill(std::move(sender->element));
        } else {
            elements_.push_back(std::move(*sender->element));
        }
        sender->fill(true);
    }

    const int64_t capacity_;
    mutable std::mutex mutex_;
    std::deque<Element> elements_;
    std::list<std::shared_ptr<PendingSender>> senders_;
    std::list<std::shared_ptr<PendingReceiver>> receivers_;
    bool finished_ = false;
};

}  // namespace zintaro
