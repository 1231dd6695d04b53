// Bad input and bad model files give typed errors, and lines go to their network width; none of
// these needs the real models.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <malloc.h>
#include <unistd.h>

#include "platform/CtcLineReader.hpp"
#include "platform/DnnTextRecognizer.hpp"
#include "recognition/OCRService.hpp"

using namespace zintaro;
namespace fs = std::filesystem;

namespace {

class ModelFolder {
public:
    ModelFolder() {
        path_ = fs::temp_directory_path() / ("zintaro-ocr-models-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        fs::create_directories(path_);
    }
    ~ModelFolder() { fs::remove_all(path_); }
    void write(const std::string& name, const std::string& content) const {
        std::ofstream(path_ / name, std::ios::binary) << content;
    }
    void writeKeys() const {
        std::string keys;
        for (int i = 0; i < 200; ++i) keys += "字\n";
        write("keys.txt", keys);
    }
    std::string path() const { return path_.string(); }

private:
    static inline int counter_ = 0;
    fs::path path_;
};

DnnTextRecognizerError::Case failureOf(const DnnTextRecognizer& engine, const BgraImage& image) {
    try {
        engine.perform(image, OCRRequestParameters{OCRRecognitionLevel::fast, {"zh-Hans"}, false});
    } catch (const DnnTextRecognizerError& e) {
        return e.errorCase();
    }
    ADD_FAILURE() << "expected an error";
    return DnnTextRecognizerError::Case::inferenceFailed;
}

}  // namespace

TEST(TextRecognizerErrorTest, ModelProblemsAndEmptyImagesAreTypedErrors) {
    using C = DnnTextRecognizerError::Case;
    const auto page = BgraImage::filled(64, 32, 255, 255, 255);

    ModelFolder empty;
    ModelFolder noRecognition;
    noRecognition.write("det.onnx", "x");
    noRecognition.writeKeys();
    ModelFolder corrupt;
    corrupt.write("det.onnx", "this is not a network");
    corrupt.write("rec_320.onnx", "nor is this");
    corrupt.writeKeys();
    ModelFolder truncatedKeys;
    truncatedKeys.write("det.onnx", "x");
    truncatedKeys.write("rec_320.onnx", "x");
    truncatedKeys.write("keys.txt", "a\nb\n");

    struct Case {
        const char* name;
        std::string folder;
        BgraImage image;
        C expected;
    };
    const Case cases[] = {
        {"no folder", "/nonexistent/zintaro-ocr", page, C::modelMissing},
        {"empty folder", empty.path(), page, C::modelMissing},
        {"no recognition network", noRecognition.path(), page, C::modelMissing},
        {"garbage networks", corrupt.path(), page, C::modelCorrupt},
        {"character list cut short", truncatedKeys.path(), page, C::modelCorrupt},
        {"zero-size image", corrupt.path(), BgraImage(), C::invalidImage},
    };
    for (const auto& c : cases) {
        DnnTextRecognizer engine(DnnTextRecognizerOptions{c.folder, 2});
        EXPECT_EQ(failureOf(engine, c.image), c.expected) << c.name;
        // Asking again gives the same answer rather than a crash or a hang.
        EXPECT_EQ(failureOf(engine, c.image), c.expected) << c.name;
    }
}

TEST(TextRecognizerErrorTest, TheServicePassesTheEngineErrorOnUnchanged) {
    auto engine = std::make_shared<DnnTextRecognizer>(DnnTextRecognizerOptions{"/nonexistent/zintaro-ocr", 1});
    const OCRService service(OCRConfiguration::production(), engine, 5);
    try {
        service.recognize(BgraImage::filled(40, 40, 255, 255, 255), {OCRSemanticRegion{RecognizedLineRole::other, {0, 0, 1, 1}}});
        FAIL() << "expected an error";
    } catch (const DnnTextRecognizerError& e) {
        EXPECT_EQ(e.errorCase(), DnnTextRecognizerError::Case::modelMissing);
        EXPECT_STREQ(e.caseName(), "modelMissing");
        EXPECT_NE(std::string(e.what()).find("模型"), std::string::npos);
    }
}

// Working memory of megabytes goes back to the system when freed, also after a first such
// block was freed (which would otherwise move glibc's threshold above it).
TEST(TextRecognizerMemoryTest, LargeBlocksAreMappedAfterTheEngineIsMade) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator stands in for glibc's, whose mapping this checks";
#endif
    DnnTextRecognizer engine(DnnTextRecognizerOptions{"/nonexistent/zintaro-ocr", 1});
    constexpr size_t kBlock = 8u << 20;
    [[maybe_unused]] static void* volatile escaped;  // keeps the compiler from leaving the blocks out
    void* first = std::malloc(kBlock);
    ASSERT_NE(first, nullptr);
    std::memset(first, 1, kBlock);
    escaped = first;
    std::free(first);
    const size_t mappedBefore = mallinfo2().hblkhd;
    void* second = std::malloc(kBlock);
    ASSERT_NE(second, nullptr);
    std::memset(second, 1, kBlock);
    escaped = second;
    const size_t mappedWhileHeld = mallinfo2().hblkhd;
    std::free(second);
    EXPECT_GE(mappedWhileHeld, mappedBefore + kBlock);
}

// A line goes to the narrowest network width that holds it, or that holds it narrowed by at
// most 15 %: the next width up costs up to twice as much to run.
TEST(TextRecognizerWidthTest, ALineGoesToTheNarrowestWidthThatHoldsItNearly) {
    ModelFolder folder;
    folder.writeKeys();
    for (int width : {96, 160, 256, 384, 640, 1280}) folder.write("rec_" + std::to_string(width) + ".onnx", "");
    const CtcLineReader reader(folder.path(), 1);
    struct Case {
        int scaledWidth;  // at the networks' height of 48 pixels
        int network;
    };
    for (const Case& c : {Case{40, 96}, Case{96, 96}, Case{110, 96}, Case{112, 160}, Case{384, 384}, Case{441, 384},
                          Case{443, 640}, Case{1472, 1280}, Case{3000, 1280}}) {
        const cv::Mat line(48, c.scaledWidth, CV_8UC3, cv::Scalar(255, 255, 255));
        EXPECT_EQ(reader.widthFor(line), c.network) << c.scaledWidth;
    }
}
