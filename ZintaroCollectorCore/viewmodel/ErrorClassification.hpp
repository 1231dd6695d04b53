#pragma once
// How the view model reads errors: whether one means the mirroring window was lost, whether
// the store refused to delete a run because it is active, and the plain description shown
// after a banner prefix. Components whose errors the view model must recognise register a
// predicate or a describer here at start-up (the engines' and navigation's error types).

#include <exception>
#include <functional>
#include <optional>
#include <string>

namespace zintaro {

// A predicate answers nullopt for errors it does not know.
using ErrorPredicate = std::function<std::optional<bool>(const std::exception_ptr&)>;
using ErrorDescriber = std::function<std::optional<std::string>(const std::exception_ptr&)>;

void registerMirrorLossPredicate(ErrorPredicate predicate);
void registerRunIsActivePredicate(ErrorPredicate predicate);
void registerErrorDescriber(ErrorDescriber describer);
// What the operator can do about a run that failed with the error, where starting again as it
// stands would fail the same way (a sentence shown after the failure's description).
void registerErrorRemedy(ErrorDescriber remedy);

bool shouldRetryMirror(const std::exception_ptr& error);
bool isRunIsActiveError(const std::exception_ptr& error);
bool isCancellation(const std::exception_ptr& error);
std::string plainDescription(const std::exception_ptr& error);
std::optional<std::string> operatorRemedy(const std::exception_ptr& error);

// What a banner shows after its prefix: the plain description, except that a bare case name
// (an error type without a text for the operator) becomes a Chinese sentence; the case name
// itself stays in the failed state and the log.
inline constexpr const char* kUnexplainedErrorText = "出现了无法自动处理的错误，请重试";
std::string operatorText(const std::string& description);
std::string operatorDescription(const std::exception_ptr& error);

}  // namespace zintaro
