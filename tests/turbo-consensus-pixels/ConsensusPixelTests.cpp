// Real pixels: the simulator's store list is scrolled through, each position rendered as a
// stored frame, and every card seen whole in three frames is read by consensus with the
// installed text-recognition networks, two workers side by side. The readings are checked
// against the simulator's own catalogue.
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <thread>

#include "SimulatorCardFrames.hpp"
#include "platform/DnnTextRecognizer.hpp"

using namespace zintaro;
using namespace zintaro::pixels;

TEST(ConsensusPixelTest, CardsOfAScrolledListAreReadLikeTheCatalogue) {
    const std::string models = DnnTextRecognizer::defaultModelDirectory();
    if (!std::filesystem::exists(std::filesystem::path(models) / "det.onnx")) {
        const char* ci = std::getenv("CI");
        if (ci && std::string(ci) == "true") FAIL() << "text recognition models missing: run scripts/setup";
        GTEST_SKIP() << "text recognition models not installed (run scripts/setup)";
    }
    SimulatorCards cards;
    collectSimulatorCards(cards, 11, 130, 3, 3);
    const auto& expected = cards.expected;
    const auto& batches = cards.batches;
    const int frameNumber = cards.frameCount;

    auto engine = std::make_shared<DnnTextRecognizer>(DnnTextRecognizerOptions{models, 0, 2});
    engine->warmUp();
    // A generous time limit: the machine may be shared, and a late answer is not a misreading.
    auto ocr = std::make_shared<TurboOCRServiceRecognizer>(OCRService(OCRConfiguration::production(), engine, 120));
    TurboConsensusRecognizer recognizer(ocr, OCRContactSheetBuilder(8192, 16));

    int total = 0, right = 0, rejected = 0, incomplete = 0, wrong = 0;
    std::mutex report;
    for (const Batch& batch : batches) {
        std::atomic<size_t> next{0};
        const auto worker = [&] {
            for (size_t i = next++; i < batch.cards.size(); i = next++) {
                const Expected& want = expected.at(batch.productIDs[i]);
                std::string outcome;
                bool ok = false, accepted = false, wrongField = false;
                try {
                    const auto card = recognizer.recognize(batch.cards[i], batch.records, batch.proof, cards.frames);
                    accepted = true;
                    // A value that differs is wrong; an optional field left out is only incomplete.
                    const bool wrongValue = card.currentPriceCents != want.current ||
                                            (card.regularPriceCents && card.regularPriceCents != want.regular) ||
                                            (card.salesRaw && card.salesRaw != want.sales);
                    const bool complete = card.regularPriceCents == want.regular && card.salesRaw == want.sales;
                    ok = !wrongValue && complete && card.name == want.name;
                    wrongField = wrongValue || card.name != want.name;
                    outcome = card.name + " " + std::to_string(card.currentPriceCents) + " " +
                              (card.regularPriceCents ? std::to_string(*card.regularPriceCents) : "-") + " " +
                              card.salesRaw.value_or("-");
                    for (const auto& line : card.lines)
                        if (line.role == RecognizedLineRole::name) outcome += " [" + line.text + " " + std::to_string(line.confidence) + "]";
                } catch (const TurboConsensusError& e) {
                    outcome = e.what();
                    if (e.contactSheetError()) outcome += std::string(" ") + e.contactSheetError()->caseName();
                }
                std::lock_guard lock(report);
                ++total;
                if (ok) {
                    ++right;
                    continue;
                }
                (wrongField ? wrong : accepted ? incomplete : rejected)++;
                std::cout << (wrongField ? "WRONG " : accepted ? "incomplete " : "rejected ") << batch.productIDs[i] << ": " << outcome << " (want "
                          << want.name << " " << want.current << " " << (want.regular ? std::to_string(*want.regular) : "-")
                          << " " << want.sales << ")\n";
            }
        };
        std::thread a(worker), b(worker);
        a.join();
        b.join();
        recognizer.endBatch(batch.id);
    }
    std::cout << total << " cards from " << frameNumber << " frames: " << right << " right, " << rejected << " rejected, "
              << incomplete << " without an optional field, " << wrong << " accepted with a wrong field\n";
    EXPECT_GE(total, 100);
    EXPECT_EQ(wrong, 0);
    EXPECT_GE(right * 1000, total * 995);
}
