// The memory of recent readings: same pixels and parameters are read once; anything else
// that could change the answer is read again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "platform/MemoizingTextRecognizer.hpp"
#include "support/Task.hpp"

using namespace zintaro;

namespace {

// Answers with the number of the call, so a remembered answer is told apart from a new one.
class CountingRecognizer : public OCRRequestPerforming {
public:
    std::vector<OCRTextObservation> perform(const BgraImage&, const OCRRequestParameters&) const override {
        const int n = ++calls;
        if (failNext.exchange(false)) throw std::runtime_error("engine failed");
        return {{"read " + std::to_string(n), 0.9, {0, 0, 1, 1}}};
    }
    mutable std::atomic<int> calls{0};
    mutable std::atomic<bool> failNext{false};
};

BgraImage filled(int width, int height, uint8_t value) {
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4, value);
    return BgraImage(width, height, width * 4, std::move(pixels));
}

OCRRequestParameters fast() { return {OCRRecognitionLevel::fast, {"zh-Hans"}, false}; }

TEST(MemoizingTextRecognizer, SamePixelsAndParametersAreReadOnce) {
    auto inner = std::make_shared<CountingRecognizer>();
    MemoizingTextRecognizer memo(inner);
    const auto first = memo.perform(filled(8, 4, 10), fast());
    const auto again = memo.perform(filled(8, 4, 10), fast());  // another buffer, same pixels
    EXPECT_EQ(first, again);
    EXPECT_EQ(inner->calls, 1);
}

TEST(MemoizingTextRecognizer, WhatCouldChangeTheAnswerIsReadAgain) {
    struct Case {
        const char* what;
        BgraImage image;
        OCRRequestParameters parameters;
    };
    const BgraImage base = filled(8, 4, 10);
    BgraImage onePixel = [] {
        std::vector<uint8_t> pixels(8 * 4 * 4, 10);
        pixels[37] = 11;
        return BgraImage(8, 4, 32, std::move(pixels));
    }();
    const std::vector<Case> cases{
        {"one pixel differs", onePixel, fast()},
        {"same bytes, other shape", filled(4, 8, 10), fast()},
        {"accurate level", base, {OCRRecognitionLevel::accurate, {"zh-Hans"}, false}},
        {"other languages", base, {OCRRecognitionLevel::fast, {"en-US"}, false}},
        {"language correction", base, {OCRRecognitionLevel::fast, {"zh-Hans"}, true}},
        {"least colour channel", base, {OCRRecognitionLevel::fast, {"zh-Hans"}, false, true}},
    };
    for (const auto& c : cases) {
        auto inner = std::make_shared<CountingRecognizer>();
        MemoizingTextRecognizer memo(inner);
        memo.perform(base, fast());
        memo.perform(c.image, c.parameters);
        EXPECT_EQ(inner->calls, 2) << c.what;
    }
}

TEST(MemoizingTextRecognizer, ViewPaddingDoesNotCount) {
    // A crop of a wider image has bytes beyond its width on each row; only the visible
    // pixels decide.
    std::vector<uint8_t> wide(16 * 4 * 4, 10);
    for (int y = 0; y < 4; ++y) std::memset(wide.data() + y * 64 + 32, y * 50, 32);  // right half differs per row
    const BgraImage crop = BgraImage(16, 4, 64, std::move(wide)).cropped({0, 0, 8, 4});
    auto inner = std::make_shared<CountingRecognizer>();
    MemoizingTextRecognizer memo(inner);
    EXPECT_EQ(memo.perform(crop, fast()), memo.perform(filled(8, 4, 10), fast()));
    EXPECT_EQ(inner->calls, 1);
}

TEST(MemoizingTextRecognizer, FailuresAreNotRememberedAndOldEntriesLeave) {
    auto inner = std::make_shared<CountingRecognizer>();
    MemoizingTextRecognizer memo(inner, 2);
    inner->failNext = true;
    EXPECT_THROW(memo.perform(filled(2, 2, 1), fast()), std::runtime_error);
    memo.perform(filled(2, 2, 1), fast());
    EXPECT_EQ(inner->calls, 2);

    memo.perform(filled(2, 2, 2), fast());
    memo.perform(filled(2, 2, 1), fast());  // most recent again
    memo.perform(filled(2, 2, 3), fast());  // pushes out 2, the least recent
    memo.perform(filled(2, 2, 1), fast());
    EXPECT_EQ(inner->calls, 4);
    memo.perform(filled(2, 2, 2), fast());
    EXPECT_EQ(inner->calls, 5);
}

// Holds every reading until released (or its request is cancelled), so requests can meet
// while one is being read. Each reading answers with its number and how it ends.
class GatedRecognizer : public OCRRequestPerforming {
public:
    enum class Outcome { lines, failure };
    std::vector<OCRTextObservation> perform(const BgraImage&, const OCRRequestParameters&) const override {
        std::unique_lock lock(mutex);
        const int n = ++calls;
        changed.notify_all();
        const std::stop_token stop = Task::currentStopToken();
        changed.wait(lock, stop, [&] { return released >= n; });
        if (stop.stop_requested()) throw CancellationError();
        if (outcome == Outcome::failure) throw std::runtime_error("engine failed");
        return {{"read " + std::to_string(n), 0.9, {0, 0, 1, 1}}};
    }
    // Waits until `n` readings have started, or a moment has passed; answers how many did.
    int waitForCalls(int n, std::chrono::milliseconds patience = std::chrono::seconds(5)) const {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, patience, [&] { return calls >= n; });
        return calls;
    }
    void release(int upTo, Outcome how = Outcome::lines) {
        std::lock_guard lock(mutex);
        released = upTo;
        outcome = how;
        changed.notify_all();
    }
    mutable std::mutex mutex;
    mutable std::condition_variable_any changed;
    mutable int calls = 0;
    int released = 0;
    Outcome outcome = Outcome::lines;
};

// Lets every reading end when a test stops early, so no thread is left waiting.
struct OpenGateAtEnd {
    GatedRecognizer& gate;
    ~OpenGateAtEnd() { gate.release(1 << 20); }
};

std::future<std::vector<OCRTextObservation>> readAsync(const MemoizingTextRecognizer& memo, const BgraImage& image,
                                                       std::stop_token stop = {}) {
    return std::async(std::launch::async, [&memo, image, stop] {
        std::vector<OCRTextObservation> lines;
        Task::withStopToken(stop, [&] { lines = memo.perform(image, fast()); });
        return lines;
    });
}

TEST(MemoizingTextRecognizer, AnIdenticalRequestWaitsForTheReadingUnderWay) {
    auto inner = std::make_shared<GatedRecognizer>();
    MemoizingTextRecognizer memo(inner);
    std::future<std::vector<OCRTextObservation>> first, second, other;
    OpenGateAtEnd open{*inner};
    first = readAsync(memo, filled(8, 4, 10));
    ASSERT_EQ(inner->waitForCalls(1), 1);
    second = readAsync(memo, filled(8, 4, 10));
    other = readAsync(memo, filled(8, 4, 20));  // other pixels are read beside it
    ASSERT_EQ(inner->waitForCalls(2), 2);
    // A second reading of the same pixels would start within this moment.
    EXPECT_EQ(inner->waitForCalls(3, std::chrono::milliseconds(500)), 2);
    inner->release(2);
    const auto a = first.get(), b = second.get();
    other.get();
    EXPECT_EQ(a, b);
    EXPECT_EQ(inner->calls, 2);
}

TEST(MemoizingTextRecognizer, AWaiterOfAFailedOrCancelledReadingIsNotLeftWithIt) {
    // A failure reaches those waiting for it; a cancelled reading was the reader's own
    // business, so the one waiting reads for itself. Neither is remembered.
    for (const bool cancelled : {false, true}) {
        auto inner = std::make_shared<GatedRecognizer>();
        MemoizingTextRecognizer memo(inner);
        std::stop_source reader;
        std::future<std::vector<OCRTextObservation>> first, second;
        OpenGateAtEnd open{*inner};
        first = readAsync(memo, filled(8, 4, 10), reader.get_token());
        ASSERT_EQ(inner->waitForCalls(1), 1);
        second = readAsync(memo, filled(8, 4, 10));
        EXPECT_EQ(inner->waitForCalls(2, std::chrono::milliseconds(500)), 1);
        if (cancelled) {
            reader.request_stop();
            EXPECT_THROW(first.get(), CancellationError);
            ASSERT_EQ(inner->waitForCalls(2), 2) << "the waiter reads again";
            inner->release(2);
            EXPECT_EQ(second.get().at(0).text, "read 2");
        } else {
            inner->release(1, GatedRecognizer::Outcome::failure);
            EXPECT_THROW(first.get(), std::runtime_error);
            EXPECT_THROW(second.get(), std::runtime_error);
            inner->release(2);
            EXPECT_EQ(memo.perform(filled(8, 4, 10), fast()).at(0).text, "read 2");
        }
        EXPECT_EQ(inner->calls, 2) << (cancelled ? "cancelled" : "failed");
    }
}

TEST(MemoizingTextRecognizer, AWaiterCancelledWhileWaitingLeavesTheReadingToGoOn) {
    auto inner = std::make_shared<GatedRecognizer>();
    MemoizingTextRecognizer memo(inner);
    std::stop_source waiter;
    std::future<std::vector<OCRTextObservation>> first, second;
    OpenGateAtEnd open{*inner};
    first = readAsync(memo, filled(8, 4, 10));
    ASSERT_EQ(inner->waitForCalls(1), 1);
    second = readAsync(memo, filled(8, 4, 10), waiter.get_token());
    EXPECT_EQ(inner->waitForCalls(2, std::chrono::milliseconds(500)), 1);
    waiter.request_stop();
    EXPECT_THROW(second.get(), CancellationError);
    inner->release(1);
    EXPECT_EQ(first.get().at(0).text, "read 1");
    EXPECT_EQ(memo.perform(filled(8, 4, 10), fast()).at(0).text, "read 1");
    EXPECT_EQ(inner->calls, 1);
}

}  // namespace
