#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "recognition/OCRService.hpp"

using namespace zintaro;

namespace {

struct Request {
    int width = 0, height = 0;
    OCRRequestParameters parameters;
    OCRExecutionQoS qos = OCRExecutionQoS::userInitiated;
    std::thread::id thread;
};

class ScriptedFailure : public std::exception {};

// Answers each level with a fixed result and records every request.
class FakePerformer : public OCRRequestPerforming {
public:
    std::map<OCRRecognitionLevel, std::vector<OCRTextObservation>> answers;
    std::map<OCRRecognitionLevel, bool> failing;
    double delaySeconds = 0;
    int failOnRequest = -1;  // 0-based index of a request that throws
    double prepareSeconds = 0;  // a cold engine's one-time set-up
    mutable std::atomic<int> prepareCalls{0};

    void prepare() const override {
        ++prepareCalls;
        if (prepareSeconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(prepareSeconds));
    }

    std::vector<OCRTextObservation> perform(const BgraImage& image, const OCRRequestParameters& parameters) const override {
        int index;
        {
            std::lock_guard lock(mutex_);
            index = static_cast<int>(requests_.size());
            requests_.push_back({image.width(), image.height(), parameters, currentOCRExecutionQoS(), std::this_thread::get_id()});
        }
        if (delaySeconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(delaySeconds));
        if (index == failOnRequest || failing.count(parameters.recognitionLevel)) throw ScriptedFailure();
        auto it = answers.find(parameters.recognitionLevel);
        return it == answers.end() ? std::vector<OCRTextObservation>{} : it->second;
    }

    std::vector<Request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    mutable std::mutex mutex_;
    mutable std::vector<Request> requests_;
};

OCRTextObservation observation(std::string text, double confidence, NormalizedRect box = {0, 0, 1, 1}) {
    return OCRTextObservation{std::move(text), confidence, box};
}

OCRSemanticRegion region(double x, double y, double w, double h, RecognizedLineRole role = RecognizedLineRole::other) {
    return OCRSemanticRegion{role, NormalizedRect{x, y, w, h}};
}

const std::vector<OCRSemanticRegion> kWhole{region(0, 0, 1, 1)};

OCRService makeService(std::shared_ptr<FakePerformer> performer, double timeout = 5) {
    return OCRService(OCRConfiguration::production(), performer, timeout);
}

}  // namespace

TEST(OCRServiceTest, ProductionConfiguration) {
    const auto c = OCRConfiguration::production();
    EXPECT_EQ(c.languages, std::vector<std::string>{"zh-Hans"});
    EXPECT_EQ(c.primaryRecognitionLevel, OCRRecognitionLevel::fast);
    EXPECT_EQ(c.retryRecognitionLevel, OCRRecognitionLevel::accurate);
    EXPECT_FALSE(c.usesLanguageCorrection);
    EXPECT_EQ(c.retryConfidenceThreshold, 0.8);
}

TEST(OCRServiceTest, TimeoutIsNeverBelowOneHundredth) {
    struct Case { double given, expected; };
    for (auto c : {Case{0, 0.01}, Case{-5, 0.01}, Case{std::nan(""), 0.01}, Case{0.5, 0.5}, Case{5, 5}}) {
        EXPECT_EQ(makeService(std::make_shared<FakePerformer>(), c.given).requestTimeoutSeconds, c.expected) << c.given;
    }
}

TEST(OCRServiceTest, CropsGrowOutwardToWholePixelsAndClampToTheImage) {
    struct Case {
        int w, h;
        NormalizedRect box;
        PixelRect crop;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {100, 200, {-0.25, 0.5, 0.5, 0.25}, {0, 100, 25, 50}},
        {10, 10, {0.125, 0.25, 0.5, 0.5}, {1, 2, 6, 6}},
        {10, 10, {0.5, 0.5, 2, 2}, {5, 5, 5, 5}},        // beyond the far edges
        {10, 10, {1.5, 0, 0.5, 1}, {10, 0, 0, 10}},       // wholly outside: empty
        {10, 10, {0.2, 0.2, 0, 0.5}, {2, 2, 0, 5}},       // zero width
        {10, 10, {0.2, 0.2, -0.1, 0.5}, {2, 2, 0, 5}},    // negative width counts as 0
        {10, 10, {nan, 0, 0.5, 1}, {10, 0, 0, 10}},       // not a number counts as 1
        {0, 10, {0, 0, 1, 1}, {0, 0, 0, 0}},              // no pixels at all
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OCRService::pixelCrop(c.box, c.w, c.h), c.crop) << c.box.x << "," << c.box.y << "," << c.box.width;
    }
}

TEST(OCRServiceTest, LinesArePlacedInTheActualRegionWithTopLeftOrigin) {
    const NormalizedRect placed = OCRService::topLeftNormalizedRect({0.5, 0.25, 0.5, 0.5}, {0, 0.5, 0.25, 0.25});
    EXPECT_EQ(placed, (NormalizedRect{0.125, 0.5625, 0.125, 0.125}));

    // Through the service: the crop is what the recogniser sees, the actual region places it.
    auto performer = std::make_shared<FakePerformer>();
    performer->answers[OCRRecognitionLevel::fast] = {observation("¥12.90", 0.95, {0.5, 0.25, 0.5, 0.5})};
    const auto image = BgraImage::filled(100, 200, 255, 255, 255);
    const auto lines = makeService(performer).recognize(image, {region(-0.25, 0.5, 0.5, 0.25, RecognizedLineRole::prominentPrice)});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], (RecognizedLine{"¥12.90", 0.95, {0.125, 0.5625, 0.125, 0.125}, RecognizedLineRole::prominentPrice}));
    ASSERT_EQ(performer->requests().size(), 1u);
    EXPECT_EQ(performer->requests()[0].width, 25);
    EXPECT_EQ(performer->requests()[0].height, 50);
}

TEST(OCRServiceTest, WeakPrimaryResultsAreReadAgainAccurately) {
    struct Case {
        const char* name;
        std::vector<double> primary;  // confidences; empty = no lines
        std::vector<double> retry;
        int expectedRequests;
        const char* expectedSource;  // "primary", "retry" or "" (no lines)
    };
    const Case cases[] = {
        {"at the threshold no retry", {0.95, 0.8}, {0.99}, 1, "primary"},
        {"below it a retry", {0.79}, {0.9}, 2, "retry"},
        {"equal retry wins", {0.79}, {0.79}, 2, "retry"},
        {"weaker retry loses", {0.79}, {0.78}, 2, "primary"},
        {"empty primary is retried", {}, {0.5}, 2, "retry"},
        {"empty retry keeps the primary", {0.3}, {}, 2, "primary"},
        {"both empty", {}, {}, 2, ""},
    };
    for (const auto& c : cases) {
        auto performer = std::make_shared<FakePerformer>();
        for (double v : c.primary) performer->answers[OCRRecognitionLevel::fast].push_back(observation("primary", v));
        for (double v : c.retry) performer->answers[OCRRecognitionLevel::accurate].push_back(observation("retry", v));
        const auto lines = makeService(performer).recognize(BgraImage::filled(8, 8, 0, 0, 0), kWhole);
        const auto requests = performer->requests();
        ASSERT_EQ(static_cast<int>(requests.size()), c.expectedRequests) << c.name;
        EXPECT_EQ(requests[0].parameters.recognitionLevel, OCRRecognitionLevel::fast) << c.name;
        if (c.expectedRequests == 2) EXPECT_EQ(requests[1].parameters.recognitionLevel, OCRRecognitionLevel::accurate) << c.name;
        if (std::string(c.expectedSource).empty()) {
            EXPECT_TRUE(lines.empty()) << c.name;
        } else {
            ASSERT_FALSE(lines.empty()) << c.name;
            for (const auto& line : lines) EXPECT_EQ(line.text, c.expectedSource) << c.name;
        }
    }
}

// The second reading is kept or not by its weakest line, but a line it reads less surely than
// the first reading did keeps the first reading (a rare character the accurate level drops).
TEST(OCRServiceTest, EachLineOfTheKeptReadingIsTheSurerOfItsTwoReadings) {
    const NormalizedRect name{0.1, 0.7, 0.5, 0.1}, other{0.1, 0.3, 0.5, 0.1};
    const NormalizedRect leftHalf{0.1, 0.7, 0.24, 0.1}, rightHalf{0.36, 0.7, 0.24, 0.1};
    struct Case {
        const char* name;
        std::vector<OCRTextObservation> fast, accurate;
        std::vector<std::string> expected;  // top to bottom
    };
    const std::vector<Case> cases = {
        {"the retry is kept, one of its lines read surer at first",
         {observation("散养鹧鸪1只", 0.92, name), observation("鹤鹑蛋20枚", 0.69, other)},
         {observation("散养鸪1只", 0.77, name), observation("鹌鹑蛋20枚", 0.9, other)},
         {"散养鹧鸪1只", "鹌鹑蛋20枚"}},
        {"the first reading is kept, one of its lines read surer again",
         {observation("散养鸪1只", 0.85, name), observation("鹌鹑蛋20枚", 0.75, other)},
         {observation("散养鹧鸪1只", 0.95, name), observation("鹤鹑蛋20枚", 0.7, other)},
         {"散养鹧鸪1只", "鹌鹑蛋20枚"}},
        {"a line the other reading splits in two stays as read",
         {observation("散养鹧鸪1只", 0.95, name), observation("鹤鹑蛋20枚", 0.6, other)},
         {observation("散养", 0.7, leftHalf), observation("鸪1只", 0.7, rightHalf), observation("鹌鹑蛋20枚", 0.9, other)},
         {"散养", "鸪1只", "鹌鹑蛋20枚"}},
        {"a line only the first reading found is not brought back",
         {observation("散养鹧鸪1只", 0.95, name), observation("鹤鹑蛋20枚", 0.6, other)},
         {observation("鹌鹑蛋20枚", 0.9, other)},
         {"鹌鹑蛋20枚"}},
    };
    for (const auto& c : cases) {
        auto performer = std::make_shared<FakePerformer>();
        performer->answers[OCRRecognitionLevel::fast] = c.fast;
        performer->answers[OCRRecognitionLevel::accurate] = c.accurate;
        const auto lines = makeService(performer).recognize(BgraImage::filled(100, 100, 0, 0, 0), kWhole);
        std::vector<std::string> texts;
        for (const auto& line : lines) texts.push_back(line.text);
        EXPECT_EQ(texts, c.expected) << c.name;
    }
}

TEST(OCRServiceTest, ReadingsWithoutAStrikeLineCountOnlyAsPrices) {
    using R = OCRCandidateReading;
    struct Case {
        const char* name;
        std::string plainChoice;
        std::vector<OCRCandidateReading> candidates;
        const char* expected;  // "" = no line
    };
    const Case cases[] = {
        {"a cleared price outvotes a lone currency sign", "¥", {{"¥", 0.6, false}, {"¥64", 0.9, true}}, "¥64"},
        {"also a surer lone currency sign", "¥", {{"¥", 0.969, false}, {"￥G", 0.919, true}}, "￥6"},
        {"and a surer reading that is no price", "¥b", {{"¥b", 0.95, false}, {"¥5.5", 0.8, true}}, "¥5.5"},
        {"a bowl lost with the line reads G", "", {{"¥G4.2", 0.9, true}}, "¥64.2"},
        {"a cleared non-price never counts", "满30减5", {{"满30减5", 0.7, false}, {"满3O减", 0.95, true}}, "满30减5"},
        {"nothing but damage leaves no line", "", {{"¥7a", 0.9, true}}, ""},
        {"agreeing readings win over a surer single one", "¥38", {{"¥36", 0.5, false}, {"¥36", 0.5, true}, {"¥38", 0.9, false}}, "¥36"},
    };
    for (const auto& c : cases) {
        auto performer = std::make_shared<FakePerformer>();
        OCRTextObservation struck = observation(c.plainChoice, 0.5);
        struck.candidates = c.candidates;
        performer->answers[OCRRecognitionLevel::fast] = {struck, observation("月售123", 0.97, {0, 0.5, 1, 0.5})};
        const auto lines = makeService(performer).recognizeFast(BgraImage::filled(8, 8, 0, 0, 0), kWhole);
        std::vector<std::string> texts;
        for (const auto& line : lines) texts.push_back(line.text);
        std::vector<std::string> expected{"月售123"};
        if (*c.expected) expected.insert(expected.begin(), c.expected);
        EXPECT_EQ(texts, expected) << c.name;
    }
}

TEST(OCRServiceTest, FixedLevelsMakeOneRequestWhateverTheConfidence) {
    auto performer = std::make_shared<FakePerformer>();
    performer->answers[OCRRecognitionLevel::fast] = {observation("weak", 0.1)};
    performer->answers[OCRRecognitionLevel::accurate] = {observation("weak", 0.1)};
    const auto service = makeService(performer);
    const auto image = BgraImage::filled(8, 8, 0, 0, 0);
    EXPECT_EQ(service.recognizeFast(image, kWhole).size(), 1u);
    EXPECT_EQ(service.recognizeAccurately(image, kWhole).size(), 1u);
    const auto requests = performer->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].parameters.recognitionLevel, OCRRecognitionLevel::fast);
    EXPECT_EQ(requests[1].parameters.recognitionLevel, OCRRecognitionLevel::accurate);
}

TEST(OCRServiceTest, EntryPointsRunAtTheirPriorityClassWithTheConfiguredLanguages) {
    auto performer = std::make_shared<FakePerformer>();
    performer->answers[OCRRecognitionLevel::fast] = {observation("x", 0.99)};
    performer->answers[OCRRecognitionLevel::accurate] = {observation("x", 0.99)};
    OCRConfiguration configuration = OCRConfiguration::production();
    configuration.languages = {"zh-Hans", "en-US"};
    configuration.usesLanguageCorrection = true;
    const OCRService service(configuration, performer, 5);
    const auto image = BgraImage::filled(8, 8, 0, 0, 0);
    CapturedFrame frame;
    frame.image = image;

    service.recognize(image, kWhole);
    service.recognizeFast(image, kWhole);
    service.recognizeAccurately(image, kWhole);
    service.recognize(frame, kWhole);
    service.recognizeFast(frame, kWhole);
    service.recognizeAccurately(frame, kWhole);

    using Q = OCRExecutionQoS;
    const Q expected[] = {Q::userInitiated, Q::utility, Q::utility, Q::userInitiated, Q::userInitiated, Q::userInitiated};
    const auto requests = performer->requests();
    ASSERT_EQ(requests.size(), 6u);
    for (size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].qos, expected[i]) << i;
        EXPECT_EQ(requests[i].parameters.languages, configuration.languages);
        EXPECT_TRUE(requests[i].parameters.usesLanguageCorrection);
        EXPECT_NE(requests[i].thread, std::this_thread::get_id()) << "requests run on a worker";
    }
}

TEST(OCRServiceTest, EmptyRegionListsAndEmptyCropsMakeNoRequest) {
    auto performer = std::make_shared<FakePerformer>();
    performer->answers[OCRRecognitionLevel::fast] = {observation("x", 0.99)};
    const auto service = makeService(performer);
    const auto image = BgraImage::filled(10, 10, 0, 0, 0);
    EXPECT_TRUE(service.recognize(image, {}).empty());
    EXPECT_TRUE(service.recognize(image, {region(0.2, 0.2, 0, 0.5)}).empty());
    EXPECT_TRUE(service.recognize(image, {region(1.5, 1.5, 0.5, 0.5)}).empty());
    EXPECT_TRUE(service.recognize(BgraImage(), kWhole).empty());
    EXPECT_TRUE(performer->requests().empty());
}

TEST(OCRServiceTest, LinesOfAllRegionsAreSortedTopToBottomThenLeftToRight) {
    struct Case {
        double secondY;
        bool secondFirst;
    };
    // The first line stands at the right; the second at the left, slightly higher or lower.
    for (auto c : {Case{0.5 - 1e-10, true}, Case{0.5 + 1e-10, true}, Case{0.5 + 1e-8, false}, Case{0.5 - 1e-8, true}}) {
        auto performer = std::make_shared<FakePerformer>();
        const auto service = makeService(performer);
        performer->answers[OCRRecognitionLevel::fast] = {observation("right", 0.99, {0.8, 0.4, 0.1, 0.1}),
                                                         observation("left", 0.99, {0.1, 0.4 + (0.5 - c.secondY), 0.1, 0.1})};
        // Vision boxes have their origin at the bottom: y_top = 1 - by - bh.
        const auto lines = service.recognize(BgraImage::filled(100, 100, 0, 0, 0), kWhole);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].text, c.secondFirst ? "left" : "right") << c.secondY;
    }

    // Lines of a later region that lie higher come first; roles follow their region.
    auto performer = std::make_shared<FakePerformer>();
    performer->answers[OCRRecognitionLevel::fast] = {observation("line", 0.99, {0, 0, 1, 1})};
    const auto lines = makeService(performer).recognize(
        BgraImage::filled(100, 100, 0, 0, 0),
        {region(0, 0.6, 1, 0.2, RecognizedLineRole::sales), region(0, 0.1, 1, 0.2, RecognizedLineRole::name)});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].role, RecognizedLineRole::name);
    EXPECT_EQ(lines[1].role, RecognizedLineRole::sales);
}

TEST(OCRServiceTest, AnyFailingRequestFailsTheWholeCall) {
    struct Case {
        const char* name;
        int failOnRequest;
        bool failRetry;
        std::vector<double> primary;
    };
    const Case cases[] = {
        {"second region fails after a good first", 1, false, {0.99}},
        {"a failing retry fails even with a usable primary", -1, true, {0.5}},
    };
    for (const auto& c : cases) {
        auto performer = std::make_shared<FakePerformer>();
        performer->failOnRequest = c.failOnRequest;
        if (c.failRetry) performer->failing[OCRRecognitionLevel::accurate] = true;
        for (double v : c.primary) performer->answers[OCRRecognitionLevel::fast].push_back(observation("x", v));
        EXPECT_THROW(makeService(performer).recognize(BgraImage::filled(10, 10, 0, 0, 0),
                                                      {region(0, 0, 1, 0.5), region(0, 0.5, 1, 0.5)}),
                     ScriptedFailure)
            << c.name;
    }
}

TEST(OCRServiceTest, ASlowRequestIsAbandonedAtTheLimitWithoutBlockingLaterRequests) {
    auto slow = std::make_shared<FakePerformer>();
    slow->delaySeconds = 1.0;
    slow->answers[OCRRecognitionLevel::fast] = {observation("late", 0.99)};
    const auto image = BgraImage::filled(10, 10, 0, 0, 0);

    const auto started = std::chrono::steady_clock::now();
    try {
        makeService(slow, 0.05).recognizeFast(image, kWhole);
        FAIL() << "expected a time-out";
    } catch (const OCRServiceError& e) {
        EXPECT_EQ(e.errorCase(), OCRServiceError::Case::requestTimedOut);
        EXPECT_STREQ(e.caseName(), "requestTimedOut");
    }

    // While the abandoned request is still running, a new call is answered at once.
    auto quick = std::make_shared<FakePerformer>();
    quick->answers[OCRRecognitionLevel::fast] = {observation("now", 0.99)};
    const auto lines = makeService(quick, 0.5).recognizeFast(image, kWhole);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 0.9);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "now");
}

TEST(OCRServiceTest, AColdEngineSetUpIsNotCountedAgainstTheRequestLimit) {
    auto cold = std::make_shared<FakePerformer>();
    cold->prepareSeconds = 0.3;
    cold->answers[OCRRecognitionLevel::fast] = {observation("ready", 0.99)};
    const auto lines = makeService(cold, 0.1).recognizeFast(BgraImage::filled(10, 10, 0, 0, 0), kWhole);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "ready");
    EXPECT_EQ(cold->prepareCalls.load(), 1);
}

TEST(OCRServiceTest, TheObserverIsCalledOnTheWorkerAtTheStartOfEveryRequest) {
    auto performer = std::make_shared<FakePerformer>();
    performer->answers[OCRRecognitionLevel::fast] = {observation("weak", 0.5)};
    auto service = makeService(performer);
    std::atomic<int> calls{0};
    std::atomic<bool> onCaller{false};
    const auto caller = std::this_thread::get_id();
    service.workerBoundaryObserver = [&] {
        ++calls;
        if (std::this_thread::get_id() == caller) onCaller = true;
    };
    service.recognize(BgraImage::filled(10, 10, 0, 0, 0), {region(0, 0, 1, 0.5), region(0, 0.5, 1, 0.5)});
    EXPECT_EQ(calls.load(), 4);  // two regions, each primary and retry
    EXPECT_FALSE(onCaller.load());
}
