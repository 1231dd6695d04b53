#include "viewmodel/ErrorClassification.hpp"

#include <mutex>
#include <regex>
#include <vector>

#include "capture/CaptureService.hpp"
#include "preparation/ProductionCompositionError.hpp"
#include "recognition/OCRService.hpp"
#include "storage/CalibrationService.hpp"
#include "storage/SQLiteDatabase.hpp"
#include "support/Task.hpp"
#include "viewmodel/ViewModelRecords.hpp"

namespace zintaro {

namespace {
struct Registry {
    std::mutex mutex;
    std::vector<ErrorPredicate> mirrorLoss;
    std::vector<ErrorPredicate> runIsActive;
    std::vector<ErrorDescriber> describers;
    std::vector<ErrorDescriber> remedies;
};
Registry& registry() {
    static Registry r;
    return r;
}

std::optional<bool> ask(const std::vector<ErrorPredicate>& predicates, const std::exception_ptr& error) {
    for (const auto& p : predicates) {
        if (auto answer = p(error)) return answer;
    }
    return std::nullopt;
}
}  // namespace

void registerMirrorLossPredicate(ErrorPredicate predicate) {
    std::lock_guard lock(registry().mutex);
    registry().mirrorLoss.push_back(std::move(predicate));
}
void registerRunIsActivePredicate(ErrorPredicate predicate) {
    std::lock_guard lock(registry().mutex);
    registry().runIsActive.push_back(std::move(predicate));
}
void registerErrorDescriber(ErrorDescriber describer) {
    std::lock_guard lock(registry().mutex);
    registry().describers.push_back(std::move(describer));
}

void registerErrorRemedy(ErrorDescriber remedy) {
    std::lock_guard lock(registry().mutex);
    registry().remedies.push_back(std::move(remedy));
}

std::optional<std::string> operatorRemedy(const std::exception_ptr& error) {
    if (!error) return std::nullopt;
    std::vector<ErrorDescriber> remedies;
    {
        std::lock_guard lock(registry().mutex);
        remedies = registry().remedies;
    }
    for (const auto& r : remedies) {
        if (auto text = r(error)) return text;
    }
    return std::nullopt;
}

bool shouldRetryMirror(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const OCRServiceError&) {
        return true;
    } catch (const ScreenCaptureFrameSourceError& e) {
        return e.kind() == ScreenCaptureFrameSourceError::Case::windowUnavailable;
    } catch (const ProductionCompositionError& e) {
        return e.kind() == ProductionCompositionError::Case::noCapturedFrame ||
               e.kind() == ProductionCompositionError::Case::stillFrameTimedOut;
    } catch (...) {
    }
    std::vector<ErrorPredicate> predicates;
    {
        std::lock_guard lock(registry().mutex);
        predicates = registry().mirrorLoss;
    }
    return ask(predicates, error).value_or(false);
}

bool isRunIsActiveError(const std::exception_ptr& error) {
    if (!error) return false;
    std::vector<ErrorPredicate> predicates;
    {
        std::lock_guard lock(registry().mutex);
        predicates = registry().runIsActive;
    }
    return ask(predicates, error).value_or(false);
}

bool isCancellation(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
        return false;
    }
}

std::string plainDescription(const std::exception_ptr& error) {
    if (!error) return {};
    std::vector<ErrorDescriber> describers;
    {
        std::lock_guard lock(registry().mutex);
        describers = registry().describers;
    }
    for (const auto& d : describers) {
        if (auto text = d(error)) return *text;
    }
    try {
        std::rethrow_exception(error);
    } catch (const ProductionCompositionError& e) {
        return e.what();
    } catch (const ScreenCaptureFrameSourceError& e) {
        if (e.kind() == ScreenCaptureFrameSourceError::Case::screenRecordingPermissionRequired) return e.caseName();
        return std::string(e.caseName()) + "(" + std::to_string(e.windowID()) + ")";
    } catch (const OCRServiceError& e) {
        return e.caseName();
    } catch (const CalibrationValidationError& e) {
        return e.caseName();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown";
    }
}

std::string operatorText(const std::string& description) {
    // A case name, alone or with its values in parentheses: "ambiguousReprojection",
    // "insufficientDisk(requiredBytes: 1, availableBytes: 0)". Sentences (the store's and the
    // system's own texts) and Chinese descriptions pass unchanged.
    static const std::regex caseName(R"(^[A-Za-z_][A-Za-z0-9_]*(\(.*\))?$)");
    if (description.empty() || !std::regex_match(description, caseName)) return description;
    return kUnexplainedErrorText;
}

std::string operatorDescription(const std::exception_ptr& error) { return operatorText(plainDescription(error)); }

}  // namespace zintaro
