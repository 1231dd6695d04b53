// Every error a turbo run can end with reads to the operator as a Chinese sentence, never as
// the name of its case; the run's log keeps the case.
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <string>

#include "turbo/coordinator/TurboCollectionCoordinatorRecords.hpp"
#include "turbo/coordinator/TurboCoordinatorChecks.hpp"
#include "turbo/evidence/TurboCardTrackIdentity.hpp"
#include "turbo/evidence/TurboRescanPlanner.hpp"
#include "turbo/intake/CardGeometryDetector.hpp"
#include "turbo/intake/FrameQualityAnalyzer.hpp"
#include "turbo/intake/FrameRegistrationService.hpp"
#include "turbo/intake/VirtualCategoryMosaic.hpp"
#include "turbo/model/TurboCoordinateMapper.hpp"
#include "turbo/model/TurboFramePersisting.hpp"
#include "turbo/model/TurboFrameStore.hpp"
#include "turbo/ports/FileSystemDiskCapacityProvider.hpp"
#include "turbo/ports/TurboSampledVisualHasher.hpp"

namespace zintaro {
namespace {

// A code point of the CJK Unified Ideographs block in UTF-8 (E4 B8 80 to E9 BF BF).
bool hasChinese(const std::string& text) {
    for (size_t i = 0; i + 2 < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b >= 0xE4 && b <= 0xE9 && (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) return true;
    }
    return false;
}

// A run of three or more Latin letters: a word such as a case name (a unit like "GB" is not).
bool hasLatinWord(const std::string& text) {
    int run = 0;
    for (char c : text) {
        run = ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) ? run + 1 : 0;
        if (run >= 3) return true;
    }
    return false;
}

struct ErrorType {
    const char* name;
    int caseCount;
    std::function<std::exception_ptr(int)> make;  // the error of case number i
};

template <typename Error, typename Case>
std::function<std::exception_ptr(int)> byCase() {
    return [](int i) { return std::make_exception_ptr(Error(static_cast<Case>(i))); };
}

TEST(TurboErrorDescriptions, EveryCaseReadsAsChineseAndTheLogKeepsItsCase) {
    using Repository = TurboRepositoryError;
    const Uuid id = Uuid::random();
    const std::vector<std::function<Repository()>> repositoryErrors{
        [] { return Repository::invalidUUID("turbo_frames.id", "x"); },
        [] { return Repository::invalidRawValue("TurboFrameState", "x"); },
        [] { return Repository::invalidEvidence("TurboCardEvidence", "check=standardPicture"); },
        [&] { return Repository::invalidTransition("TurboFrameRecord", id); },
        [] { return Repository::invalidRelativePath("../x"); },
        [&] { return Repository::missingRecord("TurboFrameRecord", id); },
        [&] { return Repository::relationshipMismatch("TurboFrameRecord", "batchID", id, id); },
        [] { return Repository::invalidStoredBoolean("turbo_coverage.is_complete", 2); },
        [] { return Repository::evidenceMismatch("TurboCoverageEvidence", "isComplete"); },
        [] { return Repository::migrationIntegrityViolation("TurboCardEvidence.table"); },
        [] { return Repository::invalidRecord("TurboFrameRecord"); },
        [] { return Repository::leaseMismatch(); },
    };
    const std::vector<ErrorType> types{
        {"TurboCollectionError", 8,
         [](int i) {
             const auto kind = static_cast<TurboCollectionError::Case>(i);
             return kind == TurboCollectionError::Case::insufficientDisk
                        ? std::make_exception_ptr(TurboCollectionError::insufficientDisk(20'000'000'000ULL, 5))
                        : std::make_exception_ptr(TurboCollectionError(kind));
         }},
        {"TurboRescanExecutionError", 3, byCase<TurboRescanExecutionError, TurboRescanExecutionError::Case>()},
        {"TurboCoordinateError", 6, byCase<TurboCoordinateError, TurboCoordinateError::Case>()},
        {"TurboEvidenceError", 23, byCase<TurboEvidenceError, TurboEvidenceError::Case>()},
        {"TurboRepositoryError", static_cast<int>(repositoryErrors.size()),
         [&](int i) { return std::make_exception_ptr(repositoryErrors[static_cast<size_t>(i)]()); }},
        {"TurboFrameStoreError", 18, byCase<TurboFrameStoreError, TurboFrameStoreError::Case>()},
        {"FrameRegistrationError", 11, byCase<FrameRegistrationError, FrameRegistrationError::Case>()},
        {"VirtualCategoryMosaicError", 11, byCase<VirtualCategoryMosaicError, VirtualCategoryMosaicError::Case>()},
        {"FrameQualityAnalyzerError", 6, byCase<FrameQualityAnalyzerError, FrameQualityAnalyzerError::Case>()},
        {"CardGeometryDetectorError", 3, byCase<CardGeometryDetectorError, CardGeometryDetectorError::Case>()},
        {"TurboRescanError", 1, [](int) { return std::make_exception_ptr(TurboRescanError()); }},
        {"CanonicalizationError", 1, [](int) { return std::make_exception_ptr(CanonicalizationError()); }},
        {"TurboVisualHashError", 4, byCase<TurboVisualHashError, TurboVisualHashError::Case>()},
        {"DiskCapacityError", 2, byCase<DiskCapacityError, DiskCapacityError::Case>()},
    };
    for (const auto& type : types)
        for (int i = 0; i < type.caseCount; ++i) {
            SCOPED_TRACE(std::string(type.name) + " case " + std::to_string(i));
            const auto error = type.make(i);
            std::string shown;
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                shown = e.what();
            }
            EXPECT_TRUE(hasChinese(shown)) << shown;
            EXPECT_FALSE(hasLatinWord(shown)) << shown;
            // The log's text names the case; the ports' own errors have no case text there.
            const std::string logged = errorCaseText(error);
            if (std::string(type.name) != "TurboVisualHashError" && std::string(type.name) != "DiskCapacityError") {
                EXPECT_FALSE(hasChinese(logged)) << logged;
            }
        }
}

// The disk shortfall says both figures, rounded so that they never read alike.
TEST(TurboErrorDescriptions, TheDiskShortfallGivesWhatIsNeededAndWhatIsFree) {
    struct Case {
        uint64_t required, available;
        const char* shown;
        const char* logged;
    };
    for (const auto& c : {Case{20'000'000'000ULL, 5, "磁盘可用空间不足：极速采集需要 20.0 GB，当前可用 0.0 GB",
                               "insufficientDisk(requiredBytes: 20000000000, availableBytes: 5)"},
                          Case{20'000'000'000ULL, 19'999'999'999ULL,
                               "磁盘可用空间不足：极速采集需要 20.0 GB，当前可用 19.9 GB",
                               "insufficientDisk(requiredBytes: 20000000000, availableBytes: 19999999999)"},
                          Case{10'000'000'001ULL, 7'350'000'000ULL,
                               "磁盘可用空间不足：极速采集需要 10.1 GB，当前可用 7.3 GB",
                               "insufficientDisk(requiredBytes: 10000000001, availableBytes: 7350000000)"}}) {
        const auto error = TurboCollectionError::insufficientDisk(c.required, c.available);
        EXPECT_STREQ(error.what(), c.shown);
        EXPECT_EQ(errorCaseText(std::make_exception_ptr(error)), c.logged);
    }
    // Met while scanning: the same figures, and what became of the run.
    const auto during = TurboCollectionError::diskNearlyFull(20'000'000'000ULL, 7'350'000'000ULL);
    EXPECT_STREQ(during.what(), "磁盘空间即将用尽：当前可用 7.3 GB，继续极速采集需要 20.0 GB。"
                                "已保存的商品都已保留，清理磁盘后点击开始即可继续本次采集");
    EXPECT_EQ(errorCaseText(std::make_exception_ptr(during)),
              "insufficientDisk(requiredBytes: 20000000000, availableBytes: 7350000000)");
}

}  // namespace
}  // namespace zintaro
