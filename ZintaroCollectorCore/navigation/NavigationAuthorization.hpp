#pragma once
// The small vocabulary navigation speaks in (selections, confirmations, scroll steps, the one
// navigation error) and the revocable authorization every posted event is checked against.

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "recognition/CategoryRecords.hpp"

namespace zintaro {

// What a confirmation closure read after a category click.
struct CategoryConfirmationEvidence {
    bool selectedHighlight = false;
    bool expectedCategoryText = false;
    bool changedListHash = false;

    int confirmationCount() const {
        return int(selectedHighlight) + int(expectedCategoryText) + int(changedListHash);
    }
    bool operator==(const CategoryConfirmationEvidence&) const = default;
};

struct CategorySelectionVerifier {
    // The highlight is required; the text or a changed list backs it up.
    static bool isConfirmed(const CategoryConfirmationEvidence& evidence) {
        return evidence.selectedHighlight && (evidence.expectedCategoryText || evidence.changedListHash);
    }
};

enum class CategorySelectionOutcome { selected, alreadyVisited, confirmationFailed };
std::string_view caseName(CategorySelectionOutcome outcome);

// The answer of a traversal step: the category now selected and confirmed, the end of the
// walk, or a stop that needs the operator.
struct CategoryAdvance {
    enum class Kind { selected, complete, paused };
    Kind kind = Kind::paused;
    CategoryTarget target;  // meaningful only for `selected`
    // From a skip: the label of the category it passed over, empty when it passed none.
    std::string passedOver;

    static CategoryAdvance selected(CategoryTarget target) { return {Kind::selected, std::move(target), {}}; }
    static CategoryAdvance complete() { return {Kind::complete, {}, {}}; }
    static CategoryAdvance paused() { return {Kind::paused, {}, {}}; }

    bool operator==(const CategoryAdvance& other) const {
        if (kind != other.kind) return false;
        return kind != Kind::selected || target == other.target;
    }
};

// Share of the list height scrolled per step, kept within 0.7 to 0.8.
struct AdaptiveScrollPlanner {
    double fraction = 0.75;

    explicit AdaptiveScrollPlanner(double fraction = 0.75);
    // One forward step; negative scrolls forward.
    int32_t delta(int64_t listHeightPixels) const;
    void applyFeedback(double suggestedFraction);
    bool operator==(const AdaptiveScrollPlanner&) const = default;
};

enum class NavigationEventRoute { process, targetedAfterGlobalMove };

struct AccessibilityWindowDiagnostic {
    int index = 0;
    std::string title;
    std::string role;
    std::string frame;  // "x,y widthxheight" or "unavailable"
    bool operator==(const AccessibilityWindowDiagnostic&) const = default;
};

class NavigationControllerError : public std::exception {
public:
    enum class Case {
        accessibilityWindowUnavailable,
        accessibilityFailure,
        targetMismatch,
        pointOutsideTarget,
        reverseScrollForbidden,
        automationPaused,
        authorizationRevoked,
        confirmedWindowUnavailable,
        windowMetadataUnavailable,
        eventCreationFailed,
    };

    explicit NavigationControllerError(Case c) : case_(c) {}
    static NavigationControllerError accessibilityWindowUnavailable(int32_t targetPID, std::string reason,
                                                                    std::vector<AccessibilityWindowDiagnostic> windows);
    static NavigationControllerError accessibilityFailure(int32_t code);

    Case errorCase() const { return case_; }
    std::string_view caseName() const;
    const char* what() const noexcept override;

    // Payloads: accessibilityWindowUnavailable carries the process, a reason and the listed
    // windows; accessibilityFailure carries the result code.
    int32_t targetPID() const { return targetPID_; }
    const std::string& reason() const { return reason_; }
    const std::vector<AccessibilityWindowDiagnostic>& windows() const { return windows_; }
    int32_t code() const { return code_; }

    bool operator==(const NavigationControllerError& other) const {
        return case_ == other.case_ && targetPID_ == other.targetPID_ && reason_ == other.reason_ &&
               windows_ == other.windows_ && code_ == other.code_;
    }

private:
    Case case_;
    int32_t targetPID_ = 0;
    std::string reason_;
    std::vector<AccessibilityWindowDiagnostic> windows_;
    int32_t code_ = 0;
};

class NavigationAuthorization;

// A snapshot of an authorization's generation; invalid from the owner's next revoke() on.
struct NavigationPermit {
    std::shared_ptr<NavigationAuthorization> authorization;
    uint64_t generation = 0;
    int32_t targetPID = 0;
};

// Decides whether the mirrored phone may be driven now. The owner revokes every permit
// taken so far at once by advancing the generation.
class NavigationAuthorization : public std::enable_shared_from_this<NavigationAuthorization> {
public:
    static std::shared_ptr<NavigationAuthorization> make(int32_t targetPID);

    NavigationPermit makePermit();
    // Waits for a posting that holds the lock, so at most that one operation completes.
    void revoke();
    uint64_t generation() const;

    // Process check (no lock), then the generation under the lock; authorizationRevoked when
    // either fails. The lock is released before returning.
    static void requireCurrent(const NavigationPermit& permit, int32_t targetPID);

    // Holds the permit's authorization lock for one whole posting; a revocation waits for it.
    // Throws authorizationRevoked (nothing held) for a permit of another process or an
    // older generation.
    class PostingLock {
    public:
        PostingLock(const NavigationPermit& permit, int32_t targetPID);
        PostingLock(const PostingLock&) = delete;
        PostingLock& operator=(const PostingLock&) = delete;

    private:
        std::unique_lock<std::mutex> lock_;
    };

private:
    explicit NavigationAuthorization(int32_t targetPID) : targetPID_(targetPID) {}
    // Only with the lock held.
    bool isCurrent(const NavigationPermit& permit) const { return permit.generation == generation_; }

    mutable std::mutex lock_;
    int32_t targetPID_;
    uint64_t generation_ = 0;
};

}  // namespace zintaro
