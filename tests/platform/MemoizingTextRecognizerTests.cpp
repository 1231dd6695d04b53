// The memory of recent readings: same pixels and parameters are read once; anything else
// that could change the answer is read again.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "platform/MemoizingTextRecognizer.hpp"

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

}  // namespace
