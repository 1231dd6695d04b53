#include "pipeline/CollectionPipeline.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <set>

#include "storage/CategoryPath.hpp"
#include "support/ErrorDescription.hpp"
#include "support/Task.hpp"
#include "support/Text.hpp"

namespace zintaro {

namespace {

constexpr double kDebugInterval = 0.25;
constexpr int kQueueCapacity = 3;
constexpr int kAdvancePauseLimit = 4;

// The shortest plain decimal text that reads back to the same value (never exponent form).
std::string decimal(double value) {
    if (!std::isfinite(value)) return "0";
    char buffer[400];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    return std::string(buffer, result.ptr);
}
template <class Int>
std::string decimalInt(Int value) {
    return std::to_string(value);
}
std::string boolText(bool value) { return value ? "true" : "false"; }
int distance(uint64_t a, uint64_t b) { return std::popcount(a ^ b); }

bool isNavigationError(const std::exception_ptr& error, NavigationControllerError::Case c) {
    try {
        std::rethrow_exception(error);
    } catch (const NavigationControllerError& e) {
        return e.errorCase() == c;
    } catch (...) {
        return false;
    }
}

double uniformSample() {
    static thread_local std::mt19937_64 engine{std::random_device{}()};
    constexpr uint64_t top = uint64_t(1) << 53;
    std::uniform_int_distribution<uint64_t> distribution(0, top);
    return double(distribution(engine)) * std::ldexp(1.0, -53);
}

std::string primaryOf(const std::string& category) {
    size_t start = 0;
    while (start <= category.size()) {
        size_t end = category.find('>', start);
        if (end == std::string::npos) end = category.size();
        std::string piece = category.substr(start, end - start);
        auto first = piece.find_first_not_of(' ');
        if (first != std::string::npos) {
            auto last = piece.find_last_not_of(' ');
            return piece.substr(first, last - first + 1);
        }
        start = end + 1;
    }
    return "";
}

std::string identityOf(const std::string& label) { return CategoryLabelNormalizer::identity(label); }

// Product names compared with heading labels: whitespace runs removed, lower-cased.
std::string headingKey(const std::string& name) { return text::lowercased(text::replaceAll(name, "\\s+", "")); }

// Which products a screen shows, top to bottom, by name and prices: two screens with
// different values show different parts of the list. None when no product was read.
std::optional<uint64_t> visibleProductsSignature(const std::vector<ProductDraft>& products) {
    if (products.empty()) return std::nullopt;
    uint64_t h = 14695981039346656037ULL;
    auto mix = [&](const void* data, size_t size) {
        const auto* bytes = static_cast<const unsigned char*>(data);
        for (size_t i = 0; i < size; ++i) h = (h ^ bytes[i]) * 1099511628211ULL;
    };
    for (const auto& product : products) {
        const int64_t prices[] = {product.regularPriceCents, product.activityPriceCents.value_or(-1)};
        mix(product.normalizedName.data(), product.normalizedName.size());
        mix(prices, sizeof prices);
    }
    return h;
}

}  // namespace

const char* CollectionPipelineError::caseName() const {
    switch (case_) {
        case Case::frameSourceUnavailable: return "frameSourceUnavailable";
        case Case::targetWindowMismatch: return "targetWindowMismatch";
    }
    return "frameSourceUnavailable";
}

const char* CollectionPipelineError::what() const noexcept {
    switch (case_) {
        case Case::frameSourceUnavailable: return "镜像画面源不可用";
        case Case::targetWindowMismatch: return "镜像窗口与目标进程不一致";
    }
    return "";
}

// What one invocation of the per-frame step carries from phase to phase.
struct CollectionPipeline::Step {
    const CapturedFrame& frame;
    Details captureDetails;
    double processingStart = 0;
    double classificationStamp = 0;
    double recognitionStart = 0;
    RecognizedScreen screen;
    std::vector<std::pair<int, std::string>> issues;
    std::optional<ConfirmedCategory> confirmed;
    ScreenCommit commit;
    CommitResult result;
    // Where the step's time went (monotonic seconds), for the metrics.
    std::string category;
    double mark = 0;
    EngineTimes seconds{};
    // The screen was read only to see that it had not changed since the navigation yet.
    bool awaitedTransition = false;

    // The time since the last mark belongs to `kind`.
    void charge(EngineTimeKind kind, double now) {
        seconds[static_cast<size_t>(kind)] += std::max(0.0, now - mark);
        mark = now;
    }

    Details withCapture(Details extra) const {
        for (auto& [k, v] : captureDetails) extra.emplace(k, v);
        return extra;
    }
};

CollectionPipeline::CollectionPipeline(CollectionPipelineConfiguration c)
    : targetPID_(c.targetPID),
      recognizer_(std::move(c.recognizer)),
      repository_(std::move(c.repository)),
      navigation_(std::move(c.navigation)),
      scrollTimingSample_(c.scrollTimingSample ? std::move(c.scrollTimingSample) : std::function<double()>(uniformSample)),
      scrollDelay_(c.scrollDelay ? std::move(c.scrollDelay) : std::function<void(double)>()),
      navigationAuthorization_(NavigationAuthorization::make(c.targetPID)),
      frameSource_(std::move(c.frameSource)),
      categoryTraversal_(std::move(c.categoryTraversal)),
      inputMonitoringSession_(std::move(c.inputMonitoringSession)),
      frameWaitTimeout_(c.frameWaitTimeout),
      classifier_(c.classifier),
      clock_(c.clock ? std::move(c.clock) : std::shared_ptr<Clock>(SystemClock::shared())),
      eventLogger_(std::move(c.eventLogger)),
      metricsRecorder_(std::move(c.metricsRecorder)),
      navigationAllowed_(c.navigationAllowed ? std::move(c.navigationAllowed) : std::function<bool()>([] { return true; })),
      hierarchyExhaustedAtStart_(c.hierarchyExhaustedAtStart),
      listCenter_(c.listCenter),
      runID_(c.runID),
      category_(c.category),
      categoryIdentity_(c.categoryIdentity ? *c.categoryIdentity : c.category),
      interactionMode_(c.interactionMode),
      listHeightPixels_(std::max<int64_t>(0, c.listHeightPixels)),
      scrollTimingPolicy_(c.scrollTimingPolicy),
      scrollPlanner_(c.scrollFraction),
      scrollIndex_(std::max(0, c.initialScrollIndex)),
      requireControlledScrollBeforeCompletion_(c.requireControlledScrollBeforeCompletion) {
    state_ = CollectionState::running();
}

CollectionPipeline::~CollectionPipeline() = default;

// ---------------------------------------------------------------- readings and control

CollectionState CollectionPipeline::state() {
    std::lock_guard lock(mutex_);
    return state_;
}

std::optional<PipelinePauseReason> CollectionPipeline::pauseReason() {
    std::lock_guard lock(mutex_);
    return pauseReason_;
}

std::optional<std::string> CollectionPipeline::currentCategory() {
    std::lock_guard lock(mutex_);
    return category_;
}

void CollectionPipeline::setInteractionMode(CollectionInteractionMode mode) {
    std::lock_guard lock(mutex_);
    interactionMode_ = mode;
}

void CollectionPipeline::setCollectionSpeed(CollectionSpeed speed) {
    std::lock_guard lock(mutex_);
    scrollTimingPolicy_ = timingPolicy(speed);
}

void CollectionPipeline::applyScrollFeedback(double suggestedFraction) {
    std::lock_guard lock(mutex_);
    scrollPlanner_.applyFeedback(suggestedFraction);
}

CollectionPipeline::Inspection CollectionPipeline::inspect() {
    std::lock_guard lock(mutex_);
    Inspection i;
    i.categoryIdentity = categoryIdentity_;
    i.scrollIndex = scrollIndex_;
    i.listHeightPixels = listHeightPixels_;
    i.scrollFraction = scrollPlanner_.fraction;
    i.scrollTimingPolicy = scrollTimingPolicy_;
    i.progressTracker = progressTracker_;
    i.requiresReclassification = requiresReclassification_;
    i.requiresCategoryRecovery = requiresCategoryRecovery_;
    i.requireControlledScrollBeforeCompletion = requireControlledScrollBeforeCompletion_;
    i.shouldSubmitCurrentStableFrame = shouldSubmitCurrentStableFrame_;
    i.consecutiveUnknownScreens = consecutiveUnknownScreens_;
    i.consecutiveCategoryAdvancePauses = consecutiveCategoryAdvancePauses_;
    i.navigationEpoch = navigationEpoch_;
    i.acceptFramesCapturedAfter = acceptFramesCapturedAfter_;
    i.hasPendingVisualTransition = pendingVisualTransition_.has_value();
    i.hasActiveQueue = activeQueue_ != nullptr;
    i.hasProducerTask = producerTask_ != nullptr;
    i.navigationGeneration = navigationAuthorization_->generation();
    i.interactionMode = interactionMode_;
    return i;
}

bool CollectionPipeline::isRunningLocked() const { return state_.is(CollectionState::Kind::running) && !cancellationRequested_; }

// The authorization's lock is a leaf: it is held at most for one posting and never takes
// the engine's lock, so revoking under the engine's lock cannot deadlock.
void CollectionPipeline::revokeNavigation() { navigationAuthorization_->revoke(); }

void CollectionPipeline::signalStateChangeLocked() {
    ++stateSignals_;
    stateChanged_.notify_all();
}

void CollectionPipeline::holdLocked(Lock& lk, PipelinePauseReason::Kind reason, CollectionState waitState,
                                    const char* event, Details details) {
    revokeNavigation();
    if (pendingScrollDelay_) pendingScrollDelay_->request_stop();
    pendingScrollDelay_.reset();
    pauseReason_ = PipelinePauseReason::of(reason);
    requiresReclassification_ = true;
    requiresCategoryRecovery_ = true;
    state_ = std::move(waitState);
    emitDebug(lk, event, nullptr, std::nullopt, std::move(details));
    signalStateChangeLocked();
}

void CollectionPipeline::pause() {
    Lock lk(mutex_);
    if (!state_.is(CollectionState::Kind::running)) return;
    holdLocked(lk, PipelinePauseReason::Kind::userPaused, CollectionState::paused(), "pipeline_paused",
               {{"reason", "user_action"}});
}

void CollectionPipeline::humanInputDetected() {
    Lock lk(mutex_);
    if (!state_.is(CollectionState::Kind::running)) return;
    holdLocked(lk, PipelinePauseReason::Kind::humanInput, CollectionState::waitingForUser(),
               "pipeline_human_input_detected", {});
}

void CollectionPipeline::resume() {
    Lock lk(mutex_);
    auto resumable = [&] {
        return !cancellationRequested_ &&
               (state_.is(CollectionState::Kind::paused) || state_.is(CollectionState::Kind::waitingForUser));
    };
    if (!resumable()) return;
    if (auto* resuming = dynamic_cast<CategoryRecoveryResuming*>(categoryTraversal_.get())) {
        lk.unlock();
        resuming->resumeAfterManualCheck();
        lk.lock();
        if (!resumable()) return;
    }
    consecutiveUnknownScreens_ = 0;
    requiresReclassification_ = true;
    bool knownCategory = false;
    if (interactionMode_ == CollectionInteractionMode::automatic && pauseReason_ &&
        (pauseReason_->kind == PipelinePauseReason::Kind::unknownPage ||
         pauseReason_->kind == PipelinePauseReason::Kind::categoryRecoveryRequired)) {
        knownCategory = true;
        requiresCategoryRecovery_ = false;
        progressTracker_.reset();
    } else {
        requiresCategoryRecovery_ = true;
    }
    state_ = CollectionState::running();
    emitDebug(lk, "pipeline_resumed", nullptr, std::nullopt, {{"resumes_automatic_known_category", boolText(knownCategory)}});
    beginNavigationBoundary(lk, std::nullopt);
    signalStateChangeLocked();
}

void CollectionPipeline::cancel() {
    Lock lk(mutex_);
    revokeNavigation();
    if (pendingScrollDelay_) pendingScrollDelay_->request_stop();
    pendingScrollDelay_.reset();
    cancellationRequested_ = true;
    // A finished run keeps its outcome; anything else ends paused.
    if (!state_.is(CollectionState::Kind::completed) && !state_.is(CollectionState::Kind::failed))
        state_ = CollectionState::paused();
    auto producer = producerTask_;
    auto queue = activeQueue_;
    lk.unlock();
    if (producer) producer->cancel();
    if (queue) queue->finish();
    if (inputMonitoringSession_ && inputMonitoringSession_->isStarted()) inputMonitoringSession_->stop();
    lk.lock();
    emitDebug(lk, "pipeline_cancelled", nullptr, std::nullopt, {{"reason", "user_cancel"}});
    signalStateChangeLocked();
}

// ---------------------------------------------------------------- shared helpers

void CollectionPipeline::emitDebug(Lock& lk, const std::string& name, const CapturedFrame* frame,
                                   std::optional<uint64_t> frameHash, Details extra) {
    if (interactionMode_ != CollectionInteractionMode::automatic) return;
    const double now = clock_->monotonicNow();
    if (now - lastDebugLogTime_ < kDebugInterval) return;
    lastDebugLogTime_ = now;
    Details details{
        {"run_id", runID_.uppercaseString()},
        {"category", category_},
        {"primary_category", primaryOf(category_)},
        {"scroll_index", decimalInt(scrollIndex_)},
        {"interaction_mode", std::string(textForm(interactionMode_))},
        {"consecutive_unknown", decimalInt(consecutiveUnknownScreens_)},
    };
    if (frame) details["capture_id"] = frame->id.uppercaseString();
    if (frameHash) details["frame_hash"] = decimalInt(*frameHash);
    for (auto& [k, v] : extra) details[k] = v;
    log(lk, CollectionLogEvent::debug(name, std::move(details)));
}

void CollectionPipeline::log(Lock& lk, CollectionLogEvent event) {
    if (!eventLogger_) return;
    const Uuid runID = runID_;
    lk.unlock();
    try {
        eventLogger_->record(event, runID);
    } catch (...) {
        // The sink's failures are its own business.
    }
    lk.lock();
}

void CollectionPipeline::beginNavigationBoundary(Lock& lk, std::optional<uint64_t> preNavigationHash) {
    navigationEpoch_ += 1;
    acceptFramesCapturedAfter_ = clock_->now();
    if (preNavigationHash)
        pendingVisualTransition_ = PendingVisualTransition{*preNavigationHash, 0, std::nullopt};
    else
        pendingVisualTransition_.reset();
    if (auto queue = activeQueue_) {
        lk.unlock();
        queue->discardBufferedAndPending();
        lk.lock();
    }
    Details extra;
    if (preNavigationHash) extra["pre_navigation_hash"] = decimalInt(*preNavigationHash);
    emitDebug(lk, "navigation_boundary_started", nullptr, std::nullopt, std::move(extra));
}

void CollectionPipeline::recordCategoryRecoveryIssue(Lock& lk, const CapturedFrame& frame, uint64_t frameHash,
                                                     const std::string& reason) {
    const std::string failure =
        storeIssue(lk, ProductIssue{runID_, category_, frame.id, frameHash, scrollIndex_, -1, reason, clock_->now()});
    if (!failure.empty()) log(lk, CollectionLogEvent::warning("分类恢复问题记录失败：" + failure));
}

std::string CollectionPipeline::storeIssue(Lock& lk, const ProductIssue& issue) {
    std::string failure;
    lk.unlock();
    try {
        if (!repository_->recordProductIssue(issue)) failure = "issue not stored";
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown error";
    }
    lk.lock();
    return failure;
}

void CollectionPipeline::recordSuccessfulProcessingDuration(Lock& lk, double start) {
    const double now = clock_->monotonicNow();
    if (!metricsRecorder_) return;
    lk.unlock();
    metricsRecorder_->record(now >= start ? now - start : 0);
    lk.lock();
}

uint64_t CollectionPipeline::stabilityHash(const BgraImage& image) {
    if (image.isEmpty()) return 0;
    // Each thumbnail cell is the mean grey of up to 16 by 16 samples spread over its area.
    uint8_t grey[64];
    const int w = image.width(), h = image.height();
    for (int cy = 0; cy < 8; ++cy) {
        const int y0 = cy * h / 8, y1 = std::max(y0 + 1, (cy + 1) * h / 8);
        for (int cx = 0; cx < 8; ++cx) {
            const int x0 = cx * w / 8, x1 = std::max(x0 + 1, (cx + 1) * w / 8);
            const int ny = std::min(16, y1 - y0), nx = std::min(16, x1 - x0);
            uint64_t sum = 0;
            for (int sy = 0; sy < ny; ++sy) {
                const int y = std::min(h - 1, y0 + (2 * sy + 1) * (y1 - y0) / (2 * ny));
                for (int sx = 0; sx < nx; ++sx) {
                    const int x = std::min(w - 1, x0 + (2 * sx + 1) * (x1 - x0) / (2 * nx));
                    const uint8_t* p = image.pixel(x, y);
                    sum += (uint64_t(p[2]) * 299 + uint64_t(p[1]) * 587 + uint64_t(p[0]) * 114) / 1000;
                }
            }
            grey[cy * 8 + cx] = static_cast<uint8_t>(sum / uint64_t(nx * ny));
        }
    }
    unsigned total = 0;
    for (uint8_t g : grey) total += g;
    const unsigned mean = total / 64;
    uint64_t hash = 0;
    for (uint8_t g : grey) hash = (hash << 1) | (g >= mean ? 1u : 0u);
    return hash;
}

// ---------------------------------------------------------------- the run loop

void CollectionPipeline::run(const Uuid& runID, const WindowDescriptor& window) {
    Lock lk(mutex_);
    emitDebug(lk, "pipeline_stage", nullptr, std::nullopt,
              {{"run_id", runID.uppercaseString()}, {"window_id", decimalInt(window.windowID)}, {"stage", "run_enter"}});
    if (!frameSource_) throw CollectionPipelineError(CollectionPipelineError::Case::frameSourceUnavailable);
    const bool windowMatches = window.processID == targetPID_ && window.bundleIdentifier == kMirroringBundleIdentifier &&
                               !text::trimmed(window.title).empty() && window.frame.width > 0 && window.frame.height > 0 &&
                               window.frame.contains(listCenter_);
    if (!windowMatches) throw CollectionPipelineError(CollectionPipelineError::Case::targetWindowMismatch);

    const bool recover = requiresCategoryRecovery_ || state_.is(CollectionState::Kind::waitingForMirror);
    runID_ = runID;
    cancellationRequested_ = false;
    acceptFramesCapturedAfter_.reset();
    navigationEpoch_ = 0;
    pendingVisualTransition_.reset();
    consecutiveUnknownScreens_ = 0;
    pauseReason_.reset();
    requiresReclassification_ = recover;
    requiresCategoryRecovery_ = recover;
    lastUnconfirmedScreenHash_.reset();
    state_ = CollectionState::running();

    if (hierarchyExhaustedAtStart_) {
        state_ = CollectionState::completed();
        signalStateChangeLocked();
        emitDebug(lk, "pipeline_stage", nullptr, std::nullopt, {{"reason", "hierarchy_exhausted"}, {"stage", "run_completed_empty"}});
        return;
    }

    auto queue = std::make_shared<FrameQueue>(kQueueCapacity);
    activeQueue_ = queue;
    emitDebug(lk, "pipeline_stage", nullptr, std::nullopt, {{"queue", "bounded:3"}, {"stage", "capture_queue_created"}});

    if (inputMonitoringSession_ && !inputMonitoringSession_->isStarted()) {
        std::weak_ptr<CollectionPipeline> weak;
        try {
            weak = weak_from_this();
        } catch (...) {
        }
        CollectionPipeline* raw = weak.expired() ? this : nullptr;
        auto session = inputMonitoringSession_;
        lk.unlock();
        std::exception_ptr startError;
        try {
            session->start([weak, raw] {
                if (auto self = weak.lock())
                    self->humanInputDetected();
                else if (raw)
                    raw->humanInputDetected();
            });
        } catch (...) {
            startError = std::current_exception();
        }
        lk.lock();
        if (startError) {
            state_ = CollectionState::failed("input monitoring failed");
            errorExit(lk, queue, startError);
        }
    }

    const uint32_t windowID = window.windowID;
    lk.unlock();
    std::optional<FrameStream> maybeStream;
    std::exception_ptr streamError;
    try {
        maybeStream.emplace(frameSource_->frames(windowID));
    } catch (...) {
        streamError = std::current_exception();
    }
    lk.lock();
    if (streamError) {
        state_ = CollectionState::failed("capture failed");
        log(lk, CollectionLogEvent::warning("镜像画面流中断：" + describe(streamError)));
        emitDebug(lk, "stream_failed", nullptr, std::nullopt, {{"error", describe(streamError)}});
        errorExit(lk, queue, std::make_exception_ptr(CollectionPipelineError(CollectionPipelineError::Case::frameSourceUnavailable)));
    }
    emitDebug(lk, "pipeline_stage", nullptr, std::nullopt, {{"window_id", decimalInt(windowID)}, {"stage", "stream_started"}});

    auto stream = std::make_shared<FrameStream>(std::move(*maybeStream));
    auto metrics = metricsRecorder_;
    const std::stop_token token = Task::currentStopToken();
    // The producer is cancelled with the task that runs the engine, too.
    producerTask_ = std::make_shared<Task>([stream, queue, metrics] {
        try {
            while (auto frame = stream->next()) {
                if (metrics && (queue->isBackpressured() || queue->pendingSenderCount() > 0))
                    metrics->recordQueueBackpressure();
                if (!queue->send(std::move(*frame))) break;
            }
        } catch (...) {
            queue->finish();
            throw;
        }
        queue->finish();
    }, token);

    std::optional<uint64_t> previousFrameHash, lastSubmittedHash;
    uint64_t observedNavigationEpoch = navigationEpoch_;
    double waitStart = clock_->monotonicNow();  // for the metrics: since the last step or hold
    while (true) {
        if (token.stop_requested()) cancellationRequested_ = true;
        if (cancellationRequested_) return normalExit(lk, queue);
        if (state_.is(CollectionState::Kind::paused) || state_.is(CollectionState::Kind::waitingForUser)) {
            const uint64_t seen = stateSignals_;
            stateChanged_.wait(lk, token, [&] { return stateSignals_ != seen; });
            if (token.stop_requested()) cancellationRequested_ = true;
            waitStart = clock_->monotonicNow();
            continue;
        }
        if (!state_.is(CollectionState::Kind::running)) return normalExit(lk, queue);

        lk.unlock();
        FramePollResult poll = nextFrame(queue);
        lk.lock();

        if (poll.timedOut) {
            revokeNavigation();
            requiresReclassification_ = true;
            requiresCategoryRecovery_ = true;
            state_ = CollectionState::waitingForMirror();
            log(lk, CollectionLogEvent::warning("镜像画面超过 8 秒未更新，进入自动重连"));
            emitDebug(lk, "stream_frame_timeout", nullptr, std::nullopt, {});
            signalStateChangeLocked();
            return normalExit(lk, queue);
        }
        if (!poll.frame) {
            if (token.stop_requested()) cancellationRequested_ = true;
            if (cancellationRequested_ || !state_.is(CollectionState::Kind::running)) return normalExit(lk, queue);
            auto producer = producerTask_;
            lk.unlock();
            if (producer) producer->join();
            lk.lock();
            std::exception_ptr producerError = producer ? producer->error() : nullptr;
            if (!producerError) {
                revokeNavigation();
                requiresReclassification_ = true;
                requiresCategoryRecovery_ = true;
                state_ = CollectionState::waitingForMirror();
                emitDebug(lk, "pipeline_stage", nullptr, std::nullopt, {{"reason", "normal_completion"}, {"stage", "run_exit"}});
                cleanupRun(lk, queue, false);
                return;
            }
            state_ = CollectionState::failed("capture failed");
            log(lk, CollectionLogEvent::warning("镜像画面流中断：" + describe(producerError)));
            emitDebug(lk, "stream_failed", nullptr, std::nullopt, {{"error", describe(producerError)}});
            errorExit(lk, queue, std::make_exception_ptr(CollectionPipelineError(CollectionPipelineError::Case::frameSourceUnavailable)));
        }

        const CapturedFrame& frame = *poll.frame;
        if (!isRunningLocked()) continue;
        emitDebug(lk, "frame_polled", &frame, std::nullopt, {{"window_id", decimalInt(windowID)}});
        const uint64_t epochNow = navigationEpoch_;
        if (epochNow != observedNavigationEpoch) {
            previousFrameHash.reset();
            lastSubmittedHash.reset();
        }
        if (acceptFramesCapturedAfter_ && frame.capturedAt < *acceptFramesCapturedAfter_) {
            observedNavigationEpoch = epochNow;
            continue;
        }
        lk.unlock();
        const uint64_t h = stabilityHash(frame.image);
        lk.lock();
        const bool submitted = previousFrameHash && distance(*previousFrameHash, h) <= 3 &&
                               (!lastSubmittedHash || distance(*lastSubmittedHash, h) >= 4);
        if (!submitted) {
            if (metricsRecorder_) {
                lk.unlock();
                metricsRecorder_->recordSkippedStableFrame();
                lk.lock();
            }
            previousFrameHash = h;
            observedNavigationEpoch = epochNow;
            continue;
        }
        const uint64_t epochBefore = navigationEpoch_;
        const std::string waitCategory = category_;
        lk.unlock();
        if (metricsRecorder_) {
            EngineTimes waited{};
            waited[size_t(EngineTimeKind::stableFrameWait)] = std::max(0.0, clock_->monotonicNow() - waitStart);
            metricsRecorder_->recordTimes(waitCategory, waited, false);
        }
        std::exception_ptr stepError;
        try {
            processOneStableFrame(frame);
        } catch (...) {
            stepError = std::current_exception();
        }
        waitStart = clock_->monotonicNow();
        lk.lock();
        if (stepError) {
            // The application may answer with a reconnection as for a lost mirror; the run log
            // keeps what actually failed.
            bool cancelled = false;
            try {
                std::rethrow_exception(stepError);
            } catch (const CancellationError&) {
                cancelled = true;
            } catch (...) {
            }
            if (!cancelled) log(lk, CollectionLogEvent::warning("采集中断：" + describe(stepError)));
            errorExit(lk, queue, stepError);
        }
        if (navigationEpoch_ == epochBefore && shouldSubmitCurrentStableFrame_) lastSubmittedHash = h;
        previousFrameHash = h;
        observedNavigationEpoch = epochNow;
    }
}

CollectionPipeline::FramePollResult CollectionPipeline::nextFrame(const std::shared_ptr<FrameQueue>& queue) {
    auto receipt = queue->next(*clock_, frameWaitTimeout_);
    return FramePollResult{receipt.timedOut, std::move(receipt.element)};
}

void CollectionPipeline::normalExit(Lock& lk, const std::shared_ptr<FrameQueue>& queue) {
    emitDebug(lk, "run_exit", nullptr, std::nullopt, {{"reason", "cancel_or_not_running"}});
    auto producer = producerTask_;
    lk.unlock();
    if (producer) {
        producer->cancel();
        producer->join();
    }
    lk.lock();
    emitDebug(lk, "pipeline_stage", nullptr, std::nullopt, {{"reason", "normal_completion"}, {"stage", "run_exit"}});
    cleanupRun(lk, queue, false);
}

void CollectionPipeline::errorExit(Lock& lk, const std::shared_ptr<FrameQueue>& queue, std::exception_ptr error) {
    cleanupRun(lk, queue, true);
    emitDebug(lk, "run_exit", nullptr, std::nullopt, {{"reason", "exception"}, {"error", describe(error)}});
    std::rethrow_exception(error);
}

void CollectionPipeline::cleanupRun(Lock& lk, const std::shared_ptr<FrameQueue>& queue, bool cancelProducer) {
    emitDebug(lk, "pipeline_cleanup", nullptr, std::nullopt, {{"cancel_producer", boolText(cancelProducer)}});
    if (pendingScrollDelay_) pendingScrollDelay_->request_stop();
    pendingScrollDelay_.reset();
    auto producer = std::move(producerTask_);
    producerTask_.reset();
    activeQueue_.reset();
    lk.unlock();
    if (producer && cancelProducer) producer->cancel();
    if (queue) queue->finish();
    if (inputMonitoringSession_ && inputMonitoringSession_->isStarted()) inputMonitoringSession_->stop();
    producer.reset();  // joins the producer's thread
    lk.lock();
    signalStateChangeLocked();
}

// ---------------------------------------------------------------- the per-frame step

void CollectionPipeline::processOneStableFrame(const CapturedFrame& frame) {
    Lock lk(mutex_);
    Step step{frame};
    shouldSubmitCurrentStableFrame_ = true;
    if (!isRunningLocked()) return;
    if (acceptFramesCapturedAfter_ && frame.capturedAt < *acceptFramesCapturedAfter_) return;
    step.captureDetails = {{"capture_id", frame.id.uppercaseString()}, {"captured_at", decimal(frame.capturedAt)}};
    step.processingStart = clock_->monotonicNow();
    step.classificationStamp = clock_->now();
    step.recognitionStart = clock_->now();
    step.category = category_;
    step.mark = step.processingStart;

    runPhases(lk, step);
    step.charge(EngineTimeKind::other, clock_->monotonicNow());
    if (!metricsRecorder_) return;
    lk.unlock();
    metricsRecorder_->recordTimes(step.category, step.seconds, true);
}

void CollectionPipeline::runPhases(Lock& lk, Step& step) {
    if (!recognizeAndClassify(lk, step)) return;
    if (!applyParseFailurePolicy(lk, step)) return;
    step.charge(EngineTimeKind::other, clock_->monotonicNow());
    if (!confirmCategory(lk, step)) {
        // The screen was read only to learn that it could not be collected yet.
        const EngineTimeKind kind = step.awaitedTransition ? EngineTimeKind::transitionWait : EngineTimeKind::confirmation;
        auto& seconds = step.seconds;
        seconds[size_t(kind)] += seconds[size_t(EngineTimeKind::recognition)];
        seconds[size_t(EngineTimeKind::recognition)] = 0;
        step.charge(kind, clock_->monotonicNow());
        return;
    }
    step.charge(EngineTimeKind::confirmation, clock_->monotonicNow());
    const bool committed = commitScreen(lk, step);
    step.charge(EngineTimeKind::commit, clock_->monotonicNow());
    if (!committed) return;
    afterCommit(lk, step);
}

bool CollectionPipeline::recognizeAndClassify(Lock& lk, Step& step) {
    const CapturedFrame& frame = step.frame;
    const std::string category = category_;
    lk.unlock();
    std::exception_ptr error;
    try {
        step.screen = recognizer_->recognize(frame, category);
    } catch (...) {
        error = std::current_exception();
    }
    step.charge(EngineTimeKind::recognition, clock_->monotonicNow());
    lk.lock();
    if (error) {
        state_ = CollectionState::failed("recognition failed");
        signalStateChangeLocked();
        std::rethrow_exception(error);
    }
    if (metricsRecorder_) {
        const double elapsed = std::max(0.0, clock_->now() - step.recognitionStart);
        lk.unlock();
        metricsRecorder_->recordRecognition(elapsed);
        lk.lock();
    }
    if (!isRunningLocked()) return false;
    const RecognizedScreen& screen = step.screen;
    const uint64_t hash = screen.frameHash;
    emitDebug(lk, "recognize_frame_done", &frame, hash,
              step.withCapture({{"evidence_card_count", decimalInt(screen.evidence.productCardCount)},
                                {"recognized_products", decimalInt(screen.products.size())},
                                {"parse_failures", decimalInt(screen.parseFailures.size())}}));

    const PageKind kind = classifier_.classify(screen.evidence);
    using K = PageKind::Kind;
    switch (kind.kind) {
        case K::risk:
            revokeNavigation();
            pauseReason_ = PipelinePauseReason::risk(kind.reason);
            requiresReclassification_ = true;
            requiresCategoryRecovery_ = true;
            state_ = CollectionState::waitingForUser();
            log(lk, CollectionLogEvent::warning("风险页：" + kind.reason));
            signalStateChangeLocked();
            return false;
        case K::productDetail: {
            consecutiveUnknownScreens_ = 0;
            shouldSubmitCurrentStableFrame_ = false;
            beginNavigationBoundary(lk, hash);
            const NavigationPermit permit = navigationAuthorization_->makePermit();
            lk.unlock();
            std::exception_ptr dismissError;
            try {
                navigation_->dismissProductDetail(kind.closeTarget, targetPID_, permit);
            } catch (...) {
                dismissError = std::current_exception();
            }
            lk.lock();
            if (dismissError) {
                // A pause, human input or cancel revoked the permit under way: that is the
                // operator's stop, not a fault of the engine.
                if (!isRunningLocked()) return false;
                state_ = CollectionState::failed("navigation failed");
                signalStateChangeLocked();
                std::rethrow_exception(dismissError);
            }
            emitDebug(lk, "product_detail_dismissed", &frame, hash, {{"classification", "productDetail"}});
            return false;
        }
        case K::mirrorDisconnected:
            emitDebug(lk, "mirror_disconnected", &frame, hash, step.withCapture({{"classification", "mirrorDisconnected"}}));
            revokeNavigation();
            requiresReclassification_ = true;
            requiresCategoryRecovery_ = true;
            state_ = CollectionState::waitingForMirror();
            signalStateChangeLocked();
            return false;
        case K::loading:
            return false;
        case K::unknown:
            if (interactionMode_ == CollectionInteractionMode::automatic) {
                const int n = ++consecutiveUnknownScreens_;
                shouldSubmitCurrentStableFrame_ = false;
                if (n == 1 || n % 16 == 0)
                    log(lk, CollectionLogEvent::warning("暂时无法识别页面，已跳过当前画面并等待可识别商品列表（累计 " +
                                                        decimalInt(n) + " 次）"));
                emitDebug(lk, "auto_unknown_frame_skipped", &frame, hash,
                          step.withCapture({{"classification", "unknown"}, {"unknown_count", decimalInt(n)}}));
            } else {
                revokeNavigation();
                pauseReason_ = PipelinePauseReason::of(PipelinePauseReason::Kind::unknownPage);
                requiresReclassification_ = true;
                requiresCategoryRecovery_ = true;
                state_ = CollectionState::paused();
                signalStateChangeLocked();
            }
            return false;
        case K::productList:
            emitDebug(lk, "classified_product_list", &frame, hash,
                      step.withCapture({{"classification", "productList"},
                                        {"evidence_card_count", decimalInt(screen.evidence.productCardCount)},
                                        {"recognized_products", decimalInt(screen.products.size())},
                                        {"parse_failures", decimalInt(screen.parseFailures.size())},
                                        {"has_bottom_marker", boolText(screen.hasBottomMarker)},
                                        {"classify_to_commit_cost_ms",
                                         decimal((clock_->now() - step.classificationStamp) * 1000)}}));
            return true;
    }
    return false;
}

bool CollectionPipeline::applyParseFailurePolicy(Lock& lk, Step& step) {
    const RecognizedScreen& screen = step.screen;
    consecutiveUnknownScreens_ = 0;
    std::vector<const ProductParseFailure*> unresolved;
    for (const auto& failure : screen.parseFailures) {
        const std::string k = decimalInt(failure.cardIndex + 1);
        if (failure.disposition == ProductParseFailureDisposition::unresolved) {
            unresolved.push_back(&failure);
            log(lk, CollectionLogEvent::warning("商品卡片 " + k + " 解析失败：" + failure.reason));
        } else {
            log(lk, CollectionLogEvent::info("商品卡片 " + k + " 已明确忽略：" + failure.reason));
        }
    }
    std::set<int> failedCards;
    for (const auto& failure : screen.parseFailures)
        if (failure.cardIndex >= 0 && failure.cardIndex < screen.evidence.productCardCount) failedCards.insert(failure.cardIndex);
    const int64_t u = int64_t(screen.evidence.productCardCount) - int64_t(screen.products.size()) - int64_t(failedCards.size());
    const int64_t uPlus = std::max<int64_t>(u, 0);
    if (u >= 1) log(lk, CollectionLogEvent::warning("检测到 " + decimalInt(u) + " 张可见商品卡未完成解析"));
    if (u >= 1 || !unresolved.empty()) {
        if (interactionMode_ == CollectionInteractionMode::manual) {
            revokeNavigation();
            pauseReason_ = PipelinePauseReason::of(PipelinePauseReason::Kind::productParseFailure);
            shouldSubmitCurrentStableFrame_ = false;
            state_ = CollectionState::paused();
            signalStateChangeLocked();
            return false;
        }
        log(lk, CollectionLogEvent::warning("全自动模式跳过 " + decimalInt(uPlus + int64_t(unresolved.size())) +
                                            " 个无法完整解析的商品卡片"));
        for (const auto* failure : unresolved) step.issues.emplace_back(failure->cardIndex, failure->reason);
        for (int64_t i = 0; i < uPlus; ++i) step.issues.emplace_back(-1, "未完成解析的商品卡片");
    }
    return true;
}

bool CollectionPipeline::confirmCategory(Lock& lk, Step& step) {
    const CapturedFrame& frame = step.frame;
    const RecognizedScreen& screen = step.screen;
    const uint64_t hash = screen.frameHash;

    // Visual-transition wait after a navigation.
    if (pendingVisualTransition_) {
        const int d = distance(hash, pendingVisualTransition_->preNavigationHash);
        if (d >= 4) {
            const uint64_t pre = pendingVisualTransition_->preNavigationHash;
            pendingVisualTransition_.reset();
            emitDebug(lk, "visual_transition_changed", &frame, hash, {{"pre_navigation_hash", decimalInt(pre)}});
        } else {
            const int n = pendingVisualTransition_->unchangedStableScreens + 1;
            const double first = pendingVisualTransition_->firstUnchangedCapturedAt.value_or(frame.capturedAt);
            const double span = frame.capturedAt - first;
            char spanText[64];
            std::snprintf(spanText, sizeof spanText, "%.1f", span * 1000);
            Details details{{"unchanged_count", decimalInt(n)}, {"capture_span_ms", spanText}};
            if (n < 3 || span < 0.25) {
                pendingVisualTransition_->unchangedStableScreens = n;
                pendingVisualTransition_->firstUnchangedCapturedAt = first;
                emitDebug(lk, "visual_transition_waiting", &frame, hash, std::move(details));
                shouldSubmitCurrentStableFrame_ = false;
                step.awaitedTransition = true;
                return false;
            }
            emitDebug(lk, "visual_transition_done", &frame, hash, std::move(details));
            pendingVisualTransition_.reset();
        }
    }

    const bool automatic = interactionMode_ == CollectionInteractionMode::automatic;
    // A screen offered again because its category could not be confirmed is retried
    // quietly; only a different screen records another issue and warning.
    auto firstReportOfScreen = [&] {
        const bool first = !lastUnconfirmedScreenHash_ || distance(*lastUnconfirmedScreenHash_, hash) >= 4;
        lastUnconfirmedScreenHash_ = hash;
        return first;
    };

    // Screen without a confirmed category.
    if (!screen.confirmedCategory) {
        if (requiresCategoryRecovery_) {
            if (!automatic) {
                pauseReason_ = PipelinePauseReason::of(PipelinePauseReason::Kind::categoryRecoveryRequired);
                state_ = CollectionState::waitingForUser();
                signalStateChangeLocked();
                return false;
            }
            shouldSubmitCurrentStableFrame_ = false;
            pauseReason_ = PipelinePauseReason::of(PipelinePauseReason::Kind::categoryRecoveryRequired);
            if (firstReportOfScreen()) {
                recordCategoryRecoveryIssue(lk, frame, hash, "暂时无法确认当前分类");
                log(lk, CollectionLogEvent::warning("全自动模式暂时无法确认当前分类，保持当前位置继续重试"));
            }
            emitDebug(lk, "category_recovery_pending", &frame, hash, {{"stage", "confirmedCategory_missing"}});
            signalStateChangeLocked();
            return false;
        }
    } else {
        const ConfirmedCategory c = *screen.confirmedCategory;
        step.confirmed = c;
        const CategoryPath cur = CategoryPath::fromStorageLabel(category_);
        const CategoryPath tgt = CategoryPath::fromStorageLabel(c.label);
        const bool primaryChanged = identityOf(cur.primary) != identityOf(tgt.primary);
        const bool labelChanged = identityOf(category_) != identityOf(c.label);
        std::optional<bool> ownsCache;
        auto ownsProducts = [&] {
            if (!ownsCache) {
                const std::string wanted = identityOf(c.label);
                ownsCache = std::any_of(screen.products.begin(), screen.products.end(),
                                        [&](const ProductDraft& p) { return identityOf(p.category) == wanted; });
            }
            return *ownsCache;
        };
        const bool owns = !primaryChanged && labelChanged && ownsProducts();
        if (labelChanged && (primaryChanged || screen.confirmedCategoryTransition || owns)) {
            requiresCategoryRecovery_ = true;
            std::string evidence;
            if (primaryChanged)
                evidence = screen.confirmedCategoryTransition ? "matching_primary_section_divider_and_selected_white_row"
                                                              : "selected_white_primary_row_changed";
            else
                evidence = screen.confirmedCategoryTransition ? "matching_secondary_section_divider_and_highlighted_chip"
                                                              : "secondary_section_divider_owned_products";
            emitDebug(lk, "natural_category_transition_confirmed", &frame, hash,
                      {{"from_primary", cur.primary},
                       {"to_primary", tgt.primary},
                       {"from_category", category_},
                       {"to_category", c.label},
                       {"transition_level", primaryChanged ? "primary" : "secondary"},
                       {"evidence", evidence}});
        }
        if (requiresCategoryRecovery_) {
            const bool changed = identityOf(c.identity) != identityOf(categoryIdentity_) || labelChanged;
            const bool adoptable = !primaryChanged && !tgt.secondary.empty() &&
                                   (screen.confirmedCategoryTransition || (labelChanged && ownsProducts()));
            ConfirmedCategory resulting = c;
            if (changed && adoptable) {
                emitDebug(lk, "natural_secondary_transition_adopted_without_click", &frame, hash,
                          {{"from_category", category_}, {"to_category", c.label}});
            } else if (changed && categoryTraversal_) {
                auto traversal = categoryTraversal_;
                NavigationPermit permit = navigationAuthorization_->makePermit();
                lk.unlock();
                step.charge(EngineTimeKind::confirmation, clock_->monotonicNow());
                std::exception_ptr error;
                try {
                    resulting = traversal->recoverConfirmedCategory(c, targetPID_, permit);
                } catch (...) {
                    error = std::current_exception();
                }
                step.charge(EngineTimeKind::recovery, clock_->monotonicNow());
                lk.lock();
                if (error && isNavigationError(error, NavigationControllerError::Case::automationPaused) &&
                    (categoryIdentity_ != c.identity || category_ != c.label)) {
                    const ConfirmedCategory own{categoryIdentity_, category_};
                    permit = navigationAuthorization_->makePermit();
                    lk.unlock();
                    step.charge(EngineTimeKind::confirmation, clock_->monotonicNow());
                    try {
                        resulting = traversal->recoverConfirmedCategory(own, targetPID_, permit);
                        error = nullptr;
                    } catch (...) {
                        error = std::current_exception();
                    }
                    step.charge(EngineTimeKind::recovery, clock_->monotonicNow());
                    lk.lock();
                }
                if (error) {
                    if (!automatic) {
                        pauseReason_ = PipelinePauseReason::of(PipelinePauseReason::Kind::categoryRecoveryRequired);
                        state_ = CollectionState::waitingForUser();
                        signalStateChangeLocked();
                        return false;
                    }
                    shouldSubmitCurrentStableFrame_ = false;
                    pauseReason_ = PipelinePauseReason::of(PipelinePauseReason::Kind::categoryRecoveryRequired);
                    requiresCategoryRecovery_ = true;
                    const std::string description = describe(error);
                    if (firstReportOfScreen()) {
                        recordCategoryRecoveryIssue(lk, frame, hash, "暂时无法恢复当前分类：" + description);
                        log(lk, CollectionLogEvent::warning("全自动模式暂时无法恢复当前分类，保持当前位置继续重试"));
                    }
                    emitDebug(lk, "category_recovery_failed", &frame, hash,
                              {{"confirmed_category_identity", c.identity},
                               {"confirmed_category_label", c.label},
                               {"error", description}});
                    signalStateChangeLocked();
                    return false;
                }
            }

            // Apply the resulting category.
            const bool waitForSecondary =
                tgt.secondary.empty() && !CategoryPath::fromStorageLabel(resulting.label).secondary.empty();
            const bool identityEqual = identityOf(resulting.identity) == identityOf(categoryIdentity_);
            const bool labelEqual = identityOf(resulting.label) == identityOf(category_);
            if (identityEqual && labelEqual) {
                category_ = CategoryLabelNormalizer::removingEmoji(category_);
                categoryIdentity_ = CategoryLabelNormalizer::removingEmoji(categoryIdentity_);
                emitDebug(lk, "category_recovered_to_same_category", &frame, hash,
                          {{"confirmed_category_identity", resulting.identity}, {"confirmed_category_label", resulting.label}});
            } else {
                category_ = CategoryLabelNormalizer::removingEmoji(resulting.label);
                categoryIdentity_ = CategoryLabelNormalizer::removingEmoji(resulting.identity);
                progressTracker_.reset();
                scrollIndex_ = 0;
                emitDebug(lk, "category_recovered_to_new_category", &frame, hash,
                          {{"confirmed_category_identity", resulting.identity},
                           {"confirmed_category_label", resulting.label},
                           {"was_identity_changed", boolText(!identityEqual)},
                           {"was_label_changed", boolText(!labelEqual)}});
            }
            requiresCategoryRecovery_ = false;
            if (waitForSecondary) {
                if (auto queue = activeQueue_) {
                    lk.unlock();
                    queue->discardBufferedAndPending();
                    lk.lock();
                }
                shouldSubmitCurrentStableFrame_ = false;
                pauseReason_.reset();
                emitDebug(lk, "primary_transition_waiting_for_prepared_secondary_frame", &frame, hash,
                          {{"primary_category", c.label}, {"prepared_category", resulting.label}});
                return false;
            }
        }
    }

    // Heading filter and the commit record.
    requiresReclassification_ = false;
    pauseReason_.reset();
    lastUnconfirmedScreenHash_.reset();
    std::set<std::string> headings;
    auto addHeadings = [&](const std::string& label) {
        const CategoryPath path = CategoryPath::fromStorageLabel(label);
        if (!path.primary.empty()) headings.insert(identityOf(path.primary));
        if (!path.secondary.empty()) headings.insert(identityOf(path.secondary));
    };
    if (step.confirmed) addHeadings(step.confirmed->label);
    addHeadings(category_);
    for (const auto& product : screen.products) addHeadings(product.category);
    headings.erase("");
    std::vector<ProductDraft> kept;
    for (const auto& product : screen.products)
        if (!headings.count(headingKey(product.normalizedName))) kept.push_back(product);
    const size_t dropped = screen.products.size() - kept.size();
    if (dropped > 0) {
        std::string joined;
        for (const auto& h : headings) joined += (joined.empty() ? "" : ",") + h;
        emitDebug(lk, "category_heading_products_ignored", &frame, hash,
                  {{"ignored_count", decimalInt(dropped)}, {"heading_labels", joined}});
    }
    step.commit = ScreenCommit{runID_, category_, frame.id, hash, scrollIndex_, std::move(kept)};
    emitDebug(lk, "commit_started", &frame, hash,
              {{"category", category_},
               {"products", decimalInt(step.commit.products.size())},
               {"parse_failures", decimalInt(screen.parseFailures.size())},
               {"scroll_index", decimalInt(scrollIndex_)}});
    return true;
}

bool CollectionPipeline::commitScreen(Lock& lk, Step& step) {
    const CapturedFrame& frame = step.frame;
    const uint64_t hash = step.screen.frameHash;
    const double t0 = clock_->now();
    lk.unlock();
    std::exception_ptr error;
    try {
        step.result = repository_->commitScreen(step.commit);
    } catch (...) {
        error = std::current_exception();
    }
    const double t1 = clock_->now();
    lk.lock();
    if (error) {
        state_ = CollectionState::failed("commit failed");
        signalStateChangeLocked();
        std::rethrow_exception(error);
    }
    if (metricsRecorder_) {
        lk.unlock();
        metricsRecorder_->recordTransaction(std::max(0.0, t1 - t0));
        lk.lock();
    }
    for (const auto& product : step.commit.products) committedCategoryIdentities_.insert(identityOf(product.category));
    emitDebug(lk, "commit_done", &frame, hash,
              {{"inserted_products", decimalInt(step.result.insertedProducts)},
               {"existing_products", decimalInt(step.result.existingProducts)},
               {"inserted_relationships", decimalInt(step.result.insertedCategoryRelationships)}});

    for (const auto& [cardIndex, reason] : step.issues) {
        const std::string failure =
            storeIssue(lk, ProductIssue{runID_, category_, frame.id, hash, scrollIndex_, cardIndex, reason, clock_->now()});
        if (!failure.empty()) {
            log(lk, CollectionLogEvent::warning("问题品记录失败：" + failure));
            emitDebug(lk, "issue_record_failed", &frame, hash,
                      {{"card_index", decimalInt(cardIndex)}, {"reason", reason}, {"error", failure}});
        }
    }
    return isRunningLocked();
}

void CollectionPipeline::failNavigation(Lock& lk, std::exception_ptr error) {
    if (isNavigationError(error, NavigationControllerError::Case::authorizationRevoked)) {
        if (!isRunningLocked()) return;
        state_ = CollectionState::failed("navigation authorization revoked");
        signalStateChangeLocked();
        throw NavigationControllerError(NavigationControllerError::Case::authorizationRevoked);
    }
    state_ = CollectionState::failed("navigation failed");
    signalStateChangeLocked();
    std::rethrow_exception(error);
}

void CollectionPipeline::afterCommit(Lock& lk, Step& step) {
    const CapturedFrame& frame = step.frame;
    const uint64_t hash = step.screen.frameHash;

    if (auto queue = activeQueue_) {
        lk.unlock();
        const bool backpressured = queue->isBackpressured() || queue->pendingSenderCount() > 0;
        if (backpressured) queue->discardBufferedAndPending();
        lk.lock();
        if (backpressured) emitDebug(lk, "backpressured_queue_cleared", &frame, hash, {});
    }

    auto allowed = [&](const char* reason) {
        lk.unlock();
        const bool ok = navigationAllowed_();
        lk.lock();
        if (ok) return true;
        revokeNavigation();
        pauseReason_ = PipelinePauseReason::of(PipelinePauseReason::Kind::humanInput);
        requiresCategoryRecovery_ = true;
        state_ = CollectionState::waitingForUser();
        emitDebug(lk, "navigation_blocked", &frame, hash, {{"reason", reason}});
        signalStateChangeLocked();
        return false;
    };
    if (!allowed("navigationAllowed_false")) return;
    if (!isRunningLocked()) return;

    CategoryProgressDecision decision =
        progressTracker_.observe(FrameObservation{hash, step.result.insertedProducts, false, step.screen.hasBottomMarker, true,
                                                  visibleProductsSignature(step.commit.products)});
    recordSuccessfulProcessingDuration(lk, step.processingStart);
    if (decision == CategoryProgressDecision::categoryComplete && requireControlledScrollBeforeCompletion_)
        decision = CategoryProgressDecision::continueScrolling;

    if (decision != CategoryProgressDecision::categoryComplete) {
        const int n = scrollTimingPolicy_.delayMilliseconds(scrollTimingSample_());
        step.charge(EngineTimeKind::other, clock_->monotonicNow());
        if (n > 0) {
            emitDebug(lk, "scroll_delay_started", &frame, hash, {{"delay_ms", decimalInt(n)}});
            auto source = std::make_shared<std::stop_source>();
            pendingScrollDelay_ = source;
            lk.unlock();
            bool cancelled = false;
            std::exception_ptr error;
            {
                std::stop_callback link(Task::currentStopToken(), [source] { source->request_stop(); });
                try {
                    Task::withStopToken(source->get_token(), [&] {
                        if (scrollDelay_)
                            scrollDelay_(n / 1000.0);
                        else
                            clock_->sleep(n / 1000.0);
                    });
                } catch (const CancellationError&) {
                    cancelled = true;
                } catch (...) {
                    error = std::current_exception();
                }
            }
            step.charge(EngineTimeKind::scrollPause, clock_->monotonicNow());
            lk.lock();
            if (pendingScrollDelay_ == source) pendingScrollDelay_.reset();
            if (cancelled || source->stop_requested()) return;
            if (error) {
                state_ = CollectionState::failed("scroll delay failed");
                signalStateChangeLocked();
                std::rethrow_exception(error);
            }
        }
        if (!isRunningLocked()) return;
        if (!allowed("navigationAllowed_false_after_delay")) return;
        if (!isRunningLocked()) return;

        // The poster takes window points; the list height is in pixels of the frame.
        const double scale = frame.scaleFactor > 0 && std::isfinite(frame.scaleFactor) ? frame.scaleFactor : 1.0;
        const int32_t delta = scrollPlanner_.delta(std::llround(double(listHeightPixels_) / scale));
        const bool controlled = scrollIndex_ == 0 || requireControlledScrollBeforeCompletion_;
        const NavigationPermit permit = navigationAuthorization_->makePermit();
        lk.unlock();
        step.charge(EngineTimeKind::other, clock_->monotonicNow());
        std::exception_ptr error;
        try {
            navigation_->scrollList(delta, listCenter_, targetPID_, permit);
        } catch (...) {
            error = std::current_exception();
        }
        step.charge(EngineTimeKind::scrolling, clock_->monotonicNow());
        lk.lock();
        if (error) return failNavigation(lk, error);
        emitDebug(lk, "scroll_list_done", &frame, hash,
                  {{"scroll_delta", decimalInt(delta)},
                   {"next_scroll_index", decimalInt(scrollIndex_ + 1)},
                   {"target_pid", decimalInt(targetPID_)}});
        scrollIndex_ += 1;
        if (controlled) {
            progressTracker_.reset();
            requireControlledScrollBeforeCompletion_ = false;
        }
        beginNavigationBoundary(lk, hash);
        return;
    }
    advanceCategory(lk, step);
}

void CollectionPipeline::advanceCategory(Lock& lk, Step& step) {
    const CapturedFrame& frame = step.frame;
    const uint64_t hash = step.screen.frameHash;
    if (!categoryTraversal_) {
        state_ = CollectionState::completed();
        emitDebug(lk, "category_complete_without_traversal", &frame, hash, {});
        signalStateChangeLocked();
        return;
    }
    auto traversal = categoryTraversal_;
    NavigationPermit permit = navigationAuthorization_->makePermit();
    emitDebug(lk, "category_advance_request", &frame, hash, {{"current_identity", categoryIdentity_}});
    const std::string after = categoryIdentity_;
    lk.unlock();
    step.charge(EngineTimeKind::other, clock_->monotonicNow());
    CategoryAdvance advance;
    std::exception_ptr error;
    try {
        advance = traversal->advance(after, targetPID_, permit);
    } catch (...) {
        error = std::current_exception();
    }
    step.charge(EngineTimeKind::categoryAdvance, clock_->monotonicNow());
    lk.lock();
    // Navigation still paused by an earlier failed confirmation refuses the advance: the walk
    // could not confirm where it stands, which the paused path below handles.
    if (error && isNavigationError(error, NavigationControllerError::Case::automationPaused)) {
        emitDebug(lk, "category_advance_refused_while_paused", &frame, hash, {});
        advance = CategoryAdvance::paused();
        error = nullptr;
    }
    if (error) return failNavigation(lk, error);

    switch (advance.kind) {
        case CategoryAdvance::Kind::selected:
            category_ = advance.target.label;
            categoryIdentity_ = advance.target.identity;
            consecutiveCategoryAdvancePauses_ = 0;
            progressTracker_.reset();
            scrollIndex_ = 0;
            emitDebug(lk, "category_advanced", &frame, hash,
                      {{"next_identity", advance.target.identity}, {"next_label", advance.target.label}});
            beginNavigationBoundary(lk, std::nullopt);
            return;
        case CategoryAdvance::Kind::complete:
            consecutiveCategoryAdvancePauses_ = 0;
            state_ = CollectionState::completed();
            emitDebug(lk, "category_walk_complete", &frame, hash, {});
            signalStateChangeLocked();
            return;
        case CategoryAdvance::Kind::paused:
            break;
    }

    // Staying in the category means scrolling on, which a pause left by a failed confirmation
    // would refuse; deciding to stay settles that confirmation.
    auto liftConfirmationPause = [&] {
        auto* resuming = dynamic_cast<CategoryRecoveryResuming*>(traversal.get());
        if (!resuming) return;
        lk.unlock();
        resuming->resumeAfterManualCheck();
        lk.lock();
    };
    consecutiveCategoryAdvancePauses_ += 1;
    // Advances that keep failing would otherwise collect the same list end for ever while the
    // run shows 采集中: the operator has to look at the phone.
    if (consecutiveCategoryAdvancePauses_ >= kAdvancePauseLimit) {
        const int reached = consecutiveCategoryAdvancePauses_;
        consecutiveCategoryAdvancePauses_ = 0;
        progressTracker_.reset();
        std::string text = "分类推进连续失败，已停在类目 \"" + category_ + "\"，请确认手机上的分类后继续。";
        std::replace(text.begin(), text.end(), '\n', ' ');
        std::replace(text.begin(), text.end(), '\r', ' ');
        log(lk, CollectionLogEvent::warning(text));
        emitDebug(lk, "category_advance_retries_exceeded", &frame, hash,
                  {{"category", category_}, {"pause_count", decimalInt(reached)}});
        shouldSubmitCurrentStableFrame_ = false;
        liftConfirmationPause();
        if (cancellationRequested_ || !state_.is(CollectionState::Kind::running)) return;
        pauseReason_ = PipelinePauseReason::of(PipelinePauseReason::Kind::categoryConfirmation);
        requiresCategoryRecovery_ = true;
        state_ = CollectionState::waitingForUser();
        signalStateChangeLocked();
        return;
    }
    if (interactionMode_ == CollectionInteractionMode::manual) {
        pauseReason_ = PipelinePauseReason::of(PipelinePauseReason::Kind::categoryConfirmation);
        requiresCategoryRecovery_ = true;
        state_ = CollectionState::waitingForUser();
        signalStateChangeLocked();
        return;
    }
    shouldSubmitCurrentStableFrame_ = false;
    auto* skipper = dynamic_cast<CategorySkipControlling*>(traversal.get());
    if (!skipper) {
        log(lk, CollectionLogEvent::warning("无法确认下一个分类，保持当前位置继续识别"));
        emitDebug(lk, "category_skip_not_supported", &frame, hash, {{"category", category_}});
        return;
    }
    permit = navigationAuthorization_->makePermit();
    lk.unlock();
    step.charge(EngineTimeKind::other, clock_->monotonicNow());
    CategoryAdvance skipped;
    std::exception_ptr skipError;
    try {
        skipped = skipper->skip(after, targetPID_, permit);
    } catch (...) {
        skipError = std::current_exception();
    }
    step.charge(EngineTimeKind::categoryAdvance, clock_->monotonicNow());
    lk.lock();
    if (skipError) {
        const std::string description = describe(skipError);
        log(lk, CollectionLogEvent::warning("跳过异常分类失败，保持当前位置继续识别：" + description));
        emitDebug(lk, "category_skip_failed", &frame, hash, {{"skip_error", description}});
        liftConfirmationPause();
        return;
    }
    switch (skipped.kind) {
        case CategoryAdvance::Kind::selected:
            category_ = skipped.target.label;
            categoryIdentity_ = skipped.target.identity;
            progressTracker_.reset();
            scrollIndex_ = 0;
            // Only a skip that passed over a category still unread tells the operator so: the
            // walk cannot confirm a section whose heading the list never brought to the top, but
            // the list may have run into it and read its products on the way.
            if (!skipped.passedOver.empty() && !committedCategoryIdentities_.count(identityOf(skipped.passedOver)))
                log(lk, CollectionLogEvent::warning("已跳过无法确认的分类，继续采集 " + skipped.target.label));
            emitDebug(lk, "category_skipped", &frame, hash,
                      {{"skipped_identity", skipped.target.identity},
                       {"skipped_label", skipped.target.label},
                       {"passed_over", skipped.passedOver}});
            beginNavigationBoundary(lk, std::nullopt);
            return;
        case CategoryAdvance::Kind::complete:
            state_ = CollectionState::completed();
            emitDebug(lk, "category_walk_complete", &frame, hash, {});
            signalStateChangeLocked();
            return;
        case CategoryAdvance::Kind::paused:
            log(lk, CollectionLogEvent::warning("后续分类暂时无法确认，保持当前位置继续识别"));
            emitDebug(lk, "category_advance_wait", &frame, hash, {});
            liftConfirmationPause();
            return;
    }
}

}  // namespace zintaro
